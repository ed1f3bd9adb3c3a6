// Bundle listing: builds dist/ and prints the scripts the page loads before
// its first frame (the entry and what it imports statically), their sizes
// and the biggest modules in each, then the chunks loaded later.
//   node bench/bundle.mjs [--modules N]
import { build } from "vite";
import { root } from "./serve-dist.mjs";

const arg = process.argv.indexOf("--modules");
const MODULES = arg > 0 ? Number(process.argv[arg + 1]) : 15;

let bundle = null;
await build({
  root,
  logLevel: "warn",
  plugins: [{ name: "listing", generateBundle: (_, b) => void (bundle = b) }],
});

const chunks = Object.values(bundle).filter((c) => c.type === "chunk");
const by_name = new Map(chunks.map((c) => [c.fileName, c]));
const entry = chunks.find((c) => c.isEntry);
// the entry's static imports, transitively: the browser fetches and runs them all before the first render
const first = new Set();
const walk = (c) => {
  if (!c || first.has(c.fileName)) return;
  first.add(c.fileName);
  for (const i of c.imports) walk(by_name.get(i));
};
walk(entry);
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;
const short = (id) => id.replace(/^.*node_modules[\\/]/, "~/").replace(root, "");
let total = 0;
for (const name of first) {
  const c = by_name.get(name);
  total += c.code.length;
  console.log(`${name}  ${kb(c.code.length)}`);
  const mods = Object.entries(c.modules).sort((a, b) => b[1].renderedLength - a[1].renderedLength);
  for (const [id, m] of mods.slice(0, MODULES)) console.log(`    ${kb(m.renderedLength).padStart(10)}  ${short(id)}`);
  if (mods.length > MODULES) console.log(`    … ${mods.length - MODULES} more modules`);
}
console.log(`first scripts: ${first.size} files, ${kb(total)} (entry ${kb(entry.code.length)})`);
const later = chunks.filter((c) => !first.has(c.fileName) && !c.fileName.includes("worker-"));
const own = later.filter((c) => Object.keys(c.modules).some((id) => !id.includes("node_modules")));
console.log(`loaded later: ${later.length} chunks; with the app's own modules:`);
for (const c of own.sort((a, b) => b.code.length - a.code.length)) console.log(`    ${kb(c.code.length).padStart(10)}  ${c.fileName}`);
