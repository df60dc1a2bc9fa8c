import { defineConfig } from "vite";

// The page is served from memory over the "velk" scheme under a strict policy: absolute asset paths, no
// inline script, nothing fetched from outside. The output folder is given by the native build.
export default defineConfig({
  base: "/",
  publicDir: false,
  build: {
    target: "safari16",
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
});
