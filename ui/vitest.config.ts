import react from "@vitejs/plugin-react";
import { defineConfig } from "vitest/config";

// The page's tests run in jsdom; the build's own configuration is vite.config.ts.
export default defineConfig({
  plugins: [react()],
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    // Tests wait for conditions (testing/backend.ts until()); on a loaded
    // machine a test may take longer than the default 5 s to see them.
    testTimeout: 60_000,
  },
});
