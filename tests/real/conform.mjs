// Checks every line Tolk wrote to an agent against the agent's own published
// protocol description. Usage:
//   node conform.mjs codex SCHEMA_DIR EXPERIMENTAL_DIR RECORDED_DIR
//   node conform.mjs acp SCHEMA_JSON RECORDED_DIR
// RECORDED_DIR holds, per agent process, PID.sent (the lines Tolk wrote to
// its stdin) and PID.received (what it wrote back, so an answer is checked
// against its request's method). Prints one line per fault,
// "PID.sent:N <message>: <path> <error>", and exits 1 when there is any.
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const Ajv = require("ajv").default;
const Ajv2020 = require("ajv/dist/2020").default;

const readJson = (file) => JSON.parse(readFileSync(file, "utf8"));
const lines = (file) =>
    readFileSync(file, "utf8")
        .split("\n")
        .filter((l) => l.trim() !== "");

const faults = [];
let current = "";
const fault = (n, what, text) => faults.push(`${current}:${n} ${what}: ${text}`);
// A value no variant of a union (oneOf/anyOf) takes fails every variant:
// of those errors only the variant meant is told. Variants of another kind
// than the value (a string against an object) are left out; when each one
// left names its words at one place (a wrong decision, a wrong tag) the
// fault is that place with all their words; otherwise it is the variant
// the value comes nearest to (the fewest errors).
const words = (e) => (e.keyword === "enum" ? e.params.allowedValues : e.keyword === "const" ? [e.params.allowedValue] : null);
const shown = (v) => (typeof v === "string" ? v : JSON.stringify(v));
function meant(branchErrors, union) {
    const { instancePath: at, schemaPath: path } = union;
    const variants = new Map();
    let last = null;
    branchErrors.forEach((e, i) => {
        const own = e.schemaPath.startsWith(path + "/") ? e.schemaPath.slice(path.length + 1).split("/")[0] : null;
        last = own ?? last ?? `?${i}`;
        if (!variants.has(last)) variants.set(last, []);
        variants.get(last).push(e);
    });
    const all = [...variants.values()];
    const ofKind = all.filter((v) => !v.some((e) => e.keyword === "type" && e.instancePath === at));
    if (!ofKind.length) {
        const kinds = [...new Set(all.flatMap((v) => v.filter((e) => e.keyword === "type").flatMap((e) => [].concat(e.params.type))))];
        return [{ instancePath: at, schemaPath: path, keyword: "type", message: `must be ${kinds.join(" or ")}`, params: {} }];
    }
    const place = ofKind[0].find(words)?.instancePath;
    if (place !== undefined && ofKind.every((v) => v.some((e) => words(e) && e.instancePath === place))) {
        const allowed = [...new Set(ofKind.flatMap((v) => v.filter((e) => words(e) && e.instancePath === place).flatMap(words)))];
        return [{ instancePath: place, schemaPath: path, keyword: "enum", message: `must be one of ${allowed.map(shown).join(", ")}`, params: {} }];
    }
    return ofKind.reduce((a, b) => (b.length < a.length ? b : a));
}
const under = (path, at) => path === at || path.startsWith(at + "/");
// Whether an error before a union's own is one of its variants': under its
// place, and not from another variant of a union both lie in (a union
// nested in a variant is told before the variants after it are tried).
// An error from a $ref'd schema has that schema's paths and counts as inside.
function insideOf(e, union) {
    if (!under(e.instancePath, union.instancePath)) return false;
    const a = e.schemaPath.split("/"), b = union.schemaPath.split("/");
    for (let i = 0; i + 1 < Math.min(a.length, b.length) && a[i] === b[i]; i++)
        if ((a[i] === "oneOf" || a[i] === "anyOf") && a[i + 1] !== b[i + 1]) return false;
    return true;
}
function simplified(errors) {
    const out = [];
    for (const e of errors || []) {
        if (e.keyword !== "oneOf" && e.keyword !== "anyOf") {
            out.push(e);
            continue;
        }
        // The variants' errors come just before the union's own.
        let k = out.length;
        while (k > 0 && insideOf(out[k - 1], e)) k--;
        out.push(...meant(out.splice(k), e));
    }
    return out;
}
const message = (e) =>
    e.keyword === "enum" && e.params.allowedValues
        ? `must be one of ${e.params.allowedValues.map(shown).join(", ")}`
        : e.keyword === "const" && "allowedValue" in e.params
          ? `must be ${shown(e.params.allowedValue)}`
          : e.message + (e.params && e.params.additionalProperty ? ` (${e.params.additionalProperty})` : "");
// `base` is where the validated value sits in the line ("/params").
const errorsText = (errors, base = "") =>
    simplified(errors)
        .slice(0, 4)
        .map((e) => `${base + e.instancePath || "/"} ${message(e)}`)
        .join("; ");

// Formats (int64, uint, ...) are the generators' type notes, not checks.
const ajvOptions = { strict: false, allErrors: true, validateFormats: false };

function parsed(file, n, text) {
    try {
        return JSON.parse(text);
    } catch (e) {
        fault(n, "not JSON", String(e.message));
        return null;
    }
}

// Codex: requests and notifications by their method's variant of
// ClientRequest / ClientNotification; answers by the response schema of the
// server request they answer.
function codex(stableDir, experimentalDir) {
    const load = (dir) => {
        const ajv = new Ajv(ajvOptions);
        const byMethod = (file) => {
            const root = readJson(join(dir, file));
            const out = new Map();
            for (const variant of root.oneOf) {
                const methods = variant.properties?.method?.enum || [];
                const schema = { ...variant, definitions: root.definitions };
                // Compiled when first used: most methods never are.
                let compiled;
                const validate = (v) => (compiled ||= ajv.compile(schema))(v) || ((validate.errors = compiled.errors), false);
                for (const m of methods) out.set(m, { variant, validate });
            }
            return out;
        };
        const responses = new Map();
        for (const [method, { variant }] of byMethod("ServerRequest.json")) {
            const params = variant.properties?.params?.$ref?.split("/").pop() || "";
            const file = join(dir, params.replace(/Params$/, "Response") + ".json");
            if (!existsSync(file)) continue; // reported when answered
            let compiled;
            const validate = (v) => (compiled ||= ajv.compile(readJson(file)))(v) || ((validate.errors = compiled.errors), false);
            responses.set(method, validate);
        }
        return { requests: byMethod("ClientRequest.json"), notifications: byMethod("ClientNotification.json"), responses };
    };
    const stable = load(stableDir);
    const experimental = load(experimentalDir);
    return (sent, received) => {

    const asked = new Map();
    received.forEach((text, i) => {
        const m = parsed("received", i + 1, text);
        if (m && m.method !== undefined && m.id !== undefined) asked.set(JSON.stringify(m.id), m.method);
    });

    // Without `capabilities.experimentalApi` the stable schema is the bound.
    let optedIn = false;
    let checked = 0;
    sent.forEach((text, i) => {
        const n = i + 1;
        const m = parsed("sent", n, text);
        if (!m) return;
        checked++;
        const schemas = optedIn ? experimental : stable;
        if (typeof m.method === "string") {
            const table = m.id !== undefined ? schemas.requests : schemas.notifications;
            const kind = m.id !== undefined ? "request" : "notification";
            const entry = table.get(m.method);
            if (!entry) return fault(n, m.method, `no such client ${kind} in the schema`);
            if (!entry.validate(m)) fault(n, m.method, errorsText(entry.validate.errors));
            if (m.method === "initialize") optedIn = m.params?.capabilities?.experimentalApi === true;
            return;
        }
        const method = asked.get(JSON.stringify(m.id));
        if (!method) return fault(n, "response", `answers no request of the agent (id ${JSON.stringify(m.id)})`);
        if (m.error !== undefined) {
            if (typeof m.error?.code !== "number" || typeof m.error?.message !== "string")
                fault(n, `${method} error`, "/error needs a numeric code and a message");
            return;
        }
        const validate = schemas.responses.get(method);
        if (!validate) return fault(n, `${method} response`, "no response schema for this request");
        if (!validate(m.result)) fault(n, `${method} response`, errorsText(validate.errors, "/result"));
    });
    return checked;
    };
}

// ACP: each definition names its method (x-method) and the side that
// handles it (x-side); Tolk is the client, so it sends the agent side's
// requests and notifications and answers the client side's requests.
function acp(schemaFile) {
    const root = readJson(schemaFile);
    const ajv = new Ajv2020(ajvOptions);
    ajv.addSchema(root, "acp");
    const ref = (name) => ajv.compile({ $ref: `acp#/$defs/${name}` });
    const requests = new Map(), responses = new Map(), notifications = new Map();
    for (const [name, def] of Object.entries(root.$defs)) {
        const method = def["x-method"], side = def["x-side"];
        if (!method) continue;
        if (name.endsWith("Request") && side === "agent") requests.set(method, ref(name));
        else if (name.endsWith("Response") && side === "client") responses.set(method, ref(name));
        else if (name.endsWith("Notification") && side !== "client") notifications.set(method, ref(name));
    }
    return (sent, received) => {
    const asked = new Map();
    const unanswered = new Map(); // id -> [line, method]
    received.forEach((text, i) => {
        const m = parsed("received", i + 1, text);
        if (m && m.method !== undefined && m.id !== undefined) {
            asked.set(JSON.stringify(m.id), m.method);
            unanswered.set(JSON.stringify(m.id), [i + 1, m.method]);
        }
    });
    let checked = 0;
    sent.forEach((text, i) => {
        const n = i + 1;
        const m = parsed("sent", n, text);
        if (!m) return;
        checked++;
        if (m.jsonrpc !== "2.0") fault(n, m.method || "response", '/jsonrpc must be "2.0"');
        if (typeof m.method === "string") {
            // Extension methods are the agent's and the client's own.
            if (m.method.startsWith("_")) return;
            const table = m.id !== undefined ? requests : notifications;
            const validate = table.get(m.method);
            if (!validate) return fault(n, m.method, `no such ${m.id !== undefined ? "request" : "notification"} to an agent`);
            if (!validate(m.params)) fault(n, m.method, errorsText(validate.errors, "/params"));
            return;
        }
        const method = asked.get(JSON.stringify(m.id));
        if (!method) return fault(n, "response", `answers no request of the agent (id ${JSON.stringify(m.id)})`);
        unanswered.delete(JSON.stringify(m.id));
        if (m.error !== undefined) {
            if (typeof m.error?.code !== "number" || typeof m.error?.message !== "string")
                fault(n, `${method} error`, "/error needs a numeric code and a message");
            return;
        }
        if (method.startsWith("_")) return;
        const validate = responses.get(method);
        if (!validate) return fault(n, `${method} response`, "no response defined for this request");
        if (!validate(m.result)) fault(n, `${method} response`, errorsText(validate.errors, "/result"));
    });
    // Every request gets an answer; one an interrupt leaves waiting holds the agent up.
    for (const [id, [line, method]] of unanswered)
        faults.push(`${current.replace(/\.sent$/, ".received")}:${line} ${method}: never answered (id ${id})`);
    return checked;
    };
}

const [kind, ...args] = process.argv.slice(2);
let check, dir;
if (kind === "codex") (check = codex(args[0], args[1])), (dir = args[2]);
else if (kind === "acp") (check = acp(args[0])), (dir = args[1]);
else {
    console.error("usage: conform.mjs codex|acp ...");
    process.exit(2);
}
let checked = 0;
for (const name of readdirSync(dir).filter((f) => f.endsWith(".sent")).sort()) {
    current = name;
    const back = join(dir, name.replace(/\.sent$/, ".received"));
    checked += check(lines(join(dir, name)), existsSync(back) ? lines(back) : []);
}
for (const f of faults) console.log(f);
console.log(`checked ${checked} lines, ${faults.length} faults`);
process.exit(faults.length || !checked ? 1 : 0);
