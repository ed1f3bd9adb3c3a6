// Checks every line Tolk wrote to Claude Code or pi against the program's own
// TypeScript declarations (the Agent SDK's sdk.d.ts for the pinned Claude
// Code, pi's rpc-types.d.ts), with the TypeScript compiler. Usage:
//   node conform_ts.mjs claude RECORDED_DIR
//   node conform_ts.mjs pi RECORDED_DIR
// RECORDED_DIR holds, per agent process, PID.sent (the lines Tolk wrote to
// its stdin) and PID.received (what the program wrote back, so an answer is
// checked against the request it answers). Each line becomes
// `const l_<pid>_<n>: <Type> = <the line>;` in a generated file, one member
// a line, so that each compiler diagnostic maps back to the line's path.
// Keys the declarations do not name are faults (the compiler's excess
// property check) unless the declaration has an index signature there.
// Prints one line per fault, "PID.sent:N <message>: <path> <error>", and
// exits 1 when there is any, or when nothing was checked.
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const modules = join(here, "node_modules");
const lines = (file) =>
    existsSync(file)
        ? readFileSync(file, "utf8")
              .split("\n")
              .filter((l) => l.trim() !== "")
        : [];

const faults = [];

// One declaration per line (and per answer payload), written one member a
// line; `at[k]` is what line k of the generated file shows.
class Source {
    constructor(header) {
        this.text = header;
        this.at = [];
        for (let k = 0; k < header.split("\n").length - 1; ++k) this.at.push(null);
    }
    push(text, where) {
        this.text += text + "\n";
        this.at.push(where);
    }
    declare(where, type, value) {
        const name = `l_${where.file.replace(/\W/g, "_")}_${where.n}_${this.at.length}`;
        this.value(`const ${name}: ${type} = `, value, ";", where, "$");
    }
    value(prefix, v, suffix, where, path) {
        const pad = "  ".repeat(path.split(/[.[]/).length - 1);
        const here = { ...where, path };
        if (v !== null && typeof v === "object" && Object.keys(v).length > 0) {
            const array = Array.isArray(v);
            this.push(pad + prefix + (array ? "[" : "{"), here);
            const entries = Object.entries(v);
            entries.forEach(([k, member], i) => {
                const comma = i + 1 < entries.length ? "," : "";
                const key = array ? "" : JSON.stringify(k) + ": ";
                this.value(key, member, comma, where, array ? `${path}[${k}]` : `${path}.${k}`);
            });
            this.push(pad + (array ? "]" : "}") + suffix, here);
        } else {
            this.push(pad + prefix + JSON.stringify(v) + suffix, here);
        }
    }
}

// Each recorded process: its sent lines and what it wrote back.
function recorded(dir) {
    const out = [];
    for (const name of readdirSync(dir).sort()) {
        if (!name.endsWith(".sent")) continue;
        const base = name.slice(0, -".sent".length);
        const parse = (text) => {
            try {
                return { value: JSON.parse(text) };
            } catch (e) {
                return { error: String(e.message) };
            }
        };
        out.push({
            file: name,
            sent: lines(join(dir, name)).map(parse),
            received: lines(join(dir, base + ".received")).map(parse).filter((r) => "value" in r).map((r) => r.value),
        });
    }
    return out;
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// Claude Code's input: the user line, control requests, answers to the
// CLI's own control requests, cancels and keep-alives (the members of the
// SDK's StdoutMessage that either side may send). An answer's payload is
// checked against the result type of the request it answers.
const CLAUDE_HEADER = `import type { Transport, SDKUserMessage, SDKControlRequest, SDKControlResponse, PermissionResult, ElicitationResult } from "@anthropic-ai/claude-agent-sdk";
type Stdout = ReturnType<Transport["readMessages"]> extends AsyncGenerator<infer T, any, any> ? T : never;
type ControlCancel = Extract<Stdout, { type: "control_cancel_request" }>;
type KeepAlive = Extract<Stdout, { type: "keep_alive" }>;
`;
const CLAUDE_LINES = {
    user: "SDKUserMessage",
    control_request: "SDKControlRequest",
    control_response: "SDKControlResponse",
    control_cancel_request: "ControlCancel",
    keep_alive: "KeepAlive",
};
const CLAUDE_ANSWERS = { can_use_tool: "PermissionResult", elicitation: "ElicitationResult" };

function claude(process, source) {
    const asked = new Map();
    for (const m of process.received)
        if (m.type === "control_request" && isObject(m.request)) asked.set(m.request_id, m.request.subtype);
    process.sent.forEach((line, i) => {
        const where = { file: process.file, n: i + 1, kind: "?" };
        if (!("value" in line)) return faults.push(`${where.file}:${where.n} not JSON: ${line.error}`);
        const m = line.value;
        const inner = isObject(m) && isObject(m.request) ? m.request : isObject(m) && isObject(m.response) ? m.response : null;
        where.kind = `${m?.type}${inner && typeof inner.subtype === "string" ? "/" + inner.subtype : ""}`;
        const type = isObject(m) && CLAUDE_LINES[m.type];
        if (!type) return faults.push(`${where.file}:${where.n} ${where.kind}: $.type is not a line the SDK defines`);
        source.declare(where, type, m);
        if (m.type !== "control_response" || !isObject(m.response)) return;
        const subtype = asked.get(m.response.request_id);
        if (subtype === undefined)
            return faults.push(`${where.file}:${where.n} ${where.kind}: $.response.request_id answers no request the program sent`);
        where.kind += ` (${subtype})`;
        if (m.response.subtype === "success" && CLAUDE_ANSWERS[subtype])
            source.value(`const a_${source.at.length}: ${CLAUDE_ANSWERS[subtype]} = `, m.response.response, ";", where, "$.response.response");
    });
}

// pi's input: RpcCommand, and RpcExtensionUIResponse for the dialogs pi
// asked; its RPC notes say which answer each dialog method takes.
const pi_types = join(modules, "@mariozechner/pi-coding-agent/dist/modes/rpc/rpc-types.js");
const PI_HEADER = `import type { RpcCommand, RpcExtensionUIResponse } from ${JSON.stringify(pi_types)};
type Cancelled = Extract<RpcExtensionUIResponse, { cancelled: true }>;
type Valued = Extract<RpcExtensionUIResponse, { value: string }> | Cancelled;
type Confirmed = Extract<RpcExtensionUIResponse, { confirmed: boolean }> | Cancelled;
`;
const PI_ANSWERS = { select: "Valued", input: "Valued", editor: "Valued", confirm: "Confirmed" };

function pi(process, source) {
    const asked = new Map();
    for (const m of process.received) if (m.type === "extension_ui_request") asked.set(m.id, m.method);
    process.sent.forEach((line, i) => {
        const where = { file: process.file, n: i + 1, kind: "?" };
        if (!("value" in line)) return faults.push(`${where.file}:${where.n} not JSON: ${line.error}`);
        const m = line.value;
        where.kind = String(m?.type);
        if (!isObject(m) || m.type !== "extension_ui_response") return source.declare(where, "RpcCommand", m);
        const method = asked.get(m.id);
        if (method === undefined)
            return faults.push(`${where.file}:${where.n} ${where.kind}: $.id answers no dialog the program opened`);
        where.kind += ` (${method})`;
        if (!PI_ANSWERS[method])
            return faults.push(`${where.file}:${where.n} ${where.kind}: $ answers a request that takes no answer`);
        source.declare(where, PI_ANSWERS[method], m);
    });
}

const [program, dir] = process.argv.slice(2);
const checkers = { claude: [CLAUDE_HEADER, claude], pi: [PI_HEADER, pi] };
if (!checkers[program] || !dir || !existsSync(dir)) {
    console.error("usage: conform_ts.mjs claude|pi RECORDED_DIR");
    process.exit(2);
}
const [header, check] = checkers[program];
const source = new Source(header);
let checked = 0;
for (const p of recorded(dir)) {
    check(p, source);
    checked += p.sent.length;
}

const work = mkdtempSync(join(tmpdir(), "conform-ts-"));
try {
    symlinkSync(modules, join(work, "node_modules"));
    writeFileSync(join(work, "lines.ts"), source.text);
    writeFileSync(
        join(work, "tsconfig.json"),
        JSON.stringify({
            compilerOptions: { strict: true, noEmit: true, module: "nodenext", moduleResolution: "nodenext", skipLibCheck: true, types: [], noUnusedLocals: false },
            files: ["lines.ts"],
        }),
    );
    const tsc = spawnSync(join(modules, ".bin/tsc"), ["-p", work, "--pretty", "false"], { encoding: "utf8" });
    if (tsc.error) throw tsc.error;
    // "lines.ts(L,C): error TSn: text", then the elaboration, indented.
    let last = null;
    for (const text of (tsc.stdout + tsc.stderr).split("\n")) {
        const head = /^(.*)\((\d+),(\d+)\): error (TS\d+): (.*)$/.exec(text);
        if (head) {
            const where = head[1].endsWith("lines.ts") ? source.at[Number(head[2]) - 1] : null;
            last = { where, text: head[5], detail: [] };
            faults.push(last);
        } else if (last && /^\s+\S/.test(text)) {
            last.detail.push(text.trim());
        } else if (text.trim() !== "") {
            faults.push({ where: null, text: text.trim(), detail: [] });
        }
    }
    if (tsc.status !== 0 && !faults.some((f) => typeof f === "object"))
        faults.push({ where: null, text: `tsc exited ${tsc.status}`, detail: [] });
} finally {
    rmSync(work, { recursive: true, force: true });
}

// The deepest elaboration names the member at fault.
const report = faults.map((f) => {
    if (typeof f === "string") return f;
    const why = f.detail.length ? `${f.text} (${f.detail[f.detail.length - 1]})` : f.text;
    return f.where ? `${f.where.file}:${f.where.n} ${f.where.kind}: ${f.where.path} ${why}` : `the declarations: ${why}`;
});
// In the order of the lines: file, then line number.
const order = (text) => {
    const at = /^(\S+?):(\d+) /.exec(text);
    return at ? [at[1], Number(at[2])] : ["~", 0];
};
report.sort((a, b) => {
    const [fa, na] = order(a);
    const [fb, nb] = order(b);
    return fa < fb ? -1 : fa > fb ? 1 : na - nb;
});
for (const line of report) console.log(line);
console.log(`checked ${checked} lines, ${faults.length} faults`);
process.exit(faults.length || checked === 0 ? 1 : 0);
