// Prints, one JSON object a line, lines an agent may send by its own
// published description, each {kind, change, line}: a line of every kind
// as first made, then each with one field sent as null or left out, where
// the description allows that. Which changes it allows the description
// decides: JSON Schema (Codex, ACP) through ajv, TypeScript declarations
// (Claude Code's Agent SDK, pi) through the compiler.
//   node values.mjs codex <schema dir>   node values.mjs acp <schema.json>
//   node values.mjs claude               node values.mjs pi
// The Codex and ACP lines are made from the schema itself; Claude Code's and
// pi's from samples (value_samples.mjs) that the compiler checks are valid:
// a sample the declarations no longer allow, or a kind without one, fails.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { compile, modules } from "./tsc.mjs";
import { CLAUDE, PI } from "./value_samples.mjs";

const require = createRequire(import.meta.url);
const Ajv = require("ajv").default;
const Ajv2020 = require("ajv/dist/2020").default;
const ajvOptions = { strict: false, allErrors: false, validateFormats: false };
const readJson = (file) => JSON.parse(readFileSync(file, "utf8"));

const fail = (text) => {
    console.error(text);
    process.exit(1);
};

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

const named = (at) => at.map((p) => (typeof p === "number" ? `[${p}]` : `.${p}`)).join("").replace(/^\./, "");

// The changes of one line: a field null, a key left out.
function* changes(line) {
    for (const at of places(line)) {
        const nulled = structuredClone(line);
        let parent = nulled;
        for (const p of at.slice(0, -1)) parent = parent[p];
        const last = at[at.length - 1];
        if (parent[last] !== null) {
            parent[last] = null;
            yield { change: `${named(at)} null`, line: nulled };
        }
        if (typeof last === "string") {
            const left = structuredClone(line);
            let p2 = left;
            for (const p of at.slice(0, -1)) p2 = p2[p];
            delete p2[last];
            yield { change: `${named(at)} left out`, line: left };
        }
    }
}

const print = (kind, change, line) => console.log(JSON.stringify({ kind, change, line }));

// ---- JSON Schema: lines made from the schema

// A value the schema allows, with every property it names. At each union
// the alternative `choices` names for that place (the first non-null one
// otherwise); `sites` collects the unions met, for other choices later.
function make(schema, resolve, at, choices, sites, depth = 0) {
    schema = resolve(schema);
    if (schema === true || schema === undefined) return "x";
    if ("const" in schema) return schema.const;
    if (schema.enum) {
        const values = schema.enum.filter((e) => e !== null);
        if (!values.length) return null;
        const place = named(at) || "(line)";
        if (values.length > 1 && depth < 12) sites.set(place, values.length);
        return values[Math.min(choices.get(place) ?? 0, values.length - 1)];
    }
    for (const key of ["oneOf", "anyOf"]) {
        if (!schema[key]) continue;
        const alternatives = schema[key].map((s, i) => [resolve(s), i]).filter(([s]) => s.type !== "null");
        if (!alternatives.length) return null;
        const place = named(at) || "(line)";
        if (alternatives.length > 1 && depth < 12) sites.set(place, alternatives.length);
        const [chosen] = alternatives[Math.min(choices.get(place) ?? 0, alternatives.length - 1)];
        const base = { ...schema };
        delete base[key];
        const merged = { ...base, ...chosen, properties: { ...base.properties, ...chosen.properties }, required: [...(base.required || []), ...(chosen.required || [])] };
        return make(merged, resolve, at, choices, sites, depth + 1);
    }
    if (schema.allOf) {
        let merged = { ...schema, allOf: undefined };
        for (const part of schema.allOf.map(resolve))
            merged = { ...merged, ...part, properties: { ...merged.properties, ...part.properties }, required: [...(merged.required || []), ...(part.required || [])] };
        delete merged.allOf;
        return make(merged, resolve, at, choices, sites, depth + 1);
    }
    let type = schema.type;
    if (Array.isArray(type)) type = type.find((t) => t !== "null") ?? "null";
    if (!type && schema.properties) type = "object";
    switch (type) {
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
            if (depth > 24) return [];
            return [make(schema.items ?? true, resolve, [...at, 0], choices, sites, depth + 1)];
        case "object": {
            const out = {};
            for (const [key, property] of Object.entries(schema.properties || {})) {
                // Deep down only what is required: a recursive type ends.
                if (depth > 24 && !(schema.required || []).includes(key)) continue;
                out[key] = make(property, resolve, [...at, key], choices, sites, depth + 1);
            }
            return out;
        }
        default:
            return "x";
    }
}

// Lines of one kind: the first made, and one for each other alternative of
// each union it holds (one union at a time).
function* made(schema, resolve) {
    const sites = new Map();
    const first = make(schema, resolve, [], new Map(), sites);
    yield first;
    const seen = new Set([JSON.stringify(first)]);
    for (const [place, count] of sites) {
        for (let i = 1; i < count; i++) {
            const line = make(schema, resolve, [], new Map([[place, i]]), new Map());
            const text = JSON.stringify(line);
            if (seen.has(text)) continue;
            seen.add(text);
            yield line;
        }
    }
}

function fromSchema(kinds) {
    let bad = [];
    for (const { kind, schema, resolve, validate } of kinds) {
        for (const line of made(schema, resolve)) {
            if (!validate(line)) {
                bad.push(`${kind}: the line made does not validate: ${JSON.stringify(line)}\n${JSON.stringify(validate.errors)}`);
                continue;
            }
            print(kind, "as made", line);
            for (const { change, line: changed } of changes(line))
                if (validate(changed)) print(kind, change, changed);
        }
    }
    if (bad.length) fail(bad.join("\n"));
}

function codex(dir) {
    const kinds = [];
    for (const file of ["ServerNotification.json", "ServerRequest.json"]) {
        const root = readJson(join(dir, file));
        const ajv = new Ajv(ajvOptions);
        const resolve = (s) => {
            while (s && s.$ref) s = root.definitions[s.$ref.split("/").pop()];
            return s;
        };
        for (const variant of root.oneOf) {
            const schema = { ...variant, definitions: root.definitions };
            const validate = ajv.compile(schema);
            for (const method of variant.properties.method.enum) {
                const one = { ...variant, properties: { ...variant.properties, method: { const: method } } };
                kinds.push({ kind: method, schema: one, resolve, validate });
            }
        }
    }
    fromSchema(kinds);
}

function acp(file) {
    const root = readJson(file);
    const ajv = new Ajv2020(ajvOptions);
    ajv.addSchema(root, "acp");
    const resolve = (s) => {
        while (s && s.$ref) s = root.$defs[s.$ref.split("/").pop()];
        return s;
    };
    const kinds = [];
    // Each session update kind in its notification's params, and the
    // requests the agent sends, by their params.
    const update = root.$defs.SessionUpdate;
    const validateNote = ajv.compile({ $ref: "acp#/$defs/SessionNotification" });
    for (const variant of update.oneOf || update.anyOf) {
        const kind = variant.properties.sessionUpdate.const;
        const note = resolve(root.$defs.SessionNotification);
        kinds.push({ kind, schema: { ...note, properties: { ...note.properties, update: variant } }, resolve, validate: validateNote });
    }
    for (const [name, def] of Object.entries(root.$defs))
        if (def["x-side"] === "client" && name.endsWith("Request"))
            kinds.push({ kind: def["x-method"], schema: def, resolve, validate: ajv.compile({ $ref: `acp#/$defs/${name}` }) });
    // The prompt's answer ends the turn.
    kinds.push({ kind: "session/prompt response", schema: root.$defs.PromptResponse, resolve, validate: ajv.compile({ $ref: "acp#/$defs/PromptResponse" }) });
    fromSchema(kinds);
}

// ---- TypeScript declarations: samples, and the changes the compiler allows

function fromDeclarations(header, samples, kinds, typeOf) {
    const missing = kinds.filter((k) => !(k in samples));
    if (missing.length) fail(`no sample for: ${missing.join(", ")}`);
    const entries = [];
    for (const [kind, list] of Object.entries(samples))
        for (const line of Array.isArray(list) ? list : [list]) {
            entries.push({ kind, change: "as made", line });
            for (const c of changes(line)) entries.push({ kind, ...c });
        }
    const lines = header.split("\n").length;
    const source = header + "\n" + entries.map((e, i) => `export const v${i}: ${typeOf(e.kind)} = ${JSON.stringify(e.line)};`).join("\n") + "\n";
    const text = compile("values.ts", source).text;
    const refused = new Set();
    for (const m of text.matchAll(/values\.ts\((\d+),\d+\): error/g)) refused.add(Number(m[1]) - lines - 1);
    const broken = new Set(entries.flatMap((e, i) => (e.change === "as made" && refused.has(i) ? [i] : [])));
    if (broken.size) {
        const said = text.split("\n").filter((l) => broken.has(Number(/values\.ts\((\d+)/.exec(l)?.[1]) - lines - 1));
        fail(`samples the declarations do not allow:\n${[...broken].map((i) => entries[i].kind).join(", ")}\n${said.join("\n")}`);
    }
    entries.forEach((e, i) => refused.has(i) || print(e.kind, e.change, e.line));
}

function claude(kinds) {
    const header = `import type { SDKMessage, Transport } from "@anthropic-ai/claude-agent-sdk";
type Stdout = ReturnType<Transport["readMessages"]> extends AsyncGenerator<infer T, any, any> ? T : never;
type Line = SDKMessage | Stdout;
type Of<T, S = never> = [S] extends [never] ? Extract<Line, { type: T }> : Extract<Line, { type: T }> & { subtype: S };`;
    const typeOf = (kind) => {
        const [type, subtype] = kind.split("/");
        return subtype ? `Of<${JSON.stringify(type)}, ${JSON.stringify(subtype)}>` : `Of<${JSON.stringify(type)}>`;
    };
    fromDeclarations(header, CLAUDE, kinds, typeOf);
}

function pi(kinds) {
    const rpc = join(modules, "@mariozechner/pi-coding-agent/dist/modes/rpc/rpc-types.js");
    const header = `import type { AgentSessionEvent } from "@mariozechner/pi-coding-agent";
import type { RpcResponse, RpcExtensionUIRequest } from ${JSON.stringify(rpc)};
type Line = AgentSessionEvent | RpcResponse | RpcExtensionUIRequest;`;
    fromDeclarations(header, PI, kinds, (kind) => `Extract<Line, { type: ${JSON.stringify(kind)} }>`);
}

// The kinds the listings print (kinds_ts.mjs, pi_kinds.mjs).
const listed = (script) => execFileSync(process.execPath, [join(import.meta.dirname, script)], { encoding: "utf8" });

const [what, where] = process.argv.slice(2);
if (what === "codex") codex(where);
else if (what === "acp") acp(where);
else if (what === "claude") claude(listed("kinds_ts.mjs").split("\n").filter(Boolean));
else if (what === "pi") pi(JSON.parse(listed("pi_kinds.mjs")).Events);
else fail("usage: node values.mjs codex <dir> | acp <schema.json> | claude | pi");
