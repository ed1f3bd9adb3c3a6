// Prints, one JSON object a line, the answers an agent may give to each
// request Tolk sends it, by the agent's own published schema, each
// {method, change, result, valid}: an answer of every union member and enum
// value the schema names (nested ones too), then each with one field sent
// as null or left out where the schema allows it, and each with one field
// of a type the schema refuses (valid false). The last line is
// {"coverage": ...}: the answers' field paths and union members met, of
// all the schema names (a recursive type is followed once).
//   node answers.mjs codex <schema dir> METHOD...   node answers.mjs acp <schema.json> METHOD...
import { readFileSync, existsSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";

const require = createRequire(import.meta.url);
const Ajv = require("ajv").default;
const Ajv2020 = require("ajv/dist/2020").default;
const ajvOptions = { strict: false, allErrors: false, validateFormats: false };
const readJson = (file) => JSON.parse(readFileSync(file, "utf8"));

const fail = (text) => {
    console.error(text);
    process.exit(1);
};

const named = (at) => at.map((p) => (typeof p === "number" ? "[]" : `.${p}`)).join("").replace(/^\./, "") || "(result)";

// A union's alternatives without the null one; an enum's values likewise.
const alternativesOf = (schema, resolve) => {
    for (const key of ["oneOf", "anyOf"])
        if (schema[key]) return { key, list: schema[key].map(resolve).filter((s) => s && s.type !== "null") };
    return null;
};

const merge = (base, part) => ({
    ...base,
    ...part,
    properties: { ...base.properties, ...part.properties },
    required: [...(base.required || []), ...(part.required || [])],
});

// The type a schema gives, the first non-null one of a list.
const typeOf = (schema) => {
    let type = schema.type;
    if (Array.isArray(type)) type = type.find((t) => t !== "null") ?? "null";
    if (!type && schema.properties) type = "object";
    return type;
};

// Every field path and union member the schema names: paths as `a.b[].c`,
// members as `path|i` (enum values `path=value`).
function walk(schema, resolve, at, found, stack) {
    const ref = schema && schema.$ref;
    if (ref && stack.includes(ref)) return;
    const inner = ref ? [...stack, ref] : stack;
    schema = resolve(schema);
    if (!schema || schema === true || "const" in schema) return;
    if (schema.enum) {
        const values = schema.enum.filter((e) => e !== null);
        if (values.length > 1) for (const v of values) found.members.add(`${named(at)}=${v}`);
        return;
    }
    const union = alternativesOf(schema, resolve);
    if (union) {
        const base = { ...schema };
        delete base[union.key];
        union.list.forEach((alternative, i) => {
            if (union.list.length > 1) found.members.add(`${named(at)}|${i}`);
            walk(merge(base, alternative), resolve, at, found, inner);
        });
        return;
    }
    if (schema.allOf) {
        let merged = { ...schema };
        delete merged.allOf;
        for (const part of schema.allOf.map(resolve)) merged = merge(merged, part);
        walk(merged, resolve, at, found, inner);
        return;
    }
    const type = typeOf(schema);
    if (type === "array" && schema.items) {
        found.paths.add(named([...at, 0]));
        walk(schema.items, resolve, [...at, 0], found, inner);
    }
    if (type === "object")
        for (const [key, property] of Object.entries(schema.properties || {})) {
            found.paths.add(named([...at, key]));
            walk(property, resolve, [...at, key], found, inner);
        }
}

// A value the schema allows, with every property it names. At each union
// the alternative `choices` names for that place under the alternatives
// chosen above it, `ctx` (the first otherwise);
// `met` gets the members chosen and the paths made, `sites` every union
// place with its count.
function make(schema, resolve, at, choices, met, sites, depth = 0, ctx = "") {
    schema = resolve(schema);
    if (schema === true || schema === undefined) return "x";
    if ("const" in schema) return schema.const;
    const place = named(at);
    if (schema.enum) {
        const values = schema.enum.filter((e) => e !== null);
        if (!values.length) return null;
        const value = values[Math.min(choices.get(`${ctx}${place}=`) ?? 0, values.length - 1)];
        if (values.length > 1) {
            sites.set(`${ctx}${place}=`, values.length);
            met.members.add(`${place}=${value}`);
        }
        return value;
    }
    const union = alternativesOf(schema, resolve);
    if (union) {
        if (!union.list.length) return null;
        const i = Math.min(choices.get(`${ctx}${place}|`) ?? 0, union.list.length - 1);
        if (union.list.length > 1) {
            sites.set(`${ctx}${place}|`, union.list.length);
            met.members.add(`${place}|${i}`);
        }
        const base = { ...schema };
        delete base[union.key];
        return make(merge(base, union.list[i]), resolve, at, choices, met, sites, depth + 1, `${ctx}${place}|${i};`);
    }
    if (schema.allOf) {
        let merged = { ...schema };
        delete merged.allOf;
        for (const part of schema.allOf.map(resolve)) merged = merge(merged, part);
        return make(merged, resolve, at, choices, met, sites, depth + 1, ctx);
    }
    switch (typeOf(schema)) {
        case "null":
            return null;
        case "string":
            return "x";
        case "integer":
        case "number":
            return Math.max(1, schema.minimum ?? 1);
        case "boolean":
            return true;
        case "array":
            if (depth > 40) return [];
            met.paths.add(named([...at, 0]));
            return [make(schema.items ?? true, resolve, [...at, 0], choices, met, sites, depth + 1, ctx)];
        case "object": {
            const out = {};
            for (const [key, property] of Object.entries(schema.properties || {})) {
                // Deep down only what is required: a recursive type ends.
                if (depth > 40 && !(schema.required || []).includes(key)) continue;
                met.paths.add(named([...at, key]));
                out[key] = make(property, resolve, [...at, key], choices, met, sites, depth + 1, ctx);
            }
            return out;
        }
        default:
            return "x";
    }
}

// Answers of one method: the first made, then one for each union member and
// enum value not met yet, wherever it sits (a member inside another's
// choice is reached through that choice).
function* madeAll(schema, resolve, met) {
    const queue = [new Map()];
    const queued = new Set();
    const seen = new Set();
    while (queue.length) {
        const choices = queue.shift();
        const sites = new Map();
        const value = make(schema, resolve, [], choices, met, sites);
        const text = JSON.stringify(value);
        if (!seen.has(text)) {
            seen.add(text);
            yield value;
        }
        // Each member is asked for once, in the first answer that reaches it.
        for (const [place, count] of sites)
            for (let i = 1; i < count; i++) {
                if (choices.has(place) || queued.has(`${place}#${i}`)) continue;
                queued.add(`${place}#${i}`);
                queue.push(new Map(choices).set(place, i));
            }
    }
}

// Every place in `value` a change can go: object keys and array elements.
function* places(value, at = []) {
    if (Array.isArray(value)) {
        for (let i = 0; i < value.length; i++) {
            yield [...at, i];
            yield* places(value[i], [...at, i]);
        }
    } else if (value && typeof value === "object") {
        for (const key of Object.keys(value)) {
            yield [...at, key];
            yield* places(value[key], [...at, key]);
        }
    }
}

const exact = (at) => at.map((p) => (typeof p === "number" ? `[${p}]` : `.${p}`)).join("").replace(/^\./, "");

// A value of another JSON type than `v`.
const wrong = (v) => (typeof v === "string" ? 7 : Array.isArray(v) ? {} : typeof v === "object" ? [] : "x");

function* changes(result) {
    for (const at of places(result)) {
        const edit = (how) => {
            const copy = structuredClone(result);
            let parent = copy;
            for (const p of at.slice(0, -1)) parent = parent[p];
            how(parent, at[at.length - 1]);
            return copy;
        };
        const old = at.reduce((v, p) => v[p], result);
        if (old !== null) yield { change: `${exact(at)} null`, result: edit((p, k) => (p[k] = null)) };
        if (typeof at[at.length - 1] === "string") yield { change: `${exact(at)} left out`, result: edit((p, k) => delete p[k]) };
        if (old !== null) yield { change: `${exact(at)} of another type`, result: edit((p, k) => (p[k] = wrong(old))), wrong: true };
    }
}

const print = (method, change, result, valid) => console.log(JSON.stringify({ method, change, result, valid }));

function answers(kinds) {
    const coverage = {};
    const bad = [];
    for (const { method, schema, resolve, validate } of kinds) {
        const all = { paths: new Set(), members: new Set() };
        walk(schema, resolve, [], all, []);
        const met = { paths: new Set(), members: new Set() };
        // A change that gives an answer met already is not printed again.
        const seen = new Set();
        for (const result of madeAll(schema, resolve, met)) {
            if (!validate(result)) {
                bad.push(`${method}: the answer made does not validate: ${JSON.stringify(result)}\n${JSON.stringify(validate.errors)}`);
                continue;
            }
            print(method, "as made", result, true);
            seen.add(JSON.stringify(result));
            for (const c of changes(result)) {
                const text = JSON.stringify(c.result);
                if (seen.has(text)) continue;
                seen.add(text);
                const valid = validate(c.result);
                // A change the schema allows, or one of the wrong types it refuses.
                if (valid || c.wrong) print(method, c.change, c.result, valid);
            }
        }
        // Not an object at all.
        for (const [change, result] of [["null", null], ["a list", []], ["a text", "x"]])
            if (!validate(result)) print(method, `the result ${change}`, result, false);
        const count = (set, of) => [...set].filter((x) => of.has(x)).length;
        coverage[method] = {
            paths: count(met.paths, all.paths), pathsTotal: all.paths.size,
            members: count(met.members, all.members), membersTotal: all.members.size,
            pathsMissed: [...all.paths].filter((p) => !met.paths.has(p)).slice(0, 20),
            membersMissed: [...all.members].filter((p) => !met.members.has(p)).slice(0, 20),
        };
    }
    if (bad.length) fail(bad.join("\n"));
    console.log(JSON.stringify({ coverage }));
}

// Codex: the answer to METHOD is <Name>Response.json, the one its ClientRequest
// entry's params name ("ThreadStartParams": ThreadStartResponse), in v2 or v1.
function codex(dir, methods) {
    const requests = readJson(join(dir, "ClientRequest.json"));
    const kinds = [];
    for (const method of methods) {
        const entry = requests.oneOf.find((v) => v.properties.method.enum.includes(method));
        if (!entry) fail(`codex's schema names no request ${method}`);
        const name = entry.properties.params.$ref.split("/").pop().replace(/Params$/, "Response");
        const file = [join(dir, "v2", `${name}.json`), join(dir, "v1", `${name}.json`), join(dir, `${name}.json`)].find(existsSync);
        if (!file) fail(`no ${name}.json for ${method}`);
        const root = readJson(file);
        const resolve = (s) => {
            while (s && s.$ref) s = root.definitions[s.$ref.split("/").pop()];
            return s;
        };
        kinds.push({ method, schema: root, resolve, validate: new Ajv(ajvOptions).compile(root) });
    }
    answers(kinds);
}

// ACP: the answer to METHOD is the $def the schema marks with that x-method
// on the agent's side that ends in "Response".
function acp(file, methods) {
    const root = readJson(file);
    const ajv = new Ajv2020(ajvOptions);
    ajv.addSchema(root, "acp");
    const resolve = (s) => {
        while (s && s.$ref) s = root.$defs[s.$ref.split("/").pop()];
        return s;
    };
    const kinds = [];
    for (const method of methods) {
        const found = Object.entries(root.$defs).find(([name, d]) => d["x-method"] === method && d["x-side"] === "agent" && name.endsWith("Response"));
        if (!found) fail(`the ACP schema names no answer to ${method}`);
        kinds.push({ method, schema: found[1], resolve, validate: ajv.compile({ $ref: `acp#/$defs/${found[0]}` }) });
    }
    answers(kinds);
}

const [what, where, ...methods] = process.argv.slice(2);
if (what === "codex") codex(where, methods);
else if (what === "acp") acp(where, methods);
else fail("usage: node answers.mjs codex <dir> METHOD... | acp <schema.json> METHOD...");
