// Lists every kind of line the pinned Agent SDK's declarations say Claude
// Code writes on stdout: the members of its SDKMessage union and of the
// transport's StdoutMessage, one a line, as "type" or "type/subtype". The
// TypeScript compiler works the union out; its complaint about an empty
// object of one key per kind names them all. Usage: node kinds_ts.mjs
import { compile } from "./tsc.mjs";

const SOURCE = `import type { SDKMessage, Transport } from "@anthropic-ai/claude-agent-sdk";
type Stdout = ReturnType<Transport["readMessages"]> extends AsyncGenerator<infer T, any, any> ? T : never;
type Kind<M> = M extends { type: infer T extends string; subtype: infer S extends string }
    ? \`\${T}/\${S}\`
    : M extends { type: infer T extends string } ? T : never;
const kinds: { [K in Kind<SDKMessage | Stdout>]: 0 } = {};
`;

const out = compile("kinds.ts", SOURCE).text;
// "… is missing the following properties from type '{ a: 0; "b/c": 0; }': …"
const listed = /missing the following propert(?:y|ies) from type '\{ (.*?) \}'/.exec(out);
if (!listed) {
    console.error(`the compiler named no kinds:\n${out}`);
    process.exit(1);
}
const kinds = [...listed[1].matchAll(/(?:"([^"]+)"|([\w$]+)): 0;/g)].map((m) => m[1] ?? m[2]);
for (const kind of kinds) console.log(kind);
