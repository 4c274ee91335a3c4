// The drafts put back at start, the texts handed over as the program ends,
// and the notices under the title bar, with the real dictation controller
// over a scripted backend. Each test loads the page's modules afresh: the
// draft is taken once per page load.
import { act, StrictMode, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo, Draft } from "../api";
import type { DictationValue } from "../dictation/DictationProvider";
import type { SpeechValue } from "../readaloud/SpeechProvider";
import { deferred, installBackend, removeBackend, settle, type Backend } from "../testing/backend";
import { render } from "../testing/render";

let backend: Backend;
let view: ReturnType<typeof render> | undefined;
let dictation: DictationValue;
let speech: SpeechValue;

// The page's modules as a fresh page load has them.
async function page() {
  vi.resetModules();
  const { initI18n } = await import("../i18n");
  await initI18n("en");
  const { TestApp, testAppInfo } = await import("../testing/app");
  const { DictationProvider, useDictation } = await import("../dictation/DictationProvider");
  const { SpeechProvider, useSpeech } = await import("../readaloud/SpeechProvider");
  const { DraftRestore } = await import("./DraftRestore");
  const { KeepDraft } = await import("./KeepDraft");
  const { SettingsSetAsideNotice } = await import("./SettingsSetAsideNotice");
  function Probe() {
    dictation = useDictation();
    speech = useSpeech();
    return null;
  }
  const tree = ({ appInfo = testAppInfo, children }: { appInfo?: AppInfo; children?: ReactNode } = {}) => (
    <StrictMode>
      <TestApp appInfo={appInfo}>
        <DictationProvider onShortcut={() => {}} onTranscribed={() => {}}>
          <SpeechProvider>
            <Probe />
            {children ?? (
              <>
                <SettingsSetAsideNotice />
                <DraftRestore />
              </>
            )}
          </SpeechProvider>
        </DictationProvider>
      </TestApp>
    </StrictMode>
  );
  return { tree, testAppInfo, Probe, DraftRestore, KeepDraft };
}

// The text of each notice, without its buttons.
const alerts = () => [...document.querySelectorAll('[role="alert"]')].map((a) => a.querySelector("p")?.textContent);
const dismiss = () => document.querySelector<HTMLButtonElement>('[role="alert"] button[aria-label="Dismiss"]');
const button = (label: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('[role="alert"] button')].find((b) => b.textContent === label);
const labels = () =>
  [...document.querySelectorAll('[role="alert"] button')].map((b) => b.textContent || b.getAttribute("aria-label"));
// The backend's answers to draft_take, one per call, then none left; a
// function answers by what it returns or throws.
const drafts =
  (...answers: unknown[]) =>
  () => {
    const next: unknown = answers.length > 0 ? answers.shift() : null;
    return typeof next === "function" ? (next as () => unknown)() : next;
  };
const KEPT =
  "Your text from the last time Kelmor ran is kept, but it cannot be opened now. The key in your keyring does not open this data. If another keyring or KeePassXC database holds Kelmor's keys, open it, then try again. Kelmor opens it as soon as the keyring allows. If its key is lost for good, discard it.";

beforeEach(() => {
  backend = installBackend({ unsent_list: () => [] });
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeBackend();
  vi.restoreAllMocks();
});

describe("the draft restore", () => {
  it.each<[string, Draft | null, string, string, string, string]>([
    ["no draft", null, "Welt", "Lesen", "Welt", "Lesen"],
    ["a dictation word before the field's word", { dictation: "Hallo", speech: "" }, "Welt", "Lesen", "Hallo Welt", "Lesen"],
    ["no space before a field that begins with one", { dictation: "Hallo", speech: "" }, " Welt", "", "Hallo Welt", ""],
    ["into an empty field", { dictation: "Hallo ", speech: "" }, "", "", "Hallo ", ""],
    ["a read-aloud text", { dictation: "", speech: "Kapitel" }, "Welt", "eins", "Welt", "Kapitel eins"],
    ["both texts", { dictation: "a\nb", speech: "c" }, "", "", "a\nb", "c"],
  ])("%s", async (_, draft, field, reader, fieldAfter, readerAfter) => {
    const taking = deferred<Draft | null>();
    backend.handlers.draft_take = drafts(taking.promise);
    const { tree } = await page();
    view = render(tree());
    await settle();
    // The texts of the moment the draft arrives.
    act(() => {
      dictation.setText(field);
      speech.setText(reader);
    });
    taking.resolve(draft);
    await settle();
    expect(dictation.text).toBe(fieldAfter);
    expect(speech.text).toBe(readerAfter);
    expect(alerts()).toEqual([]);
  });

  it("takes the drafts once per page load, under StrictMode and when mounted again", async () => {
    backend.handlers.draft_take = drafts({ dictation: "Hallo", speech: "" });
    const { tree } = await page();
    view = render(tree());
    await settle();
    // The draft, then word that none is left.
    expect(backend.argsOf("draft_take")).toHaveLength(2);
    expect(dictation.text).toBe("Hallo");
    view.unmount();
    view = render(tree());
    await settle();
    expect(backend.argsOf("draft_take")).toHaveLength(2);
    expect(dictation.text).toBe("");
  });

  it("joins every draft the backend hands out: the kept one, then those set aside at earlier starts", async () => {
    const taking = deferred<Draft | null>();
    backend.handlers.draft_take = drafts(
      taking.promise,
      { dictation: "eins", speech: "Kapitel" },
      { dictation: "null", speech: "" },
    );
    const { tree } = await page();
    view = render(tree());
    await settle();
    act(() => dictation.setText("drei"));
    taking.resolve({ dictation: "zwei", speech: "" });
    await settle();
    expect(dictation.text).toBe("null eins zwei drei");
    expect(speech.text).toBe("Kapitel");
    expect(backend.argsOf("draft_take")).toHaveLength(4);
    expect(alerts()).toEqual([]);
  });

  it("a draft that cannot be read says so until dismissed and leaves the editors", async () => {
    backend.handlers.draft_take = () => {
      throw { kind: "draft", message: "the draft cannot be opened" };
    };
    const { tree } = await page();
    view = render(tree());
    await settle();
    expect(alerts()).toEqual(["Your text from the last time Kelmor ran could not be restored."]);
    expect(dictation.text).toBe("");
    act(() => dismiss()!.click());
    expect(alerts()).toEqual([]);
  });

  it("a draft whose key is out of sight is kept for the next start, and the notice says where the key may be", async () => {
    backend.handlers.draft_take = () => {
      throw { kind: "app", code: "dataKeyHidden", message: "the key for this data was not found", setAside: true };
    };
    const { tree } = await page();
    view = render(tree());
    await settle();
    expect(alerts()).toEqual([
      "Your text from the last time Kelmor ran is kept, but it cannot be opened now. Kelmor's key for this data is not in the keyring that is open. It may be in another keyring or KeePassXC database, or in a locked one: open or unlock that one, then try again. Kelmor opens it as soon as the keyring allows. If its key is lost for good, discard it.",
    ]);
    // Safe on disk: not taken again at this load.
    expect(backend.argsOf("draft_take")).toHaveLength(1);
  });

  it("a draft set aside is discarded only at the user's second step, and a failed discard says why", async () => {
    backend.handlers.draft_take = drafts({ dictation: "neuer", speech: "" }, () => {
      throw { kind: "app", code: "undecryptable", message: "the data cannot be decrypted", setAside: true };
    });
    let refuse = true;
    backend.handlers.draft_discard = () => {
      if (refuse)
        throw { kind: "app", code: "storage", message: "could not read or write the draft", detail: "Permission denied" };
      return null;
    };
    const { tree } = await page();
    view = render(tree());
    await settle();
    // The drafts that opened are back; the one that did not is said.
    expect(dictation.text).toBe("neuer");
    expect(alerts()).toEqual([KEPT]);
    expect(labels()).toEqual(["Open it now", "Discard it", "Dismiss"]);
    act(() => button("Discard it")!.click());
    expect(labels()).toEqual(["Keep it", "Discard for good", "Dismiss"]);
    act(() => button("Keep it")!.click());
    expect(labels()).toEqual(["Open it now", "Discard it", "Dismiss"]);
    expect(backend.argsOf("draft_discard")).toHaveLength(0);

    act(() => button("Discard it")!.click());
    act(() => button("Discard for good")!.click());
    await settle();
    expect(backend.argsOf("draft_discard")).toHaveLength(1);
    expect(alerts()).toEqual([KEPT]);
    expect(document.querySelector('[role="alert"]')?.textContent).toContain("Details: Permission denied");
    refuse = false;
    act(() => button("Discard it")!.click());
    act(() => button("Discard for good")!.click());
    await settle();
    expect(backend.argsOf("draft_discard")).toHaveLength(2);
    expect(alerts()).toEqual([]);
    expect(dictation.text).toBe("neuer");
  });

  it.each<[string, () => void, object]>([
    ["a wait on the keyring's prompt ends", () => window.__kelmorEmit!("keychain://prompt", false), { again: true, quiet: true }],
    ["the window gets the focus back", () => window.dispatchEvent(new Event("focus")), { again: true, quiet: true }],
    ["the user asks to open it", () => button("Open it now")!.click(), { again: true }],
  ])("a draft set aside while the keyring was locked is taken again when %s, and its notice goes", async (_, cue, asked) => {
    const locked = { kind: "app", code: "keychainLocked", message: "the keyring is locked", setAside: true };
    // What the next take hands out once the keyring is open; none while locked.
    let back: Draft | null | undefined;
    backend.handlers.draft_take = drafts({ dictation: "neu", speech: "" }, () => {
      throw locked;
    });
    const { tree } = await page();
    view = render(tree());
    await settle();
    expect(alerts()).toHaveLength(1);
    // Still locked: the notice stays.
    backend.handlers.draft_take = () => {
      if (back === undefined) throw locked;
      const draft = back;
      back = null;
      return draft;
    };
    act(cue);
    await settle();
    expect(alerts()).toHaveLength(1);
    // Unlocked: the draft comes back, and the notice goes.
    back = { dictation: "alt", speech: "Kapitel" };
    act(cue);
    await settle();
    expect(alerts()).toEqual([]);
    expect(dictation.text).toBe("alt neu");
    expect(speech.text).toBe("Kapitel");
    expect(backend.argsOf("draft_take").slice(2)).toEqual([asked, asked, asked]);
  });

  it("a draft the backend did not set aside is said to be lost, whatever its code", async () => {
    backend.handlers.draft_take = () => {
      throw { kind: "app", code: "keychainLocked", message: "the keyring is locked" };
    };
    const { tree } = await page();
    view = render(tree());
    await settle();
    expect(alerts()).toEqual(["Your text from the last time Kelmor ran could not be restored."]);
    expect(labels()).toEqual(["Dismiss"]);
  });
});

describe("the texts handed over when the program ends", () => {
  // The backend's question, as it sends it before the program ends.
  const ending = () => act(() => window.__kelmorEmit!("app://ending", null));
  const answers = () => backend.argsOf("draft_keep").filter((a) => a.ending === true);

  async function ready(take: () => unknown = () => null) {
    backend.handlers.draft_take = take;
    backend.handlers.draft_keep = () => null;
    const { tree, DraftRestore, KeepDraft } = await page();
    view = render(
      tree({
        children: (
          <>
            <DraftRestore />
            <KeepDraft />
          </>
        ),
      }),
    );
    await settle();
  }

  it("are what changed since the last hand-over, a change not yet drawn included", async () => {
    await ready();
    act(() => {
      dictation.setText("Notiz");
      speech.setText("Kapitel");
    });
    // Typed just before the question, not yet rendered.
    dictation.setText("Notiz zwei");
    ending();
    await settle();
    expect(answers()).toEqual([{ draft: { dictation: "Notiz zwei", speech: "Kapitel" }, ending: true }]);
  });

  it("are no texts when nothing changed since the last hand-over: the backend need not wait for them", async () => {
    await ready(drafts({ dictation: "Hallo", speech: "" }));
    // The draft put back is kept again at once: taking it removed it.
    expect(backend.argsOf("draft_keep")).toEqual([{ draft: { dictation: "Hallo", speech: "" } }]);
    ending();
    await settle();
    expect(answers()).toEqual([{ draft: null, ending: true }]);
  });

  it("do not wait for a draft whose take waits on a prompt nobody answers, nor write over it", async () => {
    // The take waits on the keyring's unlock prompt, and is never answered.
    const taking = deferred<Draft | null>();
    await ready(drafts(taking.promise));
    // The empty editors are not handed over while a draft may be on its way.
    expect(backend.argsOf("draft_keep")).toEqual([]);
    act(() => dictation.setText("Welt"));
    ending();
    await settle();
    // Marked so that the backend sets the draft not yet taken aside.
    expect(backend.argsOf("draft_keep")).toEqual([{ draft: { dictation: "Welt", speech: "" }, ending: true, taking: true }]);
    // Should the take end after all, the draft is kept with them.
    taking.resolve({ dictation: "Hallo", speech: "vorher" });
    await settle();
    expect(backend.argsOf("draft_keep").slice(1)).toEqual([{ draft: { dictation: "Hallo Welt", speech: "vorher" } }]);
  });
});

describe("the notice of a set-aside settings file", () => {
  it.each([
    ["null", null],
    ["empty", ""],
  ])("%s: no notice", async (_, path) => {
    backend.handlers.draft_take = () => null;
    const { tree, testAppInfo } = await page();
    view = render(tree({ appInfo: { ...testAppInfo, settingsRecoveredFrom: path } }));
    await settle();
    expect(alerts()).toEqual([]);
  });

  it("shows the path, selectable, until dismissed", async () => {
    backend.handlers.draft_take = () => null;
    const { tree, testAppInfo } = await page();
    const path = "/home/u/.config/app.kelmor.desktop/settings.json.broken-1800000000";
    view = render(tree({ appInfo: { ...testAppInfo, settingsRecoveredFrom: path } }));
    await settle();
    expect(alerts()).toEqual([
      `Your settings file could not be read. It was set aside as ${path}, and the defaults apply.`,
    ]);
    expect(document.querySelector('[role="alert"] [data-selectable]')?.textContent).toContain(path);
    expect(dismiss()?.title).toBe("Dismiss");
    act(() => dismiss()!.click());
    expect(alerts()).toEqual([]);
  });
});
