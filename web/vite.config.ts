import { defineConfig } from "vite";
import { fileURLToPath } from "node:url";

// The build lands in portal-build/ at the top of the source tree, which the program
// embeds. Names are fixed (no content hashes) so the embedded tree stays small and the
// build's outputs are known before it runs.
const outDir = fileURLToPath(new URL("../portal-build", import.meta.url));

export default defineConfig({
  base: "/",
  publicDir: "public",
  oxc: { jsx: { runtime: "automatic", importSource: "preact" } },
  build: {
    outDir,
    emptyOutDir: true,
    target: "es2022",
    modulePreload: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "static/app.js",
        chunkFileNames: "static/[name].js",
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith(".css")) ? "static/style.css" : "static/[name][extname]",
      },
    },
  },
  test: {
    environment: "node",
    include: ["test/**/*.test.ts"],
  },
});
