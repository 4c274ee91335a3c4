import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The page's tests run in jsdom; the build's own configuration is vite.config.ts.
export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
