// Prints, as one JSON object, the kinds inside the lines the pinned Agent
// SDK declares: "ControlRequests" (the subtypes of a control_request's
// request), "AssistantBlocks" (an assistant message's content block types,
// which a stream's content_block_start carries too), "UserBlocks" (a user
// message's), "Frames" (a stream_event's event types) and "Deltas" (its
// content_block_delta types). The compiler spells each union out, as in
// pi_kinds.mjs. Usage: node claude_parts.mjs
import { compile } from "./tsc.mjs";

const unions = {
    ControlRequests: `Extract<Stdout, { type: "control_request" }>["request"]["subtype"]`,
    AssistantBlocks: `Extract<SDKMessage, { type: "assistant" }>["message"]["content"][number]["type"]`,
    UserBlocks: `Exclude<Extract<SDKMessage, { type: "user" }>["message"]["content"], string>[number]["type"]`,
    Frames: `Extract<SDKMessage, { type: "stream_event" }>["event"]["type"]`,
    Deltas: `Extract<Extract<SDKMessage, { type: "stream_event" }>["event"], { type: "content_block_delta" }>["delta"]["type"]`,
};
const source = `import type { SDKMessage, Transport } from "@anthropic-ai/claude-agent-sdk";
type Stdout = ReturnType<Transport["readMessages"]> extends AsyncGenerator<infer T, any, any> ? T : never;
${Object.entries(unions).map(([u, t]) => `export const probe_${u}: ${t} = "#probe";`).join("\n")}
`;
const text = compile("parts.ts", source).text;
const out = {};
const lines = source.split("\n");
for (const m of text.matchAll(/parts\.ts\((\d+),\d+\): error TS2322: Type '.*?' is not assignable to type '(.*)'\.\s*$/gm)) {
    const name = /probe_(\w+)/.exec(lines[Number(m[1]) - 1])?.[1];
    out[name] = [...new Set(m[2].split(" | ").map((k) => JSON.parse(k)))].sort();
}
if (Object.keys(unions).some((u) => !out[u])) {
    console.error("the compiler did not spell out every union:\n" + text);
    process.exit(1);
}
console.log(JSON.stringify(out));
