// Prints, as one JSON object, every kind the pinned pi declares for the
// lines it writes on stdout: "Events" (its session events, the agent's
// events and the RPC-only lines), "Updates" (the assistant message update
// types) and "Methods" (the extension request methods). The compiler names
// them: each union is assigned a value it does not hold, and the error
// spells the union out. Usage: node pi_kinds.mjs
import { join } from "node:path";
import { compile, modules } from "./tsc.mjs";

// Written out, not named: an alias would be named in the error, not spelled.
const unions = {
    Events: `AgentSessionEvent["type"] | RpcResponse["type"] | RpcExtensionUIRequest["type"]`,
    Updates: `AssistantMessageEvent["type"]`,
    Methods: `RpcExtensionUIRequest["method"]`,
};
const rpc_types = join(modules, "@mariozechner/pi-coding-agent/dist/modes/rpc/rpc-types.js");
const source = `import type { AgentSessionEvent } from "@mariozechner/pi-coding-agent";
import type { RpcResponse, RpcExtensionUIRequest } from ${JSON.stringify(rpc_types)};
import type { AssistantMessageEvent } from "@mariozechner/pi-ai";
${Object.entries(unions).map(([u, t]) => `export const probe_${u}: ${t} = "#probe";`).join("\n")}
`;
const text = compile("kinds.ts", source).text;
const out = {};
const lines = source.split("\n");
for (const m of text.matchAll(/kinds\.ts\((\d+),\d+\): error TS2322: Type '.*?' is not assignable to type '(.*)'\.\s*$/gm)) {
    const name = /probe_(\w+)/.exec(lines[Number(m[1]) - 1])?.[1];
    const kinds = m[2].split(" | ").map((k) => JSON.parse(k));
    out[name] = [...new Set(kinds)].sort();
}
if (Object.keys(unions).some((u) => !out[u])) {
    console.error("the compiler did not spell out every union:\n" + text);
    process.exit(1);
}
console.log(JSON.stringify(out));
