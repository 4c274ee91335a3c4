// The editors' texts kept as they change, on the page clock (fake timers),
// with the real dictation and read-aloud controllers over a scripted
// backend. Each test loads the page's modules afresh, as a page load does.
import { act, StrictMode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Draft } from "../api";
import type { DictationValue } from "../dictation/DictationProvider";
import type { SpeechValue } from "../readaloud/SpeechProvider";
import { deferred, installBackend, removeBackend, type Backend, type Deferred } from "../testing/backend";
import { render } from "../testing/render";

let backend: Backend;
let view: ReturnType<typeof render> | undefined;
let dictation: DictationValue;
let speech: SpeechValue;
let keeps: Deferred<unknown>[];

const DELAY = 1000;

async function flush() {
  for (let i = 0; i < 8; i++) await act(() => vi.advanceTimersByTimeAsync(0));
}
async function pass(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await flush();
}
const kept = () => backend.argsOf("draft_keep").map((a) => a.draft);
const draft = (d: string, s = ""): Draft => ({ dictation: d, speech: s });
// Each hand-over answers when the test says.
async function answerKeep(error?: unknown) {
  const d = keeps.shift();
  if (!d) throw new Error("no hand-over is waiting");
  if (error === undefined) d.resolve(null);
  else d.reject(error);
  await flush();
}

async function open(take: () => unknown = () => null, keeperFirst = false) {
  vi.resetModules();
  const { initI18n } = await import("../i18n");
  await initI18n("en");
  const { TestApp } = await import("../testing/app");
  const { DictationProvider, useDictation } = await import("../dictation/DictationProvider");
  const { SpeechProvider, useSpeech } = await import("../readaloud/SpeechProvider");
  const { DraftRestore } = await import("./DraftRestore");
  const { KeepDraft } = await import("./KeepDraft");
  const { KEEP_DELAY_MS } = await import("./draftKeeper");
  expect(KEEP_DELAY_MS).toBe(DELAY);
  backend.handlers.draft_take = take;
  function Probe() {
    dictation = useDictation();
    speech = useSpeech();
    return null;
  }
  view = render(
    <StrictMode>
      <TestApp>
        <DictationProvider onShortcut={() => {}} onTranscribed={() => {}}>
          <SpeechProvider>
            <Probe />
            {keeperFirst && <KeepDraft />}
            <DraftRestore />
            {!keeperFirst && <KeepDraft />}
          </SpeechProvider>
        </DictationProvider>
      </TestApp>
    </StrictMode>,
  );
  await flush();
}

function type(text: string, reader?: string) {
  act(() => {
    dictation.setText(text);
    if (reader !== undefined) speech.setText(reader);
  });
}

beforeEach(() => {
  vi.useFakeTimers();
  keeps = [];
  backend = installBackend({
    unsent_list: () => [],
    draft_keep: () => {
      const d = deferred<unknown>();
      keeps.push(d);
      return d.promise;
    },
  });
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeBackend();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the texts kept as they change", () => {
  it("go a second after the last change, one hand-over at a time, the newest winning", async () => {
    await open();
    // The first texts of the page load go at once.
    expect(kept()).toEqual([draft("")]);
    await answerKeep();
    type("H");
    await pass(DELAY - 1);
    type("Ha", "K");
    await pass(DELAY - 1);
    expect(kept()).toHaveLength(1);
    await pass(1);
    expect(kept()).toEqual([draft(""), draft("Ha", "K")]);
    // While that one is under way: two changes, a second apart.
    type("Hal", "K");
    await pass(DELAY);
    type("Hallo", "Kap");
    await pass(DELAY);
    expect(kept()).toHaveLength(2);
    await answerKeep();
    // "Hal" is skipped: the newest texts go once the one under way is done.
    expect(kept()).toEqual([draft(""), draft("Ha", "K"), draft("Hallo", "Kap")]);
    await answerKeep();
    // Nothing changed since: nothing more is sent.
    await pass(DELAY * 5);
    expect(kept()).toHaveLength(3);
  });

  it.each([
    ["the window loses the focus", () => window.dispatchEvent(new Event("blur"))],
    [
      "the window is hidden",
      () => {
        vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
        document.dispatchEvent(new Event("visibilitychange"));
      },
    ],
  ])("go at once when %s", async (_, event) => {
    await open();
    await answerKeep();
    type("Notiz");
    act(event);
    await flush();
    expect(kept()).toEqual([draft(""), draft("Notiz")]);
  });

  it("keep the draft put back at once, since taking it removed it", async () => {
    let taken = false;
    await open(() => (taken ? null : ((taken = true), { dictation: "von früher", speech: "Kapitel" })));
    expect(kept()).toEqual([draft("von früher", "Kapitel")]);
  });

  it("are handed over again after a failed hand-over: at the next change, or as the program ends", async () => {
    await open();
    await answerKeep({ kind: "app", message: "could not read or write the draft", code: "storage" });
    type("Notiz");
    await pass(DELAY);
    await answerKeep({ kind: "app", message: "could not read or write the draft", code: "storage" });
    await pass(DELAY * 5);
    expect(kept()).toEqual([draft(""), draft("Notiz")]);
    act(() => window.__kelmorEmit!("app://ending", null));
    await flush();
    expect(backend.argsOf("draft_keep").at(-1)).toEqual({ draft: draft("Notiz"), ending: true });
  });

  it("write over a draft that could not be read only after taking it once more", async () => {
    await open(() => {
      throw { kind: "app", message: "could not read or write the draft", code: "storage" };
    });
    expect(backend.argsOf("draft_take")).toHaveLength(2);
    expect(kept()).toEqual([draft("")]);
    // It stays said that the last texts could not be restored.
    expect(document.querySelector('[role="alert"]')?.textContent).toBe(
      "Your text from the last time Kelmor ran could not be restored.",
    );
  });

  it.each([
    ["the keyring is locked", "keychainLocked"],
    ["another key sealed it", "undecryptable"],
  ])("a draft set aside because %s holds up no keeping: it is safe on disk", async (_, code) => {
    await open(() => {
      throw { kind: "app", message: "the draft does not open", code, setAside: true };
    });
    expect(backend.argsOf("draft_take")).toHaveLength(1);
    expect(kept()).toEqual([draft("")]);
    await answerKeep();
    type("neu");
    await pass(DELAY);
    expect(kept()).toEqual([draft(""), draft("neu")]);
  });

  it.each([
    ["the restore before the keeper", false],
    ["the keeper before the restore", true],
  ])("typed while the take waits on the unlock prompt, are handed over without writing over its draft (%s)", async (_, keeperFirst) => {
    const taking = deferred<unknown>();
    let calls = 0;
    await open(() => (calls++ === 0 ? taking.promise : null), keeperFirst);
    // Empty editors are nothing to keep while a draft may be on its way.
    expect(backend.calls.map((c) => c.cmd).filter((c) => c.startsWith("draft_"))).toEqual(["draft_take"]);
    type("neu");
    await pass(DELAY);
    // Marked: the backend sets the draft it has yet to hand out aside.
    expect(backend.argsOf("draft_keep")).toEqual([{ draft: draft("neu"), taking: true }]);
    await answerKeep();
    type("neu zwei");
    await pass(DELAY);
    expect(backend.argsOf("draft_keep").at(-1)).toEqual({ draft: draft("neu zwei"), taking: true });
    await answerKeep();
    // The take answers at last: the draft joined with them goes at once, as
    // the texts of a page whose drafts are back.
    taking.resolve({ dictation: "alt", speech: "" });
    await flush();
    expect(backend.argsOf("draft_keep").at(-1)).toEqual({ draft: draft("alt neu zwei") });
  });
});

describe("the notice of texts not kept", () => {
  const alerts = () => [...document.querySelectorAll('[role="alert"]')].map((a) => a.querySelector("p")?.textContent);
  const buttons = () => [...document.querySelectorAll<HTMLButtonElement>('[role="alert"] button')];
  const labels = () => buttons().map((b) => b.textContent || b.getAttribute("aria-label"));
  const click = (label: string) => act(() => buttons()[labels().indexOf(label)]!.click());
  const failed = (code: string) => ({ kind: "app", code, message: "could not keep the open texts" });
  const notKept = (reason: string) =>
    `Your open texts are not being kept as you type. ${reason} Kelmor keeps them as soon as it can.`;
  const asked = () => backend.argsOf("draft_keep").filter((a) => a.asked === true);
  const prompt = (shown: string | false) => act(() => window.__kelmorEmit!("keychain://prompt", shown));

  // Typed, and the keep fails: the notice is there at once.
  async function failing(code: string) {
    await open();
    await answerKeep();
    type("Notiz");
    await pass(DELAY);
    await answerKeep(failed(code));
  }

  it.each([
    [
      "the user dismissed the new keyring's prompt",
      "keychainClosedGnome",
      "GNOME Keyring has no default keyring yet. Press “Try again”, and when GNOME Keyring asks, choose a password for the new keyring.",
      "Try again",
    ],
    [
      "KWallet has no wallet",
      "keychainClosedKWallet",
      "KWallet has no wallet open. Open yours, or press “Try again” and let KWallet create one.",
      "Try again",
    ],
    [
      "KeePassXC runs with no database open",
      "keychainClosedKeePassXc",
      "No KeePassXC database is open. Open the database that holds Kelmor's keys, then try again.",
      "Try again",
    ],
    [
      "no Secret Service runs",
      "noKeyring",
      "No keyring is running, and Kelmor keeps your keys there. Install or start one, such as GNOME Keyring, then try again.",
      "Try again",
    ],
    [
      "the new keyring's prompt went unanswered",
      "keychainWaitingCreate",
      "Your keyring is waiting for a password for the new keyring. Choose one in its dialog, then try again.",
      "Try again",
    ],
    ["the keyring is locked", "keychainLocked", "Your keyring is locked. Unlock it, then try again.", "Unlock"],
  ])("%s: one notice with its step, gone once the texts are kept", async (_, code, reason, step) => {
    backend.handlers.keyring_unlock = () => null;
    await failing(code);
    expect(alerts()).toEqual([notKept(reason)]);
    expect(labels()).toEqual([step, "Dismiss"]);
    // Typing on: the quiet keeps fail too, and the one notice stays.
    type("Notiz zwei");
    await pass(DELAY);
    await answerKeep(failed(code));
    expect(alerts()).toEqual([notKept(reason)]);
    expect(asked()).toEqual([]);

    click(step);
    await flush();
    // Unlocking is the keyring's own step, and a quiet keep follows it; a
    // try again is the user's, and may ask the keyring to prompt.
    expect(backend.argsOf("keyring_unlock")).toHaveLength(step === "Unlock" ? 1 : 0);
    expect(backend.argsOf("draft_keep").at(-1)).toEqual(
      step === "Unlock" ? { draft: draft("Notiz zwei") } : { draft: draft("Notiz zwei"), asked: true },
    );
    await answerKeep();
    expect(alerts()).toEqual([]);
  });

  it("a failed unlock is said in the notice, which stays", async () => {
    backend.handlers.keyring_unlock = () => {
      throw { kind: "keys", code: "keychainNoAnswer", message: "the keyring did not answer" };
    };
    await failing("keychainLocked");
    click("Unlock");
    await flush();
    expect(alerts()).toEqual([notKept("Your keyring did not answer in time. Try again in a moment.")]);
    expect(keeps).toHaveLength(0);
  });

  it("waits for the answer to a prompt another call opened, and says nothing if that answer mends it", async () => {
    await open();
    await answerKeep();
    // A key's save shows the new keyring's prompt; the quiet keep cannot wait for it.
    prompt("create");
    type("Notiz");
    await pass(DELAY);
    await answerKeep(failed("keychainWaitingCreate"));
    expect(alerts()).toEqual([]);
    // Answered: the texts are handed over again at once, quietly.
    prompt(false);
    await flush();
    expect(backend.argsOf("draft_keep").at(-1)).toEqual({ draft: draft("Notiz") });
    await answerKeep();
    expect(alerts()).toEqual([]);
    // Dismissed instead, the next keep's failure is said.
    prompt("create");
    type("Notiz zwei");
    await pass(DELAY);
    await answerKeep(failed("keychainWaitingCreate"));
    prompt(false);
    await flush();
    await answerKeep(failed("keychainClosedGnome"));
    expect(alerts()).toHaveLength(1);
    expect(asked()).toEqual([]);
  });

  it("once dismissed stays away while keeps fail, is tried again quietly on the focus, and comes back after a success", async () => {
    await failing("noKeyring");
    click("Dismiss");
    type("Notiz zwei");
    await pass(DELAY);
    await answerKeep(failed("noKeyring"));
    expect(alerts()).toEqual([]);
    // Back in the window: the keyring may run now.
    act(() => window.dispatchEvent(new Event("focus")));
    await flush();
    expect(backend.argsOf("draft_keep").at(-1)).toEqual({ draft: draft("Notiz zwei") });
    await answerKeep();
    type("Notiz drei");
    await pass(DELAY);
    await answerKeep(failed("keychainLocked"));
    expect(alerts()).toEqual([notKept("Your keyring is locked. Unlock it, then try again.")]);
    expect(asked()).toEqual([]);
  });
});
