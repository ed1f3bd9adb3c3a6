import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// Served from tolk://app/ by the shell, which packs dist/ into the
// executable: absolute paths and stable file names keep the asset table
// deterministic between builds.
export default defineConfig({
  base: "/",
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name].js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
      },
    },
  },
});
