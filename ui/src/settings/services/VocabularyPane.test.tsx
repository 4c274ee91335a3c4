import { act, useMemo, useState } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings, VocabTerm } from "../../api";
import { initI18n } from "../../i18n";
import { AppContext, type AppContextValue } from "../../shell/AppContext";
import { testAppInfo, testSettings } from "../../testing/app";
import { fakeApi } from "../../testing/fakeApi";
import { render } from "../../testing/render";
import { button, buttons, focus, leave, press, renderCard, typeInto } from "./testkit";
import { splitVariants, VocabularyPane } from "./VocabularyPane";

let view: { unmount: () => void } | undefined;

beforeAll(async () => {
  await initI18n("en");
});

beforeEach(() => {
  fakeApi();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
});

const term = (t: string, variants: string[] = [], fuzzy = true): VocabTerm => ({ term: t, variants, fuzzy });
const rows = () => [...document.querySelectorAll<HTMLLIElement>("li")];
const termInputs = () => [...document.querySelectorAll<HTMLInputElement>("input[placeholder='Term']")];
const variantInputs = () => [...document.querySelectorAll<HTMLInputElement>("input[placeholder^='e.g.']")];

async function renderTerms(vocabulary: VocabTerm[]) {
  const card = await renderCard(<VocabularyPane />, (s) => {
    s.dictation.vocabulary = vocabulary;
  });
  view = card;
  const stored = () => card.last()?.dictation?.vocabulary;
  return { ...card, stored };
}

describe("splitVariants", () => {
  it.each([
    ["Kel Mohr, Kelmar", ["Kel Mohr", "Kelmar"]],
    ["  Kel Mohr ,, Kelmar ,", ["Kel Mohr", "Kelmar"]],
    // A repeat, also in another case, is kept once, as first written.
    ["b, a, b", ["b", "a"]],
    ["Bora, bora, BORA, Bora Bora, bora bora", ["Bora", "Bora Bora"]],
    ["Stra\u00dfe, STRASSE, stra\u00dfe", ["Stra\u00dfe", "STRASSE"]],
    ["", []],
    [" , ,", []],
    ["one", ["one"]],
  ])("%j gives %j", (text, pieces) => {
    expect(splitVariants(text)).toEqual(pieces);
  });

  it("keeps the first fifty", () => {
    const typed = Array.from({ length: 60 }, (_, i) => `v${i}`);
    expect(splitVariants(typed.join(", "))).toEqual(typed.slice(0, 50));
  });
});

describe("the own terms card", () => {
  it("says when there are none and adds an empty term with fuzzy on, saved at once", async () => {
    const card = await renderTerms([]);
    expect(document.body.textContent).toContain("No terms yet.");
    press(button("Add term"));
    expect(card.stored()).toEqual([term("")]);
    expect(rows()).toHaveLength(1);
    expect(document.body.textContent).not.toContain("No terms yet.");
    expect(button("Also fix words that are one or two letters off").getAttribute("aria-checked")).toBe("true");
  });

  it("saves the term trimmed and the variants split when each field is left, not while typing", async () => {
    const card = await renderTerms([term("old", ["x"]), term("other")]);
    expect(variantInputs()[0].value).toBe("x");
    const [first] = termInputs();
    focus(first);
    typeInto(first, "  Kelmor  ");
    expect(card.patches).toHaveLength(0);
    leave(first);
    expect(card.stored()).toEqual([term("Kelmor", ["x"]), term("other")]);
    expect(first.value).toBe("Kelmor");

    const variants = variantInputs()[0];
    focus(variants);
    typeInto(variants, " Kel Mohr ,, Kelmar , kel mohr");
    expect(card.patches).toHaveLength(1);
    leave(variants);
    expect(card.stored()).toEqual([term("Kelmor", ["Kel Mohr", "Kelmar"]), term("other")]);
    expect(variants.value).toBe("Kel Mohr, Kelmar");

    // Leaving a field unchanged saves too.
    focus(termInputs()[1]);
    leave(termInputs()[1]);
    expect(card.patches).toHaveLength(3);
    expect(card.stored()).toEqual([term("Kelmor", ["Kel Mohr", "Kelmar"]), term("other")]);
  });

  it("stores the fuzzy switch at once and drops a removed entry", async () => {
    const card = await renderTerms([term("a"), term("b"), term("c")]);
    press(buttons("Also fix words that are one or two letters off")[1]);
    expect(card.stored()).toEqual([term("a"), term("b", [], false), term("c")]);
    press(buttons("Remove")[0]);
    expect(card.stored()).toEqual([term("b", [], false), term("c")]);
    // The rows show the entries now at their places.
    expect(termInputs().map((i) => i.value)).toEqual(["b", "c"]);
    expect(buttons("Also fix words that are one or two letters off").map((b) => b.getAttribute("aria-checked"))).toEqual([
      "false",
      "true",
    ]);
  });

  it.each([
    // rows, the row whose Remove is pressed, where the focus lands
    [3, 1, "the same button of the next row", (removes: HTMLButtonElement[]) => removes[1]],
    [3, 2, "the same button of the row before", (removes: HTMLButtonElement[]) => removes[1]],
    [1, 0, "the add button", () => button("Add term")],
  ] as const)("with %i rows, removing row %i with its focused button moves the focus to %s", async (count, index, _, target) => {
    await renderTerms(["a", "b", "c"].slice(0, count).map((t) => term(t)));
    const remove = buttons("Remove")[index];
    focus(remove);
    press(remove);
    expect(document.activeElement).toBe(target(buttons("Remove")));
  });

  it("keeps the focus where the user dropped it when a row goes", async () => {
    await renderTerms([term("a"), term("b"), term("c")]);
    const last = buttons("Remove")[2];
    focus(last);
    // A click on empty space: the focus goes to the page.
    act(() => last.blur());
    await act(() => new Promise((done) => setTimeout(done, 0)));
    act(() => last.click());
    expect(document.activeElement).toBe(document.body);
  });
});

// A store whose saves fail: the shown settings go back to the last
// confirmed ones once the save has failed.
function FailingStore({ initial, fail }: { initial: Settings; fail: { now: () => void } }) {
  const [settings, setSettings] = useState(initial);
  const value = useMemo<AppContextValue>(
    () => ({
      settings,
      appInfo: testAppInfo,
      updateSettings: async (patch) => {
        setSettings((s) => ({ ...s, ...patch }));
        fail.now = () => setSettings(initial);
      },
      setConsent: async () => {},
      setShortcut: async () => {},
      settingsError: null,
      keyringWaits: null,
    }),
    [settings, initial, fail],
  );
  return (
    <AppContext.Provider value={value}>
      <VocabularyPane />
    </AppContext.Provider>
  );
}

it("shows the restored entry when the store undoes a failed save", async () => {
  const initial = testSettings();
  initial.dictation.vocabulary = [term("Kelmor", ["Kel Mohr"])];
  const fail = { now: () => {} };
  view = render(<FailingStore initial={initial} fail={fail} />);
  const [input] = termInputs();
  focus(input);
  typeInto(input, "Changed");
  leave(input);
  focus(variantInputs()[0]);
  typeInto(variantInputs()[0], "half typed");
  expect(input.value).toBe("Changed");
  act(() => fail.now());
  expect(input.value).toBe("Kelmor");
  expect(variantInputs()[0].value).toBe("Kel Mohr");
});
