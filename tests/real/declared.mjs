// Prints, one JSON object a line, lines an agent may write on stdout, made
// from the pinned program's own TypeScript declarations by the compiler's
// checker (no hand-written sample): {kind, change, line}, where change is
// "as made" (every field filled), "<path> chose <member>" (one union place
// taken at another of its members), "<path> left out" (an optional field),
// "<path> null" (a nullable one) or "<path> wrong" (a value of another type,
// which the declarations do not allow). Each union member at each place is
// taken once; each field path is left out, nulled and mistyped once.
//   node declared.mjs claude|pi           the lines
//   node declared.mjs claude-answers      Claude Code's answers to Tolk's own
//                                         control requests
//   node declared.mjs claude|pi coverage  field paths and union members the
//                                         lines cover, and those value_samples.mjs
//                                         covers, as one JSON object
import { mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { API, SymbolFlags, TypeFlags } from "typescript/unstable/sync";
import { modules } from "./tsc.mjs";
import { CLAUDE, PI } from "./value_samples.mjs";

const CALL = 0; // SignatureKind.Call

const SOURCES = {
    claude: `import type { SDKMessage, Transport } from "@anthropic-ai/claude-agent-sdk";
type Stdout = ReturnType<Transport["readMessages"]> extends AsyncGenerator<infer T, any, any> ? T : never;
export declare const line: SDKMessage | Stdout;
`,
    // Claude Code's answers to the control requests Tolk sends, by the
    // request each answers (its subtype as the line's "type": the caller
    // writes "control_response" back), the success payload its own type.
    "claude-answers": `import type { SDKControlResponse, SDKControlInitializeResponse, SDKControlInterruptResponse, SDKControlSetPermissionModeResponse } from "@anthropic-ai/claude-agent-sdk";
// The requests pending that a client joining a running session learns
// about are left out: Tolk starts every claude it talks to, and the lines
// they hold are made whole from the stdout declarations.
type Pending = "pending_permission_requests" | "pending_user_dialog_requests" | "pending_elicitation_requests";
type Ok = Omit<Extract<SDKControlResponse["response"], { subtype: "success" }>, Pending | "response">;
type Refused = Omit<Extract<SDKControlResponse["response"], { subtype: "error" }>, Pending>;
type Answer<K extends string, P> = { type: K; response: (Ok & { response?: P }) | Refused };
type Acknowledged = Record<string, unknown>;
export declare const line: Answer<"initialize", SDKControlInitializeResponse> | Answer<"interrupt", SDKControlInterruptResponse>
    | Answer<"set_permission_mode", SDKControlSetPermissionModeResponse> | Answer<"set_model", Acknowledged>
    | Answer<"stop_task", Acknowledged> | Answer<"apply_flag_settings", Acknowledged>;
`,
    pi: `import type { AgentSessionEvent } from "@mariozechner/pi-coding-agent";
import type { RpcResponse, RpcExtensionUIRequest } from ${JSON.stringify(join(modules, "@mariozechner/pi-coding-agent/dist/modes/rpc/rpc-types.js"))};
export declare const line: AgentSessionEvent | RpcResponse | RpcExtensionUIRequest;
`,
};

// Past this depth only required fields are filled: recursive types end.
const DEEP = 9;

class Walker {
    constructor(checker) {
        this.c = checker;
        this.props = new Map();
    }
    has(t, f) {
        return (t.flags & f) !== 0;
    }
    // The members of a union, without undefined; whether null is one.
    members(t) {
        let list = t.getTypes().filter((m) => !this.has(m, TypeFlags.Undefined | TypeFlags.Void | TypeFlags.Never));
        const nullable = list.some((m) => this.has(m, TypeFlags.Null));
        list = list.filter((m) => !this.has(m, TypeFlags.Null));
        // true | false is boolean, not a choice.
        if (list.length === 2 && list.every((m) => this.has(m, TypeFlags.BooleanLiteral))) return { list: [this.c.getBooleanType()], nullable };
        return { list, nullable };
    }
    // Each property: [name, type, optional], without methods.
    properties(t) {
        if (this.props.has(t.id)) return this.props.get(t.id);
        const out = [];
        for (const p of this.c.getPropertiesOfType(t)) {
            if (p.flags & SymbolFlags.Method) continue;
            const type = this.c.getTypeOfSymbol(p);
            if (!type) continue;
            if (this.has(type, TypeFlags.Object) && this.c.getSignaturesOfType(type, CALL).length) continue;
            out.push([p.name, type, (p.flags & SymbolFlags.Optional) !== 0]);
        }
        this.props.set(t.id, out);
        return out;
    }
    element(t) {
        return this.c.getTypeArguments(t)[0] ?? this.c.getIndexInfosOfType(t)[0]?.valueType ?? this.c.getAnyType();
    }
    name(t) {
        if (this.has(t, TypeFlags.StringLiteral | TypeFlags.NumberLiteral)) return JSON.stringify(t.value);
        const text = this.c.typeToString(t);
        return text.length > 60 ? text.slice(0, 57) + "..." : text;
    }
    kindOf(t) {
        const lit = (key) => {
            const p = this.properties(t).find(([n]) => n === key);
            return p && this.has(p[1], TypeFlags.StringLiteral) ? p[1].value : null;
        };
        const type = lit("type");
        const subtype = lit("subtype");
        return subtype ? `${type}/${subtype}` : type;
    }
}

// One value of `t`: every field filled, each union at `run.choices[place]`
// (the first member otherwise). Records the places met.
function make(w, t, at, run, depth = 0, stack = []) {
    const place = at.join("") || "(line)";
    if (!t || depth > 40) {
        if (process.env.DECLARED_DEBUG) console.error("too deep:", place);
        return "x";
    }
    run.paths.add(place);
    if (w.has(t, TypeFlags.Boolean)) return true;
    if (w.has(t, TypeFlags.Union)) {
        const { list, nullable } = w.members(t);
        if (nullable) run.nullable.add(place);
        if (!list.length) return null;
        if (list.length > 1) {
            run.sites.set(place, list.map((m) => w.name(m)));
            // Deep down, a member that does not recur where it can.
            let pick = run.choices.get(place) ?? 0;
            if (!run.choices.has(place) && depth > DEEP) {
                const flat = list.findIndex((m) => !stack.includes(m.id));
                if (flat >= 0) pick = flat;
            }
            run.chosen.set(place, pick);
            return make(w, list[pick], at, run, depth, stack);
        }
        return make(w, list[0], at, run, depth, stack);
    }
    if (w.has(t, TypeFlags.Null)) return null;
    // string & {} and its kind: the primitive.
    if (w.has(t, TypeFlags.Intersection)) {
        const primitive = t.getTypes().find((m) => w.has(m, TypeFlags.String | TypeFlags.Number | TypeFlags.StringLiteral | TypeFlags.NumberLiteral | TypeFlags.TemplateLiteral));
        if (primitive) return make(w, primitive, at, run, depth, stack);
    }
    if (w.has(t, TypeFlags.StringLiteral | TypeFlags.NumberLiteral)) return t.value;
    if (w.has(t, TypeFlags.BooleanLiteral)) return t.intrinsicName === "true";
    if (w.has(t, TypeFlags.Boolean)) return true;
    if (w.has(t, TypeFlags.String)) return "x";
    if (w.has(t, TypeFlags.Number)) return 1;
    if (w.has(t, TypeFlags.TemplateLiteral)) return t.texts.join("1");
    if (w.has(t, TypeFlags.Any | TypeFlags.Unknown)) return "x";
    if (w.has(t, TypeFlags.Object | TypeFlags.Intersection | TypeFlags.NonPrimitive)) {
        if (w.c.isTupleType(t)) return w.c.getTypeArguments(t).map((e, i) => make(w, e, [...at, `[${i}]`], run, depth + 1, [...stack, t.id]));
        if (w.c.isArrayType(t)) {
            if (stack.filter((s) => s === t.id).length > 1 || depth > DEEP + 6) return [];
            return [make(w, w.element(t), [...at, "[]"], run, depth + 1, [...stack, t.id])];
        }
        const out = {};
        const recurs = stack.includes(t.id);
        for (const [key, type, optional] of w.properties(t)) {
            if (optional && (recurs || depth > DEEP)) continue;
            const sub = [...at, at.length ? `.${key}` : key];
            if (optional) run.optional.add(sub.join(""));
            out[key] = make(w, type, sub, run, depth + 1, [...stack, t.id]);
        }
        if (!w.properties(t).length) {
            const [index] = w.c.getIndexInfosOfType(t);
            if (index && !(recurs || depth > DEEP)) out.k = make(w, index.valueType, [...at, ".*"], run, depth + 1, [...stack, t.id]);
        }
        return out;
    }
    return "x";
}

const newRun = (choices) => ({ choices, sites: new Map(), chosen: new Map(), paths: new Set(), optional: new Set(), nullable: new Set() });

// The place of a change: where `path` (its keys) is in `line`.
function* placesOf(value, at = [], keys = []) {
    if (Array.isArray(value)) {
        for (let i = 0; i < value.length; i++) {
            yield* placesOf(value[i], [...at, "[]"], [...keys, i]);
        }
    } else if (value && typeof value === "object") {
        for (const key of Object.keys(value)) {
            const sub = [...at, at.length ? `.${key}` : key];
            yield [sub.join(""), [...keys, key], value[key]];
            yield* placesOf(value[key], sub, [...keys, key]);
        }
    }
}

const wrong = (v) => (typeof v === "string" ? 7 : typeof v === "number" ? "7" : typeof v === "boolean" ? "yes" : Array.isArray(v) ? { k: v } : v === null ? [] : "x");

function changed(line, keys, how) {
    const out = structuredClone(line);
    let parent = out;
    for (const k of keys.slice(0, -1)) parent = parent[k];
    const last = keys[keys.length - 1];
    if (how === "left out") delete parent[last];
    else if (how === "null") parent[last] = null;
    else parent[last] = wrong(parent[last]);
    return out;
}

// The lines of every kind `top` holds, and what they cover.
function lines(w, top) {
    const out = [];
    const paths = new Set();
    const members = new Map(); // place -> Set of member indexes taken
    const sites = new Map(); // place -> member names
    const changedAt = new Set();
    for (const t of w.members(top).list) {
        const kind = w.kindOf(t) ?? w.name(t);
        const queue = [{ choices: new Map(), change: "as made" }];
        const scheduled = new Set();
        while (queue.length) {
            const { choices, change } = queue.shift();
            const run = newRun(choices);
            const line = make(w, t, [], run);
            out.push({ kind, change, line });
            for (const p of run.paths) paths.add(`${kind}:${p}`);
            for (const [place, names] of run.sites) {
                const key = `${kind}:${place}`;
                if (!sites.has(key)) sites.set(key, new Set());
                names.forEach((n) => sites.get(key).add(n));
                if (!members.has(key)) members.set(key, new Set());
                if (run.chosen.has(place)) members.get(key).add(names[run.chosen.get(place)]);
                for (let i = 0; i < names.length; i++) {
                    if (scheduled.has(`${place}#${names[i]}`) || names[run.chosen.get(place)] === names[i]) continue;
                    scheduled.add(`${place}#${names[i]}`);
                    queue.push({ choices: new Map([...choices, [place, i]]), change: `${place} chose ${names[i]}` });
                }
            }
            // Each field path left out, nulled and mistyped once, in the
            // first line that holds it.
            for (const [place, keys] of placesOf(line)) {
                const key = `${kind}:${place}`;
                if (changedAt.has(key)) continue;
                changedAt.add(key);
                if (run.optional.has(place)) out.push({ kind, change: `${place} left out`, line: changed(line, keys, "left out") });
                if (run.nullable.has(place)) out.push({ kind, change: `${place} null`, line: changed(line, keys, "null") });
                out.push({ kind, change: `${place} wrong`, line: changed(line, keys, "wrong") });
            }
        }
    }
    return { out, paths, members, sites };
}

// Which field paths and union members the hand-written samples reach: each
// value walked beside its declared type, a union's member the first whose
// literal fields it matches.
function sampled(w, top, samples) {
    const paths = new Set();
    const members = new Set();
    const fits = (v, t, depth = 0) => {
        if (!t || depth > 3) return true;
        if (w.has(t, TypeFlags.Boolean)) return typeof v === "boolean";
        if (w.has(t, TypeFlags.Union)) return v === null ? w.members(t).nullable : w.members(t).list.some((m) => fits(v, m, depth + 1));
        if (w.has(t, TypeFlags.Null)) return v === null;
        if (w.has(t, TypeFlags.StringLiteral | TypeFlags.NumberLiteral)) return v === t.value;
        if (w.has(t, TypeFlags.BooleanLiteral)) return v === (t.intrinsicName === "true");
        if (w.has(t, TypeFlags.Boolean)) return typeof v === "boolean";
        if (w.has(t, TypeFlags.String | TypeFlags.TemplateLiteral)) return typeof v === "string";
        if (w.has(t, TypeFlags.Number)) return typeof v === "number";
        if (w.has(t, TypeFlags.Object | TypeFlags.Intersection)) {
            if (w.c.isArrayType(t) || w.c.isTupleType(t)) return Array.isArray(v);
            if (!v || typeof v !== "object" || Array.isArray(v)) return false;
            return w.properties(t).every(([k, type, optional]) => (k in v ? fits(v[k], type, depth + 1) : optional));
        }
        return true;
    };
    const walk = (v, t, at, kind) => {
        if (!t) return;
        const place = at.join("") || "(line)";
        paths.add(`${kind}:${place}`);
        if (w.has(t, TypeFlags.Union) && !w.has(t, TypeFlags.Boolean)) {
            const { list } = w.members(t);
            if (v === null) return;
            const i = list.findIndex((m) => fits(v, m));
            if (i < 0) return;
            if (list.length > 1) members.add(`${kind}:${place}#${w.name(list[i])}`);
            return walk(v, list[i], at, kind);
        }
        if (!v || typeof v !== "object" || !w.has(t, TypeFlags.Object | TypeFlags.Intersection)) return;
        if (Array.isArray(v)) {
            const e = w.element(t);
            if (e) for (const x of v) walk(x, e, [...at, "[]"], kind);
            return;
        }
        const props = w.properties(t);
        for (const [k, x] of Object.entries(v)) {
            const p = props.find(([n]) => n === k);
            if (p) walk(x, p[1], [...at, at.length ? `.${k}` : k], kind);
            else if (!props.length) {
                const [index] = w.c.getIndexInfosOfType(t);
                if (index) walk(x, index.valueType, [...at, ".*"], kind);
            }
        }
    };
    const kinds = new Map(w.members(top).list.map((t) => [w.kindOf(t) ?? w.name(t), t]));
    for (const [kind, list] of Object.entries(samples))
        for (const v of Array.isArray(list) ? list : [list]) if (kinds.has(kind)) walk(v, kinds.get(kind), [], kind);
    return { paths, members };
}

const [what, mode] = process.argv.slice(2);
if (!SOURCES[what]) {
    console.error("usage: node declared.mjs claude|claude-answers|pi [coverage]");
    process.exit(1);
}
const work = mkdtempSync(join(tmpdir(), "declared-"));
let api;
try {
    symlinkSync(modules, join(work, "node_modules"));
    writeFileSync(join(work, "lines.ts"), SOURCES[what]);
    writeFileSync(
        join(work, "tsconfig.json"),
        JSON.stringify({ compilerOptions: { strict: true, noEmit: true, module: "nodenext", moduleResolution: "nodenext", skipLibCheck: true, types: [] }, files: ["lines.ts"] }),
    );
    api = new API({ cwd: work });
    const project = api.updateSnapshot({ openProject: join(work, "tsconfig.json") }).getProjects()[0];
    const w = new Walker(project.checker);
    const top = project.checker.getTypeAtPosition(join(work, "lines.ts"), SOURCES[what].indexOf("line:"));
    if (!top || !w.has(top, TypeFlags.Union)) throw new Error("the declarations name no union of lines");
    const made = lines(w, top);
    if (mode === "coverage") {
        const before = sampled(w, top, what === "claude" ? CLAUDE : what === "pi" ? PI : {});
        const total = [...made.sites.values()].reduce((n, names) => n + names.size, 0);
        const taken = [...made.members.values()].reduce((n, s) => n + s.size, 0);
        const inSamples = [...before.members].filter((m) => {
            const [site, name] = [m.slice(0, m.lastIndexOf("#")), m.slice(m.lastIndexOf("#") + 1)];
            return made.sites.get(site)?.has(name);
        }).length;
        console.log(JSON.stringify({
            lines: made.out.length,
            field_paths: made.paths.size,
            field_paths_in_samples: [...before.paths].filter((p) => made.paths.has(p)).length,
            union_members: total,
            union_members_made: taken,
            union_members_in_samples: inSamples,
        }));
    } else {
        for (const l of made.out) console.log(JSON.stringify(l));
    }
} catch (e) {
    console.error(e);
    process.exitCode = 1;
} finally {
    try {
        api?.close();
    } catch {}
    rmSync(work, { recursive: true, force: true });
}
