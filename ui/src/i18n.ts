import i18n from "i18next";
import { initReactI18next } from "react-i18next";

// The page's languages; the full text tables come with the views.
const resources = {
  en: { translation: { starting: "Kelmor is starting…" } },
  de: { translation: { starting: "Kelmor startet…" } },
  es: { translation: { starting: "Kelmor se está iniciando…" } },
} as const;

void i18n.use(initReactI18next).init({
  resources,
  lng: "en",
  fallbackLng: "en",
  interpolation: { escapeValue: false },
});

export default i18n;
