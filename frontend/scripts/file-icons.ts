// The file-type icons: the icon package's own manifest names an icon for
// each file name and extension; this plugin serves each icon those tables
// name (and the fallbacks) at /file-icons/<name>.svg, in the build and in
// the dev server.
import { existsSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, resolve } from "node:path";
import type { Plugin } from "vite";

const MANIFEST = createRequire(import.meta.url).resolve("material-icon-theme/dist/material-icons.json");

type Manifest = {
  iconDefinitions: Record<string, { iconPath: string }>;
  fileExtensions: Record<string, string>;
  fileNames: Record<string, string>;
};

/** Icons the front end may ask for, by name, and where each SVG lies. */
export const icon_files = (): Map<string, string> => {
  const manifest = JSON.parse(readFileSync(MANIFEST, "utf8")) as Manifest;
  const names = new Set([...Object.values(manifest.fileExtensions), ...Object.values(manifest.fileNames), "file", "folder"]);
  const files = new Map<string, string>();
  for (const name of names) {
    const definition = manifest.iconDefinitions[name];
    if (definition) files.set(name, resolve(dirname(MANIFEST), definition.iconPath));
  }
  return files;
};

export const file_icons = (): Plugin => {
  const files = icon_files();
  return {
    name: "tolk-file-icons",
    generateBundle() {
      for (const [name, file] of files) this.emitFile({ type: "asset", fileName: `file-icons/${name}.svg`, source: readFileSync(file) });
    },
    configureServer(server) {
      server.middlewares.use("/file-icons/", (request, response, next) => {
        const name = decodeURIComponent((request.url ?? "").replace(/^\//, "").replace(/[?#].*$/, "").replace(/\.svg$/, ""));
        const file = files.get(name);
        if (!file || !existsSync(file)) return next();
        response.setHeader("Content-Type", "image/svg+xml");
        response.end(readFileSync(file));
      });
    },
  };
};
