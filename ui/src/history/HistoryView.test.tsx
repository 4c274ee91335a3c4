import { act, type ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { HistoryEntry, Settings } from "../api";
import { useDictation, DictationProvider } from "../dictation/DictationProvider";
import type { UnsentRecording } from "../errors";
import { i18n, initI18n } from "../i18n";
import { TestApp, testSettings } from "../testing/app";
import { deferred, type Deferred } from "../testing/backend";
import { fakeApi, flush, type FakeApi } from "../testing/fakeApi";
import { render } from "../testing/render";
import { HistoryView } from "./HistoryView";

let fake: FakeApi;
let view: ReturnType<typeof render> | undefined;
let dictation: ReturnType<typeof useDictation>;

const LOCKED = {
  kind: "history",
  code: "locked",
  message: "the history key is missing from the keychain",
};
const LOCKED_TEXT =
  "The key in your keyring does not open the history. If another keyring or KeePassXC database holds Kelmor's keys, open it and try again. Only if the history is lost for good, clear it to start a new one.";
const EMPTY_TEXT = "Nothing here yet. When you clear the text field, the text is kept here.";

const entry = (id: number, text = `entry number ${id}`): HistoryEntry => ({ id, text, createdAt: 1_800_000_000 + id });
const kept = (id: string, seconds = 4): UnsentRecording => ({ id, createdAt: 1_800_000_000, seconds });

function Probe({ children }: { children: ReactNode }) {
  dictation = useDictation();
  return children;
}

// The History view under the dictation controller; the mount's answers have
// landed when it returns.
async function mount({
  history = [] as HistoryEntry[] | (() => HistoryEntry[]),
  unsent = [] as UnsentRecording[],
  settings = testSettings() as Settings,
  takeFocus = false,
  onRestore = () => {},
} = {}) {
  fake.script("unsentList", () => unsent);
  fake.script("historyList", typeof history === "function" ? history : () => history);
  // The controller lives longer than the view: its kept list is there when the view is shown.
  const page = (shown: boolean) => (
    <TestApp settings={settings}>
      <DictationProvider onShortcut={() => {}} onTranscribed={onTranscribed}>
        <Probe>{shown && <HistoryView onRestore={onRestore} takeFocus={takeFocus} />}</Probe>
      </DictationProvider>
    </TestApp>
  );
  view = render(page(false));
  await flush();
  view.rerender(page(true));
  await flush();
}
const onTranscribed = vi.fn();

const $ = <E extends Element = HTMLElement>(selector: string) => document.querySelector<E>(selector);
const buttons = (name: string) => [...document.querySelectorAll<HTMLButtonElement>("button")].filter((b) => b.textContent === name);
const button = (name: string) => buttons(name)[0];
const heading = (name: string) => [...document.querySelectorAll("h2")].find((h) => h.textContent === name);
const alertText = () => $('[role="alert"]')?.textContent ?? null;
const texts = () => [...document.querySelectorAll("p.line-clamp-3")].map((p) => p.textContent);
const unsentRows = () => [...(heading("Not sent")?.parentElement?.querySelectorAll("div > div") ?? [])];
// The buttons of the history entry with that text.
const entryButtons = (text: string) =>
  [...document.querySelectorAll("p.line-clamp-3")].find((p) => p.textContent === text)!.parentElement!.querySelectorAll("button");
async function press(element: HTMLElement | undefined, focus = false) {
  if (!element) throw new Error("no such control");
  if (focus) act(() => element.focus());
  act(() => element.click());
  await flush();
}

beforeAll(async () => {
  await initI18n("en");
});

beforeEach(() => {
  fake = fakeApi();
  fake.script("historyDelete", () => null);
  fake.script("historyClear", () => null);
  fake.script("unsentDelete", () => null);
  onTranscribed.mockReset();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
});

describe("the kept recordings", () => {
  it("are not drawn while there are none", async () => {
    await mount({ history: [entry(1)] });
    expect(heading("Not sent")).toBeUndefined();
  });

  it.each([
    [2.6, "3 s"],
    [0.4, "0 s"],
    [59.5, "60 s"],
  ])("a recording of %s s shows %j after its date, in the backend's order", async (seconds, shown) => {
    await mount({ unsent: [kept("b", seconds), { id: "a", createdAt: 1_900_000_000, seconds: 1 }] });
    expect(heading("Not sent")).toBeDefined();
    const rows = unsentRows().map((r) => r.textContent);
    const when = new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" });
    expect(rows[0]).toBe(`${when.format(new Date(1_800_000_000_000))} ${shown}SendDelete`);
    expect(rows[1]).toContain(when.format(new Date(1_900_000_000_000)));
  });

  it("arming a second row's delete disarms the first; the second press deletes and reloads the list", async () => {
    await mount({ unsent: [kept("a"), kept("b")] });
    const deleteOf = (row: number) => unsentRows()[row]!.querySelectorAll("button")[1];
    await press(deleteOf(0));
    expect(buttons("Really delete")).toHaveLength(1);
    await press(deleteOf(1));
    const armed = buttons("Really delete");
    expect(armed).toHaveLength(1);
    expect(unsentRows()[1]!.contains(armed[0]!)).toBe(true);
    expect(fake.callsOf("unsentDelete")).toEqual([]);

    fake.script("unsentList", () => [kept("a")]);
    await press(armed[0]);
    expect(fake.callsOf("unsentDelete")).toEqual([["b"]]);
    expect(unsentRows()).toHaveLength(1);
    expect(buttons("Really delete")).toHaveLength(0);
  });

  it("Send does nothing while a dictation records, and sends the kept recording once idle", async () => {
    await mount({ unsent: [kept("k")] });
    fake.emit("dictation://toggle");
    await fake.resolve("startRecording", null);
    expect(dictation.phase).toBe("recording");
    expect(button("Send")!.getAttribute("aria-disabled")).toBe("true");
    await press(button("Send"));
    expect(fake.callsOf("sendDictation")).toEqual([]);

    fake.emit("dictation://toggle");
    await fake.resolve("stopRecording", { id: 3, seconds: 1 });
    await fake.resolve("sendDictation", { kind: "transcribed", text: "first" });
    expect(button("Send")!.hasAttribute("aria-disabled")).toBe(false);
    fake.script("unsentList", () => []);
    await press(button("Send"));
    expect(fake.callsOf("sendDictation")).toEqual([[{ kind: "pending", id: 3 }], [{ kind: "unsent", id: "k" }]]);
    await fake.resolve("sendDictation", { kind: "transcribed", text: "kept words" });
    expect(dictation.text).toBe("first kept words");
    expect(onTranscribed).toHaveBeenCalledTimes(2);
    expect(heading("Not sent")).toBeUndefined();
  });

  it.each([
    [
      "Send",
      "sendDictation",
      { kind: "dictation", code: "missingKey", group: "mistral", message: "no API key is stored for mistral", kept: kept("b") },
      "Add a key for Mistral in Settings, under Keys, first.",
    ],
    ["Delete", "unsentDelete", { kind: "unsent", code: "storage", message: "m", detail: "disk full" }, "Kelmor could not read or write its data. Check that your home folder has free space and can be written to, then try again.Details: disk full"],
  ] as const)("a failed %s shows its error beside that recording until the next try", async (name, command, error, text) => {
    await mount({ unsent: [kept("a"), kept("b")] });
    const row = (id: number) => unsentRows()[id]!;
    const buttonOf = (id: number) => [...row(id).querySelectorAll("button")].find((b) => b.textContent === name)!;
    fake.script(command, () => {
      throw error;
    });
    await press(buttonOf(1));
    if (name === "Delete") await press(row(1).querySelectorAll("button")[1] as HTMLElement);
    const shown = row(1).querySelector('[role="alert"]')?.textContent;
    expect(shown).toBe(text);
    expect(shown).not.toContain("The recording is waiting");
    expect(row(0).querySelector('[role="alert"]')).toBeNull();

    fake.script(command, () => (command === "sendDictation" ? { kind: "transcribed", text: "words" } : null));
    await press(buttonOf(1));
    if (name === "Delete") await press(row(1).querySelectorAll("button")[1] as HTMLElement);
    expect(document.querySelector('[role="alert"]')).toBeNull();
  });

  it("deleting the last one while it has the focus moves the focus to the History heading", async () => {
    await mount({ unsent: [kept("a")], history: [entry(1)] });
    await press(button("Delete"), true);
    fake.script("unsentList", () => []);
    await press(button("Really delete"), true);
    expect(heading("Not sent")).toBeUndefined();
    expect(document.activeElement).toBe(heading("History"));
  });
});

describe("the history", () => {
  it("lists the entries as they come, with the note when keeping is off", async () => {
    const settings = { ...testSettings(), historyEnabled: false };
    await mount({ settings, history: [entry(2, "line one\nline two"), entry(1)] });
    expect(view!.container.textContent).toContain("Keeping the history is switched off. Entries kept earlier stay here.");
    expect(texts()).toEqual(["line one\nline two", "entry number 1"]);
    expect(button("Clear history")).toBeDefined();
    expect(view!.container.textContent).not.toContain(EMPTY_TEXT);
  });

  it("an empty history says so and has no clear row", async () => {
    await mount();
    expect(view!.container.textContent).toContain(EMPTY_TEXT);
    expect(view!.container.textContent).not.toContain("switched off");
    expect(button("Clear history")).toBeUndefined();
  });

  it('"Use" replaces the whole dictation text and forgets the caret, then calls onRestore', async () => {
    const onRestore = vi.fn();
    await mount({ history: [entry(1, "from the history")], onRestore });
    act(() => {
      dictation.setText("typed before");
      dictation.rememberSelection({ start: 2, end: 2 });
    });
    await press(button("Use"));
    expect(dictation.text).toBe("from the history");
    expect(dictation.selection.current).toBeNull();
    expect(onRestore).toHaveBeenCalledOnce();
  });

  it.each([
    ["the first", 3, () => entryButtons("entry number 2")[1]],
    ["the middle one", 2, () => entryButtons("entry number 1")[1]],
    // The clear row is the next group after the oldest entry.
    ["the oldest", 1, () => button("Clear history")],
  ])("deleting %s of several moves the focus to the next row's control of the same position", async (_, deleted, next) => {
    const ids = [3, 2, 1];
    await mount({ history: ids.map((id) => entry(id)) });
    fake.script("historyList", () => ids.filter((id) => id !== deleted).map((id) => entry(id)));
    await press(entryButtons(`entry number ${deleted}`)[1], true);
    expect(fake.callsOf("historyDelete")).toEqual([[deleted]]);
    expect(document.activeElement).toBe(next());
  });

  it("deleting the only entry hides the clear row and moves the focus to the History heading", async () => {
    await mount({ history: [entry(1)] });
    fake.script("historyList", () => []);
    await press(button("Delete"), true);
    expect(button("Clear history")).toBeUndefined();
    expect(document.activeElement).toBe(heading("History"));
  });

  it("a failed delete shows its error after the list was reloaded", async () => {
    await mount({ history: [entry(1)] });
    fake.script("historyDelete", () => {
      throw { kind: "history", code: "storage", message: "write failed", detail: "No space left on device" };
    });
    fake.script("historyList", () => [entry(1), entry(0)]);
    await press(button("Delete"));
    expect(texts()).toEqual(["entry number 1", "entry number 0"]);
    expect(alertText()).toBe("Kelmor could not read or write its data. Check that your home folder has free space and can be written to, then try again.Details: No space left on device");
  });

  it.each([
    ["locked", LOCKED, LOCKED_TEXT, true],
    ["storage", { kind: "history", code: "storage", message: "x", detail: "Permission denied" }, "Kelmor could not read or write its data. Check that your home folder has free space and can be written to, then try again.Details: Permission denied", true],
    ["another", { kind: "app", message: "the bridge is gone" }, "Something went wrong. Try again.Details: the bridge is gone", false],
  ])("a history that cannot be read for %s reasons shows the error, no entries, and the clear row only when clearing helps", async (_, failure, shown, clearable) => {
    await mount({
      history: () => {
        throw failure;
      },
    });
    expect(alertText()).toBe(shown);
    expect(texts()).toEqual([]);
    expect(view!.container.textContent).not.toContain(EMPTY_TEXT);
    expect(button("Clear history") !== undefined).toBe(clearable);
  });

  it('a locked history is cleared in two steps and then is empty without an error; the focus follows the buttons', async () => {
    await mount({
      history: () => {
        throw LOCKED;
      },
    });
    expect(alertText()).toBe(LOCKED_TEXT);

    await press(button("Clear history"), true);
    expect(document.activeElement).toBe(button("Cancel"));
    expect(button("Delete all entries")?.dataset.confirming).toBe("true");
    await press(button("Cancel"), true);
    expect(document.activeElement).toBe(button("Clear history"));
    expect(button("Delete all entries")).toBeUndefined();
    expect(fake.callsOf("historyClear")).toEqual([]);

    await press(button("Clear history"), true);
    fake.script("historyList", () => []);
    await press(button("Delete all entries"), true);
    expect(fake.callsOf("historyClear")).toHaveLength(1);
    expect(alertText()).toBeNull();
    expect(view!.container.textContent).toContain(EMPTY_TEXT);
    expect(button("Clear history")).toBeUndefined();
    expect(document.activeElement).toBe(heading("History"));
  });

  it.each([
    ["succeeds", () => [entry(1)], ["entry number 1"]],
    [
      "fails too",
      () => {
        throw { kind: "history", code: "storage", message: "x", detail: "Permission denied" };
      },
      [],
    ],
  ])("a failed clear shows its own error when the reload after it %s", async (_, reload, listed) => {
    await mount({ history: [entry(1)] });
    fake.script("historyClear", () => {
      throw LOCKED;
    });
    fake.script("historyList", reload);
    await press(button("Clear history"));
    await press(button("Delete all entries"));
    expect(fake.callsOf("historyClear")).toHaveLength(1);
    expect(texts()).toEqual(listed);
    expect(alertText()).toBe(LOCKED_TEXT);
    expect(button("Clear history")).toBeDefined();
  });

  it("an answer older than the latest load is dropped", async () => {
    const answers: Deferred<HistoryEntry[]>[] = [];
    await mount({ history: [entry(2), entry(1)] });
    fake.script("historyList", () => {
      const answer = deferred<HistoryEntry[]>();
      answers.push(answer);
      return answer.promise as unknown as HistoryEntry[];
    });
    await press(entryButtons("entry number 2")[1]);
    await press(entryButtons("entry number 1")[1]);
    expect(answers).toHaveLength(2);
    // The second reload answers first; the first one's answer is stale.
    await act(async () => answers[1]!.resolve([]));
    await act(async () => answers[0]!.resolve([entry(1)]));
    expect(texts()).toEqual([]);
    expect(view!.container.textContent).toContain(EMPTY_TEXT);
  });
});

describe("focus and language", () => {
  it.each([
    ["kept recordings", [kept("a")], "Not sent"],
    ["no kept recordings", [], "History"],
  ])("shown with takeFocus and %s, the first list's heading takes the focus", async (_, unsent, name) => {
    await mount({ unsent, history: [entry(1)], takeFocus: true });
    expect(document.activeElement).toBe(heading(name));
  });

  it("without takeFocus the focus stays where it is", async () => {
    await mount({ history: [entry(1)] });
    expect(document.activeElement).toBe(document.body);
  });

  it("dates follow a change of the UI language", async () => {
    await mount({ history: [entry(0)] });
    const dateOf = () => document.querySelector("p.line-clamp-3")!.parentElement!.querySelector("span")!.textContent;
    const at = new Date(1_800_000_000_000);
    expect(dateOf()).toBe(new Intl.DateTimeFormat("en", { dateStyle: "medium", timeStyle: "short" }).format(at));
    await act(async () => {
      await i18n.changeLanguage("de");
    });
    try {
      expect(dateOf()).toBe(new Intl.DateTimeFormat("de", { dateStyle: "medium", timeStyle: "short" }).format(at));
    } finally {
      await act(async () => {
        await i18n.changeLanguage("en");
      });
    }
  });
});
