// No module of the page imports itself through others: a circle makes load
// order decide what a module sees at start-up, and ties the parts of the
// front end together so none can be read, tested or split apart alone.
// Type imports count too: they tie the code the same way, only not the
// bundle. Lazy imports count, as a chunk that imports its loader back is
// no chunk apart.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const SKIPPED = new Set(["node_modules", "tests", "dist"]);

const sources = (dir: string): string[] =>
  readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (SKIPPED.has(name) || name.startsWith(".")) return [];
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !name.endsWith(".d.ts") ? [path] : [];
  });

// import/export … from "x", import "x", import("x"); comment lines dropped
const SPECIFIER = /(?:^[ \t]*(?:import|export)\b[^;"'`]*?\bfrom\s*|^[ \t]*import\s*|\bimport\s*\(\s*)["']([^"']+)["']/gm;

const target = (from: string, specifier: string, known: ReadonlySet<string>): string | null => {
  if (!specifier.startsWith(".")) return null;
  const base = resolve(dirname(from), specifier.split("?")[0]);
  return [base, `${base}.ts`, `${base}.tsx`, join(base, "index.ts"), join(base, "index.tsx")].find((p) => known.has(p)) ?? null;
};

const import_graph = (files: readonly string[]) => {
  const known = new Set(files);
  return new Map(
    files.map((file) => {
      const text = readFileSync(file, "utf8").replace(/^[ \t]*(\/\/|\*|\/\*).*$/gm, "");
      const edges = [...text.matchAll(SPECIFIER)].map((m) => target(file, m[1], known)).filter((t): t is string => t !== null);
      return [file, [...new Set(edges)]];
    }),
  );
};

/** One circle through each group of files that reach each other, as paths from ROOT. */
const circles = (graph: ReadonlyMap<string, readonly string[]>): string[] => {
  const found = new Map<string, string>();
  const state = new Map<string, "open" | "done">();
  const stack: string[] = [];
  const visit = (file: string) => {
    state.set(file, "open");
    stack.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") {
        const ring = [...stack.slice(stack.indexOf(next)), next].map((f) => relative(ROOT, f));
        const key = [...new Set(ring)].sort().join(" ");
        if (!found.has(key)) found.set(key, ring.join(" → "));
      } else if (!state.has(next)) visit(next);
    }
    stack.pop();
    state.set(file, "done");
  };
  for (const file of graph.keys()) if (!state.has(file)) visit(file);
  return [...found.values()];
};

describe("the front end's imports", () => {
  it("read the import lines the walker relies on", () => {
    const graph = import_graph(sources(ROOT));
    const edges = (file: string) => (graph.get(join(ROOT, file)) ?? []).map((f) => relative(ROOT, f));
    // a multi-line named import, a type import, a lazy import
    expect(edges("core/session/sending.ts")).toContain("core/session/state.ts");
    expect(edges("files/line-html.ts")).toContain("chat/highlight.ts");
    expect(edges("chat/highlight.ts")).toContain("chat/shiki.ts");
    expect(graph.size).toBeGreaterThan(100);
  });

  it("form no circle", () => {
    expect(circles(import_graph(sources(ROOT)))).toEqual([]);
  });
});
