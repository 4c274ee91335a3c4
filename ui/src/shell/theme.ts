// theme.ts — the colour theme on the document: the user's choice, or the
// system's light or dark preference for "system", followed while it changes.
import { useEffect } from "react";
import type { Settings } from "../api";

export type ThemeSetting = Settings["theme"];

const DARK_QUERY = "(prefers-color-scheme: dark)";

export function resolveTheme(setting: ThemeSetting, systemPrefersDark: boolean): "dark" | "light" {
  if (setting === "system") return systemPrefersDark ? "dark" : "light";
  return setting;
}

// Sets data-theme on the root element, again on every change of the system's
// preference while the setting is "system".
export function useTheme(setting: ThemeSetting): void {
  useEffect(() => {
    const root = document.documentElement;
    // A page without media queries (no such thing in the window) counts as light.
    const query = typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null;
    const apply = () => root.setAttribute("data-theme", resolveTheme(setting, query?.matches ?? false));
    apply();
    if (setting !== "system" || !query) return;
    query.addEventListener("change", apply);
    return () => query.removeEventListener("change", apply);
  }, [setting]);
}
