import { defineConfig } from "vite";
import { fileURLToPath } from "node:url";

// The sidebar's first drawing: one classic script beside the page's modules
// in dist/, run by the page while they load (shell/first-draw.ts).
export default defineConfig({
  publicDir: false,
  build: {
    outDir: "dist",
    emptyOutDir: false,
    target: "es2022",
    lib: {
      entry: fileURLToPath(new URL("./shell/first-draw.ts", import.meta.url)),
      formats: ["iife"],
      name: "tolk_first_draw",
      fileName: () => "first-draw.js",
    },
  },
});
