import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { file_icons } from "./scripts/file-icons";

// Served from tolk://app/ by the shell, which packs dist/ into the
// executable: absolute paths and stable file names keep the asset table
// deterministic between builds.
export default defineConfig({
  base: "/",
  plugins: [react(), file_icons()],
  // workers import the highlighter's chunks, which only module workers can
  worker: {
    format: "es",
    // named apart: a worker chunk of the same name overwrote the page's own
    rolldownOptions: { output: { entryFileNames: "assets/[name].js", chunkFileNames: "assets/worker-[name].js", assetFileNames: "assets/worker-[name][extname]" } },
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    sourcemap: false,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name].js",
        chunkFileNames: "assets/[name].js",
        assetFileNames: "assets/[name][extname]",
        // libraries in chunks of their own, so the app's own chunk stays small
        codeSplitting: {
          groups: [
            { name: "react", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/ },
            { name: "markdown", test: /node_modules[\\/](react-markdown|remark-[^\\/]+|rehype-[^\\/]+|unified|micromark[^\\/]*|mdast-[^\\/]+|hast-[^\\/]+|unist-[^\\/]+|vfile[^\\/]*|property-information|space-separated-tokens|comma-separated-tokens|decode-named-character-reference|character-entities[^\\/]*|html-url-attributes|style-to-[^\\/]+|inline-style-parser|trim-lines|devlop|bail|is-plain-obj|trough|zwitch|ccount|markdown-table|longest-streak|escape-string-regexp|estree-util-[^\\/]+)[\\/]/ },
            { name: "radix", test: /node_modules[\\/](radix-ui|@radix-ui[\\/][^\\/]+|@floating-ui[\\/][^\\/]+|aria-hidden|react-remove-scroll[^\\/]*|react-style-singleton|use-callback-ref|use-sidecar|get-nonce|tslib)[\\/]/ },
            { name: "icons", test: /node_modules[\\/](lucide-react|material-icon-theme)[\\/]/ },
          ],
        },
      },
    },
  },
});
