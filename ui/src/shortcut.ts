// shortcut.ts — what the page says about the dictation shortcut, true for the
// session it runs in: heard from every app, only from X11 apps under Wayland,
// or not at all where the session gives apps no global shortcut.
import type { TFunction } from "i18next";
import type { AppInfo } from "./api";

type ShortcutFacts = Pick<AppInfo, "shortcutLabel" | "shortcutRegistered" | "shortcutReach">;

// Whether a shortcut can be registered in this session at all.
export const shortcutPossible = (info: ShortcutFacts) => info.shortcutReach !== "none";

// The Settings view's hint under the shortcut, and whether it tells of a failure.
export function shortcutHint(t: TFunction, info: ShortcutFacts): { text: string; isError: boolean } {
  const shortcut = info.shortcutLabel;
  if (!shortcutPossible(info)) return { text: t("settings.shortcutUnsupported"), isError: false };
  if (!info.shortcutRegistered) return { text: t("settings.shortcutTaken", { shortcut }), isError: true };
  if (info.shortcutReach === "x11Apps") return { text: t("settings.shortcutX11Only", { shortcut }), isError: false };
  return { text: t("settings.shortcutActive", { shortcut }), isError: false };
}

// Where the shortcut works now: nowhere, in X11 apps only, or in every app.
function workingReach(info: ShortcutFacts): "none" | "x11Apps" | "everywhere" {
  if (!shortcutPossible(info) || !info.shortcutRegistered) return "none";
  return info.shortcutReach === "x11Apps" ? "x11Apps" : "everywhere";
}

// The dictation field's placeholder names the shortcut only where it works.
export function dictationPlaceholder(t: TFunction, info: ShortcutFacts): string {
  const shortcut = info.shortcutLabel;
  const reach = workingReach(info);
  if (reach === "none") return t("dictation.placeholderNoShortcut");
  return t(reach === "x11Apps" ? "dictation.placeholderX11" : "dictation.placeholder", { shortcut });
}

// A control's tooltip: its name, with the shortcut only where it works.
export function withDictationShortcut(t: TFunction, info: ShortcutFacts, name: string): string {
  const shortcut = info.shortcutLabel;
  const reach = workingReach(info);
  if (reach === "none") return name;
  return t(reach === "x11Apps" ? "nav.withShortcutX11" : "nav.withShortcut", { name, shortcut });
}
