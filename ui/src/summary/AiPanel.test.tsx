import { act, useState } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Summary } from "../api";
import { useBusy } from "../busy";
import { DictationView } from "../dictation/DictationView";
import { initI18n } from "../i18n";
import { testSettings } from "../testing/app";
import { renderDictation } from "../testing/dictation";
import { fakeApi, flush, type FakeApi } from "../testing/fakeApi";

let fake: FakeApi;
let view: Awaited<ReturnType<typeof renderDictation>> | undefined;
let busy = false;

const button = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find(
    (b) => (b.getAttribute("aria-label") ?? b.textContent) === name,
  );
const section = (name: string) => document.querySelector<HTMLElement>(`section[aria-label="${name}"]`);
const field = () => document.querySelector<HTMLTextAreaElement>('[aria-label="Dictated text"]') as HTMLTextAreaElement;
const click = (name: string) => {
  const element = button(name);
  if (!element) throw new Error(`no button ${name}`);
  act(() => element.click());
};
function typeInto(element: HTMLInputElement | HTMLTextAreaElement, value: string) {
  act(() => {
    const proto = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

// One dictation that ends with the live transcript.
async function dictate(words: string) {
  click("Record");
  await fake.resolve("startRecording", null);
  click("Stop");
  fake.script("discardDictation", () => null);
  await fake.resolve("stopRecording", { id: 1, seconds: 1, liveText: words });
}

function BusyProbe() {
  busy = useBusy();
  return null;
}

// The dictation section and one other, as the shell switches them.
function Sections() {
  const [shown, setShown] = useState(true);
  return (
    <>
      <button type="button" onClick={() => setShown((s) => !s)}>
        Switch section
      </button>
      {shown && <DictationView onShowHistory={() => {}} />}
      <BusyProbe />
    </>
  );
}

beforeAll(async () => {
  await initI18n("en");
});

beforeEach(async () => {
  fake = fakeApi();
  fake.script("unsentList", () => []);
  fake.script("audioDevices", () => []);
  view = await renderDictation({ view: <Sections /> });
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
});

// The elements asked to scroll into sight, in order (jsdom lays nothing out).
function spyScrolling(): () => Element[] {
  const seen: Element[] = [];
  Object.defineProperty(Element.prototype, "scrollIntoView", {
    configurable: true,
    value(this: Element, options?: ScrollIntoViewOptions) {
      expect(options).toEqual({ block: "nearest" });
      seen.push(this);
    },
  });
  return () => seen;
}

afterEach(() => {
  delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
});

const summary = (text: string, points: string[] = [], todos: string[] = []): Summary => ({ summary: text, points, todos });

describe("the automatic summary", () => {
  it("asks once for a short transcript and shows nothing for a null answer", async () => {
    await dictate("one two three four five six seven eight nine ten");
    expect(fake.callsOf("aiSummary")).toEqual([["one two three four five six seven eight nine ten"]]);
    expect(busy).toBe(true);
    await fake.resolve("aiSummary", null);
    expect(busy).toBe(false);
    expect(section("Summary")).toBeNull();
  });

  it("drops the first summary when it arrives after the second transcript", async () => {
    await dictate("first words");
    await dictate("second words");
    expect(fake.callsOf("aiSummary")).toEqual([["first words"], ["second words"]]);
    await fake.resolve("aiSummary", summary("About the first"));
    expect(section("Summary")).toBeNull();
    await fake.resolve("aiSummary", summary("About the second"));
    expect(section("Summary")?.textContent).toContain("About the second");
  });

  it("drops the first summary when it arrives after the second one", async () => {
    const answers = new Map<string, (s: Summary) => void>();
    fake.script("aiSummary", (text) => new Promise<Summary>((resolve) => answers.set(text, resolve)) as unknown as Summary);
    await dictate("first words");
    await dictate("second words");
    await act(async () => answers.get("second words")?.(summary("About the second")));
    expect(section("Summary")?.textContent).toContain("About the second");
    await act(async () => answers.get("first words")?.(summary("About the first")));
    expect(section("Summary")?.textContent).toContain("About the second");
  });

  it("a closed summary stays closed across sections; the next transcript's shows", async () => {
    await dictate("words");
    await fake.resolve("aiSummary", summary("Short", ["a point", "a point"], ["call Ann"]));
    const shown = section("Summary");
    expect([...(shown?.querySelectorAll("li") ?? [])].map((li) => li.textContent)).toEqual([
      "a point",
      "a point",
      "call Ann",
    ]);
    expect(document.body.textContent).toContain("The summary is ready.");
    click("Close");
    expect(section("Summary")).toBeNull();
    expect(document.activeElement).toBe(field());
    click("Switch section");
    click("Switch section");
    await flush();
    expect(section("Summary")).toBeNull();
    await dictate("more words");
    await fake.resolve("aiSummary", summary("Newer"));
    expect(section("Summary")?.textContent).toContain("Newer");
  });

  it("brings a summary into sight when it arrives", async () => {
    const scrolled = spyScrolling();
    await dictate("words");
    expect(scrolled()).toEqual([]);
    await fake.resolve("aiSummary", summary("Short"));
    expect(scrolled()).toEqual([section("Summary")]);
  });

  it("a summary that arrives in another section shows on return", async () => {
    await dictate("words");
    click("Switch section");
    await fake.resolve("aiSummary", summary("Made meanwhile"));
    click("Switch section");
    await flush();
    expect(section("Summary")?.textContent).toContain("Made meanwhile");
  });

  it.each([
    ["without points and to-dos", summary("Just this."), "Just this."],
    ["with points only", summary("Gist.", ["one", "two"]), "Gist.\n\nKey points\n- one\n- two"],
    ["with both", summary("Gist.", ["one"], ["do it"]), "Gist.\n\nKey points\n- one\n\nTo-dos\n- do it"],
  ])("Insert of a summary %s inserts its lines", async (_, answer, inserted) => {
    await dictate("x");
    await fake.resolve("aiSummary", answer);
    typeInto(field(), "");
    click("Insert");
    expect(field().value).toBe(inserted);
    expect(section("Summary")).not.toBeNull();
  });
});

describe("the AI panel", () => {
  async function openWith(text: string) {
    typeInto(field(), text);
    click("AI actions");
    expect(section("AI actions")).not.toBeNull();
  }

  it("brings the working line, then the answer into sight, once each, without moving the focus", async () => {
    const scrolled = spyScrolling();
    await openWith("please tidy this");
    const focused = document.activeElement;
    click("Rewrite");
    // Below the actions too: it would sit under the panel's edge at the window's own size.
    expect(scrolled()).toHaveLength(1);
    expect(scrolled()[0]!.textContent).toBe("The AI is working…");
    await fake.resolve("aiRun", { kind: "done", text: "Tidy." });
    const answer = document.querySelector("[data-testid=ai-answer]");
    expect(scrolled()).toHaveLength(2);
    expect(scrolled()[1]!.contains(answer)).toBe(true);
    expect(document.activeElement).toBe(focused);
    // Taking the answer leaves the view where the user has it.
    click("Insert");
    expect(scrolled()).toHaveLength(2);
    // A failure below the actions comes into sight as well.
    click("Summarize");
    await fake.reject("aiRun", { kind: "ai", code: "network", message: "offline" });
    expect(scrolled()).toHaveLength(4);
    expect(scrolled()[3]!.textContent).toContain("The service could not be reached.");
  });

  it("runs an action on the whole text and replaces it with the answer", async () => {
    await openWith("please tidy this");
    expect(document.activeElement?.textContent).toBe("AI actions");
    click("More formal");
    expect(fake.callsOf("aiRun")).toEqual([[{ kind: "formal" }, "please tidy this"]]);
    expect(section("AI actions")?.textContent).toContain("The AI is working…");
    click("Rewrite");
    expect(fake.callsOf("aiRun")).toHaveLength(1);
    await fake.resolve("aiRun", { kind: "done", text: "Kindly tidy this." });
    expect(busy).toBe(true);
    click("Replace");
    expect(field().value).toBe("Kindly tidy this.");
    expect(button("Replace")).toBeDefined();
    expect(busy).toBe(false);
  });

  it("its working line says that the keyring waits to be unlocked while its prompt is shown", async () => {
    const waits = "Waiting for your keyring to be unlocked…";
    await openWith("please tidy this");
    fake.emit("keychain://prompt", true);
    expect(section("AI actions")?.textContent).not.toContain(waits);
    click("Rewrite");
    expect(section("AI actions")?.textContent).toContain(waits);
    expect(section("AI actions")?.textContent).not.toContain("The AI is working…");
    fake.emit("keychain://prompt", false);
    expect(section("AI actions")?.textContent).toContain("The AI is working…");
    expect(section("AI actions")?.textContent).not.toContain(waits);
    fake.emit("keychain://prompt", true);
    await fake.resolve("aiRun", { kind: "done", text: "Tidy." });
    expect(section("AI actions")?.textContent).not.toContain(waits);
  });

  it("after Insert the text differs from the source: the note shows and Replace goes", async () => {
    await openWith("Base");
    click("Summarize");
    await fake.resolve("aiRun", { kind: "done", text: "Answer" });
    click("Insert");
    expect(field().value).toBe("Base Answer");
    expect(section("AI actions")?.textContent).toContain("The text has changed since the AI got it");
    expect(button("Replace")).toBeUndefined();
  });

  it("typing while an action runs brings the answer with the note and without Replace", async () => {
    await openWith("Draft");
    click("Rewrite");
    typeInto(field(), "Draft, edited");
    await fake.resolve("aiRun", { kind: "done", text: "Better draft" });
    expect(section("AI actions")?.textContent).toContain("The text has changed since the AI got it");
    expect(button("Replace")).toBeUndefined();
    expect(field().value).toBe("Draft, edited");
  });

  it("a custom instruction runs trimmed; one of only spaces runs nothing", async () => {
    await openWith("Some text");
    const input = document.querySelector<HTMLInputElement>('input[placeholder^="e.g. Turn it"]') as HTMLInputElement;
    typeInto(input, "   ");
    expect(button("Go")?.disabled).toBe(true);
    act(() => input.form?.requestSubmit());
    expect(fake.callsOf("aiRun")).toEqual([]);
    typeInto(input, "  make it a haiku ");
    act(() => input.form?.requestSubmit());
    expect(fake.callsOf("aiRun")).toEqual([[{ kind: "custom", instruction: "make it a haiku" }, "Some text"]]);
    expect(input.value).toBe("  make it a haiku ");
  });

  it("a blank text says so and runs nothing", async () => {
    await openWith("   ");
    expect(section("AI actions")?.textContent).toContain("Dictate something or type a text first.");
    click("Summarize");
    expect(fake.callsOf("aiRun")).toEqual([]);
  });

  it("asks for consent; Allow stores it and runs the action again", async () => {
    fake.script("setConsent", (consent) => ({ ...testSettings(), dataProcessingConsent: consent }));
    await openWith("Text");
    click("Find to-dos");
    await fake.resolve("aiRun", { kind: "needsConsent" });
    expect(section("AI actions")?.textContent).toContain("currently Mistral (EU)");
    expect(busy).toBe(true);
    click("Allow");
    await flush();
    expect(fake.callsOf("setConsent")).toEqual([[true]]);
    expect(fake.callsOf("aiRun")).toEqual([
      [{ kind: "todos" }, "Text"],
      [{ kind: "todos" }, "Text"],
    ]);
  });

  it("\"Don't send\" stores the refusal and returns to the actions; a failure to store it shows", async () => {
    await openWith("Text");
    click("Summarize");
    await fake.resolve("aiRun", { kind: "needsConsent" });
    click("Don't send");
    await fake.resolve("setConsent", { ...testSettings(), dataProcessingConsent: false });
    expect(fake.callsOf("aiRun")).toHaveLength(1);
    expect(section("AI actions")?.textContent).not.toContain("Send your text to the AI?");
    expect(busy).toBe(false);

    click("Summarize");
    await fake.resolve("aiRun", { kind: "needsConsent" });
    click("Allow");
    await fake.reject("setConsent", { kind: "settings", message: "x", code: "storage", detail: "disk full" });
    expect(section("AI actions")?.textContent).toContain("Kelmor could not read or write its data. Check that your home folder has free space and can be written to, then try again.Details: disk full");
    expect(fake.callsOf("aiRun")).toHaveLength(2);
  });

  it("shows a failure in the panel only and never changes the text", async () => {
    await openWith("Keep me");
    click("Translate");
    await fake.reject("aiRun", { kind: "ai", message: "no key", code: "missingKey", group: "mistral" });
    expect(section("AI actions")?.textContent).toContain("Add a key for Mistral in Settings, under Keys, first.");
    expect(document.querySelector("[data-testid=status]")?.textContent).toBe("");
    expect(field().value).toBe("Keep me");
  });

  it("Copy text takes the answer; a failing copy leaves it untaken", async () => {
    await openWith("Text");
    click("Simplify");
    await fake.resolve("aiRun", { kind: "done", text: "Simple" });
    const copy = () =>
      [...(section("AI actions")?.querySelectorAll("button") ?? [])].find((b) => b.textContent === "Copy text");
    act(() => copy()?.click());
    await fake.reject("writeClipboardText", { kind: "app", message: "no clipboard" });
    expect(section("AI actions")?.textContent).toContain("The text could not be put on the clipboard. Try copying it again.Details: no clipboard");
    expect(busy).toBe(true);
    act(() => copy()?.click());
    await fake.resolve("writeClipboardText", null);
    expect(fake.callsOf("writeClipboardText")).toEqual([["Simple"], ["Simple"]]);
    expect(section("AI actions")?.textContent).not.toContain("no clipboard");
    expect(busy).toBe(false);
  });

  it.each([
    ["the panel's heading", () => document.querySelector<HTMLElement>('section[aria-label="AI actions"] h2'), true],
    ["an action", () => button("Rewrite") ?? null, true],
    ["the instruction", () => document.querySelector<HTMLElement>('input[placeholder^="e.g. Turn it"]'), true],
    ["nothing", () => null, true],
    ["the dictated text", () => field(), false],
  ])("Escape closes the panel with the focus on %s, while the AI works too", async (_, target, backToButton) => {
    await openWith("Text");
    click("Rewrite");
    const element = target();
    act(() => {
      if (element) element.focus();
      else (document.activeElement as HTMLElement | null)?.blur();
    });
    const pressed = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    act(() => void (document.activeElement ?? document.body).dispatchEvent(pressed));
    expect(section("AI actions")).toBeNull();
    expect(pressed.defaultPrevented).toBe(true);
    if (backToButton) expect(document.activeElement?.getAttribute("aria-label")).toBe("AI actions");
    else expect(document.activeElement).toBe(field());
    // The answer that comes after all is dropped.
    await fake.resolve("aiRun", { kind: "done", text: "Late" });
    expect(field().value).toBe("Text");
  });

  it("Escape that a dialog has answered leaves the panel open", async () => {
    await openWith("Text");
    const answered = (event: KeyboardEvent) => event.preventDefault();
    document.addEventListener("keydown", answered);
    try {
      act(() => void field().dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })));
    } finally {
      document.removeEventListener("keydown", answered);
    }
    expect(section("AI actions")).not.toBeNull();
  });

  it("Close hands the focus back to the AI button", async () => {
    await openWith("Text");
    const close = [...(section("AI actions")?.querySelectorAll("button") ?? [])].find((b) => b.textContent === "Close");
    act(() => close?.click());
    expect(section("AI actions")).toBeNull();
    expect(document.activeElement?.getAttribute("aria-label")).toBe("AI actions");
  });
});
