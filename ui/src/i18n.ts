// i18n.ts — the page's one i18next instance with the German, English and
// Spanish tables, and the choice of the UI language from the setting or the
// system's languages. Applying the language to the document and reporting it
// to the backend is the page shell's.
import { createInstance, type i18n as I18n, type InitOptions, type Resource, type ResourceKey } from "i18next";
import { initReactI18next } from "react-i18next";
import de from "./texts/de";
import en from "./texts/en";
import es from "./texts/es";

export const UI_LANGUAGES = ["de", "en", "es"] as const;
export type UiLanguage = (typeof UI_LANGUAGES)[number];

export const UI_LANGUAGE_NAMES: Record<UiLanguage, string> = {
  de: "Deutsch",
  en: "English",
  es: "Español",
};

export function isUiLanguage(value: unknown): value is UiLanguage {
  return typeof value === "string" && (UI_LANGUAGES as readonly string[]).includes(value);
}

export const TABLES = { de, en, es } as const;

export const i18n: I18n = createInstance();
export default i18n;

// The options of the page's instance over the given tables.
export function i18nOptions(tables: Partial<Record<UiLanguage, object>>, language: UiLanguage): InitOptions {
  const resources: Resource = {};
  for (const [lng, table] of Object.entries(tables)) resources[lng] = { translation: table as ResourceKey };
  return {
    resources,
    lng: language,
    fallbackLng: "en",
    // React escapes what it renders; the texts are never inserted as HTML.
    interpolation: { escapeValue: false },
  };
}

// Initialises the page's instance once, before the first render; a second
// call only switches the language.
export async function initI18n(language: UiLanguage): Promise<I18n> {
  if (i18n.isInitialized) {
    await i18n.changeLanguage(language);
  } else {
    await i18n.use(initReactI18next).init(i18nOptions(TABLES, language));
  }
  return i18n;
}

// The setting's language, else the first of the browser's languages whose
// base (before the first "-", in lower case) has a table, else English.
export function resolveUiLanguage(setting: unknown, browserLanguages: readonly string[] | undefined): UiLanguage {
  if (isUiLanguage(setting)) return setting;
  for (const tag of browserLanguages ?? []) {
    if (typeof tag !== "string") continue;
    const base = tag.split("-", 1)[0].toLowerCase();
    if (base !== "" && isUiLanguage(base)) return base;
  }
  return "en";
}
