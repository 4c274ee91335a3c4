// language.ts — the UI language applied: the setting or the system's
// languages, on the document, in the texts and reported to the backend for
// the tray menu.
import { useEffect } from "react";
import { api } from "../api";
import { toCommandError } from "../errors";
import i18n, { resolveUiLanguage, type UiLanguage } from "../i18n";

// A change of the system's languages while the page runs is taken only at
// the next change of the setting.
export function useUiLanguage(setting: UiLanguage | null): void {
  useEffect(() => {
    const language = resolveUiLanguage(setting, navigator.languages);
    document.documentElement.lang = language;
    void i18n.changeLanguage(language);
    api.uiLanguageApplied(language).catch((e: unknown) => {
      console.error(`kelmor: the tray menu keeps its old language: ${toCommandError(e).message}`);
    });
  }, [setting]);
}
