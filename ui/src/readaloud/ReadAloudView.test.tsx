import { act, useEffect } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../api";
import { DictationProvider, useDictation } from "../dictation/DictationProvider";
import { initI18n } from "../i18n";
import { TestApp, testSettings } from "../testing/app";
import { fakeApi, flush, type FakeApi } from "../testing/fakeApi";
import { render } from "../testing/render";
import { ReadAloudView } from "./ReadAloudView";
import { SpeechProvider, useSpeech, type SpeechValue } from "./SpeechProvider";

let fake: FakeApi;
let view: ReturnType<typeof render> | undefined;
let speech: SpeechValue;

function Spy() {
  speech = useSpeech();
  return null;
}

function DictationText({ text }: { text: string }) {
  const { setText } = useDictation();
  useEffect(() => setText(text), [text, setText]);
  return null;
}

async function renderView({ dictation = "", settings }: { dictation?: string; settings?: Settings } = {}) {
  view = render(
    <TestApp settings={settings}>
      <DictationProvider onShortcut={() => {}} onTranscribed={() => {}}>
        <SpeechProvider>
          <DictationText text={dictation} />
          <Spy />
          <ReadAloudView />
        </SpeechProvider>
      </DictationProvider>
    </TestApp>,
  );
  await flush();
}

const button = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find(
    (b) => (b.getAttribute("aria-label") ?? b.textContent) === name,
  );
const field = () => document.querySelector<HTMLTextAreaElement>('textarea[aria-label="Text to read aloud"]')!;
const status = () => document.querySelector("[data-testid=speech-status]")?.textContent ?? "";
const errorShown = () => document.querySelector("[data-testid=speech-error]")?.textContent ?? "";
const consentBox = () => document.querySelector("[data-testid=speech-consent]");
const disabled = (name: string) => button(name)?.getAttribute("aria-disabled") === "true";
const click = (element: HTMLElement | null | undefined) => {
  if (!element) throw new Error("no such control");
  act(() => element.click());
};
function type(value: string) {
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set;
    setter?.call(field(), value);
    field().dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function startReading(text = "Hello there.") {
  type(text);
  click(button("Read aloud"));
  await flush();
}

const playbackFailure = { kind: "speech", code: "playback", message: "no output device could be opened: gone", detail: "gone" };

beforeAll(async () => {
  await initI18n("en");
});

beforeEach(() => {
  fake = fakeApi();
  fake.script("unsentList", () => []);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
});

describe("useSpeech", () => {
  it("fails outside the provider", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => render(<Spy />)).toThrow("useSpeech must be used inside <SpeechProvider>");
  });
});

describe("reading", () => {
  it("reads the current text and follows the reading's parts; one part shows no counter", async () => {
    await renderView();
    await startReading("One part only.");
    expect(fake.callsOf("speechRead")).toEqual([["One part only."]]);
    expect(speech.phase).toBe("reading");
    expect(status()).toBe("Reading…");
    fake.emit("speech://progress", { part: 1, parts: 1 });
    expect(status()).toBe("Reading…");
    expect(speech.progress).toEqual({ part: 1, parts: 1 });
    await fake.resolve("speechRead", { kind: "done" });
    expect([speech.phase, speech.progress, status()]).toEqual(["idle", null, ""]);

    await startReading("Two.\n\nParts.");
    fake.emit("speech://progress", { part: 1, parts: 3 });
    fake.emit("speech://progress", { part: 2, parts: 3 });
    expect(status()).toBe("Reading, part 2 of 3…");
  });

  it("says that the keyring waits to be unlocked while a reading waits on its prompt, and only then", async () => {
    const waits = "Waiting for your keyring to be unlocked…";
    await renderView();
    fake.emit("keychain://prompt", true);
    expect(status()).toBe("");
    fake.emit("keychain://prompt", false);
    await startReading("Two.\n\nParts.");
    fake.emit("keychain://prompt", true);
    expect(status()).toBe(waits);
    fake.emit("speech://progress", { part: 1, parts: 2 });
    expect(status()).toBe(waits);
    fake.emit("keychain://prompt", false);
    expect(status()).toBe("Reading, part 1 of 2…");
    fake.emit("keychain://prompt", true);
    await fake.resolve("speechRead", { kind: "done" });
    expect(status()).toBe("");
  });

  const interrupted = { kind: "speech", code: "interrupted", message: "the reading was stopped before its end" };
  it.each([
    ["done", (f: FakeApi) => f.resolve("speechRead", { kind: "done" }), null, false, ""],
    // Not stopped from this page, yet stopped: the user is told.
    [
      "stopped",
      (f: FakeApi) => f.resolve("speechRead", { kind: "stopped" }),
      interrupted,
      false,
      "The reading stopped before its end. Press Read aloud to try again.",
    ],
    ["needsConsent", (f: FakeApi) => f.resolve("speechRead", { kind: "needsConsent" }), null, true, ""],
    [
      "a failure",
      (f: FakeApi) => f.reject("speechRead", playbackFailure),
      playbackFailure,
      false,
      "The sound could not be played. Check the sound output in your system settings, then press Read aloud again.Details: gone",
    ],
  ] as const)("the answer %s ends the reading", async (_, answer, error, consent, shown) => {
    await renderView();
    await startReading();
    fake.emit("speech://progress", { part: 1, parts: 2 });
    await answer(fake);
    expect(speech.phase).toBe("idle");
    expect(speech.progress).toBeNull();
    expect(speech.error).toEqual(error);
    expect(speech.consentNeeded).toBe(consent);
    expect(errorShown()).toBe(shown);
  });

  it.each([
    ["its answer", (f: FakeApi) => f.resolve("speechRead", { kind: "stopped" })],
    ["its failure", (f: FakeApi) => f.reject("speechRead", playbackFailure)],
    ["its progress", async (f: FakeApi) => f.emit("speech://progress", { part: 2, parts: 2 })],
  ])("Stop shows the idle state at once and the stopped reading's late %s changes nothing", async (_, late) => {
    await renderView();
    await startReading();
    fake.emit("speech://progress", { part: 1, parts: 2 });
    click(button("Stop"));
    // Before the backend has answered the stop.
    expect(fake.waitingCount("speechStop")).toBe(1);
    expect([speech.phase, speech.progress, status()]).toEqual(["idle", null, ""]);
    expect(button("Read aloud")).toBeDefined();
    expect(field().readOnly).toBe(false);
    await late(fake);
    await fake.resolve("speechStop", null);
    expect([speech.phase, speech.progress, speech.error, status(), errorShown()]).toEqual(["idle", null, null, "", ""]);
  });

  it("acts only on the newest read's answer and shows a failed stop", async () => {
    await renderView();
    await startReading("First.");
    await act(async () => void speech.read());
    await fake.resolve("speechRead", { kind: "stopped" });
    expect(speech.phase).toBe("reading");
    await fake.resolve("speechRead", { kind: "done" });
    expect(speech.phase).toBe("idle");

    await startReading();
    click(button("Stop"));
    await fake.reject("speechStop", { kind: "app", message: "a background task failed: gone" });
    expect(errorShown()).toBe("Something went wrong. Try again.Details: a background task failed: gone");
    // The next reading clears it.
    click(button("Read aloud"));
    expect(errorShown()).toBe("");
  });

  it("reads only after a stop or pause still on its way, so neither ends nor pauses the new reading", async () => {
    const controls = [
      ["a stop", () => click(button("Stop")), "speechStop"],
      ["a pause", () => click(button("Pause")), "speechPause"],
    ] as const;
    for (const [name, press, command] of controls) {
      fake = fakeApi();
      fake.script("unsentList", () => []);
      await renderView();
      await startReading("First.");
      press();
      // Idle again while the pause has not been answered yet.
      if (command === "speechPause") await fake.resolve("speechRead", { kind: "done" });
      await act(async () => void speech.read());
      expect(fake.callsOf("speechRead").length, name).toBe(1);
      await fake.resolve(command, null);
      await flush();
      expect(fake.callsOf("speechRead"), name).toEqual([["First."], ["First."]]);
      if (command === "speechStop") await fake.resolve("speechRead", { kind: "stopped" });
      await fake.resolve("speechRead", { kind: "done" });
      expect([speech.phase, errorShown()], name).toEqual(["idle", ""]);
      view?.unmount();
      view = undefined;
      vi.restoreAllMocks();
    }
  });

  it("a failed stop does not hold the next reading back", async () => {
    await renderView();
    await startReading();
    click(button("Stop"));
    await fake.reject("speechStop", { kind: "app", message: "a background task failed: gone" });
    click(button("Read aloud"));
    await flush();
    expect(fake.callsOf("speechRead").length).toBe(2);
  });

  it("pauses and resumes from the end button; typing is impossible while reading or paused", async () => {
    await renderView();
    expect(disabled("Pause")).toBe(true);
    click(button("Pause"));
    expect(fake.callsOf("speechPause")).toHaveLength(0);
    await startReading("Stay as you are.");
    expect(field().readOnly).toBe(true);
    click(button("Pause"));
    expect(speech.phase).toBe("reading");
    await fake.resolve("speechPause", null);
    expect([speech.phase, status(), field().readOnly]).toEqual(["paused", "Paused", true]);
    click(button("Resume"));
    await fake.resolve("speechResume", null);
    expect([speech.phase, status()]).toEqual(["reading", "Reading…"]);
    await fake.resolve("speechRead", { kind: "done" });
    expect(field().readOnly).toBe(false);
  });

  it.each([
    ["pause", "reading", "speechPause"],
    ["resume", "paused", "speechResume"],
  ] as const)("a failed %s leaves the phase as it was and shows the failure", async (operation, phase, command) => {
    await renderView();
    await startReading();
    if (phase === "paused") {
      click(button("Pause"));
      await fake.resolve("speechPause", null);
    }
    await act(async () => void speech[operation]());
    await fake.reject(command, { kind: "app", message: "a background task failed: x" });
    expect(speech.phase).toBe(phase);
    expect(errorShown()).toBe("Something went wrong. Try again.Details: a background task failed: x");
    click(button("Dismiss"));
    expect(speech.error).toBeNull();
  });

  it("a pause answered after the reading ended or was replaced changes nothing", async () => {
    await renderView();
    await startReading();
    click(button("Pause"));
    await fake.resolve("speechRead", { kind: "done" });
    await fake.resolve("speechPause", null);
    expect(speech.phase).toBe("idle");

    await startReading();
    click(button("Pause"));
    click(button("Stop"));
    click(button("Read aloud"));
    await fake.resolve("speechPause", null);
    expect(speech.phase).toBe("reading");
  });
});

describe("the main button", () => {
  it.each([
    ["", true],
    [" \n\t ", true],
    ["x", false],
  ])("with the text %j is disabled: %s", async (text, off) => {
    await renderView();
    type(text);
    expect(disabled("Read aloud")).toBe(off);
    expect(button("Read aloud")?.title).toBe("Read aloud");
    click(button("Read aloud"));
    expect(fake.callsOf("speechRead")).toHaveLength(off ? 0 : 1);
  });
});

describe("consent", () => {
  async function asked() {
    await renderView({ settings: { ...testSettings(), speech: { provider: "elevenlabs", voices: {}, speed: 1 } } });
    await startReading("Read me.");
    act(() => button("Stop")!.focus());
    await fake.resolve("speechRead", { kind: "needsConsent" });
  }

  it("asks with the chosen service's name and takes the focus to the answer", async () => {
    await asked();
    expect(consentBox()?.textContent).toContain("Send your text to be read aloud?");
    expect(consentBox()?.textContent).toContain("currently ElevenLabs.");
    expect(document.activeElement).toBe(button("Don't send"));
  });

  it.each([
    ["Allow", true, [["Read me."], ["Read me."]]],
    ["Don't send", false, [["Read me."]]],
  ] as const)("%s stores the answer and reads the same text only when allowed", async (name, allow, reads) => {
    await asked();
    fake.script("setConsent", () => ({ ...testSettings(), dataProcessingConsent: allow }));
    const main = button("Read aloud");
    click(button(name));
    expect(document.activeElement).toBe(main);
    await flush();
    expect(fake.callsOf("setConsent")).toEqual([[allow]]);
    expect(consentBox()).toBeNull();
    expect(fake.callsOf("speechRead")).toEqual(reads);
    expect(speech.phase).toBe(allow ? "reading" : "idle");
  });

  it("a failed answer keeps the question and shows the failure; a second press waits for the first", async () => {
    await asked();
    click(button("Allow"));
    click(button("Allow"));
    expect(fake.callsOf("setConsent")).toHaveLength(1);
    await fake.reject("setConsent", { kind: "settings", message: "the settings file could not be written" });
    expect(consentBox()).not.toBeNull();
    expect(errorShown()).toBe("Could not save the settings. Check that your home folder has free space and can be written to, then try again.Details: the settings file could not be written");
    expect(fake.callsOf("speechRead")).toHaveLength(1);
  });
});

describe("taking a text in", () => {
  it.each([
    ["", true],
    ["  \n ", true],
    ["Dictated words.", false],
  ])("Take dictation with the dictation text %j is disabled: %s", async (dictation, off) => {
    await renderView({ dictation });
    type("Old text.");
    expect(disabled("Take dictation")).toBe(off);
    click(button("Take dictation"));
    expect(field().value).toBe(off ? "Old text." : dictation);
  });

  it("neither takes dictation nor opens a file while reading", async () => {
    await renderView({ dictation: "Dictated." });
    await startReading("Being read.");
    expect([disabled("Take dictation"), disabled("Open file")]).toEqual([true, true]);
    click(button("Take dictation"));
    click(button("Open file"));
    expect(field().value).toBe("Being read.");
    expect(fake.callsOf("pickTextFile")).toHaveLength(0);
  });

  it.each([
    ["a text replaces the field and clears the failure", "From the file.", "From the file.", "", true],
    ["a cancelled dialog keeps the text and the failure", null, "Mine.", "The sound could not be played. Check the sound output in your system settings, then press Read aloud again.Details: gone", false],
  ] as const)("Open file: %s", async (_, picked, text, shownError, loaded) => {
    await renderView();
    await startReading("Mine.");
    await fake.reject("speechRead", playbackFailure);
    click(button("Open file"));
    expect(fake.callsOf("pickTextFile")).toEqual([["Open a text to read aloud"]]);
    await fake.resolve("pickTextFile", picked);
    expect([field().value, errorShown()]).toEqual([text, shownError]);
    fake.script("pickTextFile", () => picked);
    let result: boolean | undefined;
    await act(async () => {
      result = await speech.openFile("Open a text to read aloud");
    });
    expect(result).toBe(loaded);
  });

  it("a file that cannot be read shows why and keeps the text", async () => {
    await renderView();
    type("Mine.");
    fake.script("pickTextFile", () => {
      throw { kind: "file", code: "notTextFile", message: "only text, Markdown and HTML files can be read aloud" };
    });
    let result: boolean | undefined;
    await act(async () => {
      result = await speech.openFile("Open a text to read aloud");
    });
    expect([field().value, errorShown(), result]).toEqual(["Mine.", "Kelmor reads aloud only text, Markdown and HTML files.", false]);
  });
});
