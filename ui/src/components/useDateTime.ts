// useDateTime.ts — unix seconds as the date and time the user reads, in the
// medium date and short time style of the current UI language.
import { useMemo } from "react";
import { useTranslation } from "react-i18next";

export function useDateTime(): (seconds: number) => string {
  const { i18n } = useTranslation();
  const language = i18n.language;
  return useMemo(() => {
    // One formatter per language: building one is far dearer than using it.
    const format = new Intl.DateTimeFormat(language, { dateStyle: "medium", timeStyle: "short" });
    return (seconds: number) => format.format(new Date(seconds * 1000));
  }, [language]);
}
