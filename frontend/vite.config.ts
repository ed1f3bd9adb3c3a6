import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { file_icons } from "./scripts/file-icons";
import type { Plugin } from "vite";

// The sidebar's first drawing (first-draw.vite.config.ts builds it) runs as
// the parser reaches it, right after the root it draws into, and loads the
// page's modules once its frame is drawn: parsed meanwhile, they held that
// frame back. It is handed the entry and the modules to preload.
const TEXT_FACE = "/assets/geist-latin-wght-normal.woff2";
const first_draw = (): Plugin => ({
  name: "tolk-first-draw",
  apply: "build",
  transformIndexHtml: {
    order: "post",
    handler: (html, ctx) => {
      const entry = /\s*<script type="module" crossorigin src="([^"]+)"><\/script>/.exec(html);
      if (!entry) throw new Error("index.html has no entry module");
      const preloads = [...html.matchAll(/\s*<link rel="modulepreload" crossorigin href="([^"]+)">/g)];
      let out = html.replace(entry[0], "");
      for (const p of preloads) out = out.replace(p[0], "");
      const tag = `<script src="/first-draw.js" data-entry="${entry[1]}" data-preload="${preloads.map((p) => p[1]).join(" ")}"></script>`;
      out = out.replace('<div id="root"></div>', `<div id="root"></div>\n    ${tag}`);
      // the text face, loaded by the time the drawing lays out: asked for by
      // that layout, its load held the drawing's text back a frame
      if (!ctx.bundle?.[TEXT_FACE.slice(1)]) throw new Error(`the build has no ${TEXT_FACE}`);
      return out.replace("</head>", `  <link rel="preload" as="font" type="font/woff2" crossorigin href="${TEXT_FACE}">\n  </head>`);
    },
  },
});

// Served from tolk://app/ by the shell, which packs dist/ into the
// executable: absolute paths and stable file names keep the asset table
// deterministic between builds.
export default defineConfig({
  base: "/",
  plugins: [react(), file_icons(), first_draw()],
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
