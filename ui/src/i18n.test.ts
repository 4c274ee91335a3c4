import { createInstance } from "i18next";
import { describe, expect, it } from "vitest";
import { i18nOptions, isUiLanguage, resolveUiLanguage, TABLES, UI_LANGUAGES, type UiLanguage } from "./i18n";
import en from "./texts/en";

type Tree = { [key: string]: string | Tree };

function leaves(tree: Tree, prefix = ""): [string, string][] {
  return Object.entries(tree).flatMap(([key, value]) =>
    typeof value === "string" ? [[prefix + key, value] as [string, string]] : leaves(value, `${prefix}${key}.`),
  );
}

const placeholders = (text: string) => [...text.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

async function instance(tables: Partial<Record<UiLanguage, object>>, language: UiLanguage) {
  const i18n = createInstance();
  await i18n.init(i18nOptions(tables, language));
  return i18n;
}

describe("text tables", () => {
  const english = leaves(en as Tree);

  it("has the fifteen groups with their number of texts", () => {
    const count = (group: string) => english.filter(([key]) => key.startsWith(`${group}.`)).length;
    const groups: [string, number][] = [
      ["nav", 7],
      ["titleBar", 4],
      ["dictation", 33],
      ["consent", 4],
      ["history", 13],
      ["providers", 5],
      ["llmProviders", 4],
      ["ttsProviders", 5],
      ["keyGroups", 5],
      ["keys", 26],
      ["ai", 28],
      ["ai.actions", 12],
      ["speech", 14],
      ["settings", 95],
      ["settings.panes", 6],
      ["settings.copyAfterModes", 3],
      ["settings.responseLanguages", 4],
      ["notices", 12],
      ["errors", 81],
      ["errors.codes", 76],
    ];
    expect(groups.map(([group]) => [group, count(group)])).toEqual(groups);
    expect(Object.keys(en)).toEqual(groups.map(([g]) => g).filter((g) => !g.includes(".")));
    expect(english).toHaveLength(336);
  });

  it.each(["de", "es"] as const)("%s has exactly the English keys, each with its placeholders", (language) => {
    const table = new Map(leaves(TABLES[language] as Tree));
    expect([...table.keys()]).toEqual(english.map(([key]) => key));
    for (const [key, text] of english) {
      expect.soft(placeholders(table.get(key) ?? ""), key).toEqual(placeholders(text));
    }
  });

  // The desktop's own word for the place the keys are kept, one per language.
  it.each([
    ["en", /keychain|credential store/i],
    ["de", /keychain|schlüsselkette|anmeldedaten/i],
    ["es", /keychain|anillo|almacén de credenciales/i],
  ] as const)("%s names the keyring with one word", (language, other) => {
    const elsewhere = leaves(TABLES[language] as Tree).filter(([, text]) => other.test(text));
    expect(elsewhere).toEqual([]);
  });

  it.each(UI_LANGUAGES)("%s has no empty text", (language) => {
    const empty = leaves(TABLES[language] as Tree).filter(([, text]) => text.trim() === "");
    expect(empty).toEqual([]);
  });

  it.each([
    ["de", 0, "0 Aufnahmen noch nicht gesendet"],
    ["de", 1, "1 Aufnahme noch nicht gesendet"],
    ["de", 2, "2 Aufnahmen noch nicht gesendet"],
    ["en", 0, "0 recordings not sent yet"],
    ["en", 1, "1 recording not sent yet"],
    ["en", 2, "2 recordings not sent yet"],
    ["es", 0, "0 grabaciones sin enviar todavía"],
    ["es", 1, "1 grabación sin enviar todavía"],
    ["es", 2, "2 grabaciones sin enviar todavía"],
  ] as const)("%s gives the plural form for %i", async (language, count, want) => {
    const i18n = await instance(TABLES, language);
    expect(i18n.t("dictation.unsentWaiting", { count })).toBe(want);
  });

  it("falls back to English for a key missing from the German table", async () => {
    const german = structuredClone(TABLES.de) as Tree;
    delete (german.nav as Tree).label;
    const i18n = await instance({ ...TABLES, de: german }, "de");
    expect(i18n.t("nav.label")).toBe("Sections");
    expect(i18n.t("nav.dictation")).toBe("Diktat");
  });

  it("inserts values as they are: the page never renders texts as HTML, React escapes them", async () => {
    const i18n = await instance(TABLES, "en");
    expect(i18n.t("errors.details", { message: `<b>"a" & 'b'</b>` })).toBe(`Details: <b>"a" & 'b'</b>`);
  });
});

describe("resolveUiLanguage", () => {
  it.each([
    ["the setting wins over the system", "es", ["de-DE"], "es"],
    ["the first system language with a table", null, ["fr-FR", "de-AT"], "de"],
    ["no table for any system language", null, ["pt-BR"], "en"],
    ["no system language at all", null, [], "en"],
    ["no language list", null, undefined, "en"],
    ["the base compared in lower case", null, ["ES-mx"], "es"],
    ["a bare base", null, ["de"], "de"],
    ["an empty base is skipped", null, ["", "-es", "es-ES"], "es"],
    ["a setting that is not a UI language", "fr", ["de-DE"], "de"],
    ["a setting in another case is no setting", "DE", [], "en"],
  ] as const)("%s", (_, setting, languages, want) => {
    expect(resolveUiLanguage(setting, languages)).toBe(want);
  });

  it("knows exactly the three UI languages", () => {
    expect(["de", "en", "es", "fr", "DE", "", null, 1].filter(isUiLanguage)).toEqual(["de", "en", "es"]);
  });
});
