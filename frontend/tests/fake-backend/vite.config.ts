import { defineConfig } from "vite";
import { fileURLToPath } from "node:url";

// One classic script the browser tests inject before the page's own.
export default defineConfig({
  build: {
    outDir: fileURLToPath(new URL("../.build", import.meta.url)),
    emptyOutDir: true,
    minify: false,
    lib: {
      entry: fileURLToPath(new URL("./install.ts", import.meta.url)),
      formats: ["iife"],
      name: "tolk_fake",
      fileName: () => "fake-backend.js",
    },
  },
});
