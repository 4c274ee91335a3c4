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

// The dictation field's placeholder names the shortcut only where it works.
export function dictationPlaceholder(t: TFunction, info: ShortcutFacts): string {
  const shortcut = info.shortcutLabel;
  if (!shortcutPossible(info) || !info.shortcutRegistered) return t("dictation.placeholderNoShortcut");
  if (info.shortcutReach === "x11Apps") return t("dictation.placeholderX11", { shortcut });
  return t("dictation.placeholder", { shortcut });
}

// A control's tooltip: its name, with the shortcut only where it works.
export function withDictationShortcut(t: TFunction, info: ShortcutFacts, name: string): string {
  const shortcut = info.shortcutLabel;
  if (!shortcutPossible(info) || !info.shortcutRegistered) return name;
  if (info.shortcutReach === "x11Apps") return t("nav.withShortcutX11", { name, shortcut });
  return t("nav.withShortcut", { name, shortcut });
}
