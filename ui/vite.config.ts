import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// One document, one script, one style sheet: the program embeds exactly these.
export default defineConfig({
  plugins: [react(), tailwindcss()],
  base: "/",
  server: { port: 1420, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
});
