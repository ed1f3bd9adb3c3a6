// What every page benchmark needs first: dist/ and the fake back end built
// (when missing), and dist/ served from 127.0.0.1 on a free port.
import { spawnSync } from "node:child_process";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

export const root = fileURLToPath(new URL("..", import.meta.url));
export const dist = join(root, "dist");
const DIST = dist;
export const fake_js = join(root, "tests/.build/fake-backend.js");

const run = (args) => {
  const r = spawnSync("npx", args, { cwd: root, stdio: "inherit" });
  if (r.status !== 0) process.exit(1);
};

export const build_if_missing = () => {
  if (!existsSync(join(dist, "index.html"))) run(["vite", "build", "--logLevel", "warn"]);
  if (!existsSync(fake_js)) run(["vite", "build", "--logLevel", "warn", "--config", "tests/fake-backend/vite.config.ts"]);
};

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".svg": "image/svg+xml", ".wasm": "application/wasm" };

/** Serves dist/ or another build (any path without an extension is the page); answers the server and its origin. */
export const serve_dist = async (dist = DIST) => {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    const file = extname(path) ? join(dist, path) : join(dist, "index.html");
    try {
      const body = readFileSync(file.startsWith(dist) ? file : join(dist, "index.html"));
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
};
