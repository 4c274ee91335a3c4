import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { CopyAfter } from "../constants";
import type { CommandError } from "../errors";
import { initI18n } from "../i18n";
import { TestApp, testSettings } from "../testing/app";
import { renderDictation } from "../testing/dictation";
import { fakeApi, flush, type FakeApi } from "../testing/fakeApi";
import { render } from "../testing/render";
import { CopyAfterProvider, useCopyAfter } from "./CopyAfterProvider";
import { DictationProvider, useDictation, type DictationValue } from "./DictationProvider";
import { DictationView } from "./DictationView";
import { insertAtSelection, joinTexts } from "./text";

let fake: FakeApi;
let view: ReturnType<typeof render> | undefined;
const kept = (id: string) => ({ id, createdAt: 1797416100, seconds: 3 });

interface Seen {
  dictation: DictationValue;
  copyAfter: ReturnType<typeof useCopyAfter>;
}

function mount(copyAfter: CopyAfter = "off") {
  const seen = {} as Seen;
  const onTranscribed = vi.fn();
  const onShortcut = vi.fn();
  function Probe() {
    seen.dictation = useDictation();
    seen.copyAfter = useCopyAfter();
    return null;
  }
  const settings = testSettings();
  settings.dictation.copyAfter = copyAfter;
  view = render(
    <TestApp settings={settings}>
      <DictationProvider onShortcut={onShortcut} onTranscribed={onTranscribed}>
        <CopyAfterProvider>
          <Probe />
        </CopyAfterProvider>
      </DictationProvider>
    </TestApp>,
  );
  return { seen, onTranscribed, onShortcut };
}

// A recording started and running.
async function recording(seen: Seen) {
  act(() => seen.dictation.toggle());
  await fake.resolve("startRecording", null);
  expect(seen.dictation.phase).toBe("recording");
}

beforeEach(() => {
  fake = fakeApi();
  fake.script("unsentList", () => []);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("a dictation", () => {
  it("records, stops and inserts the transcript where the caret stands", async () => {
    const { seen, onTranscribed } = mount();
    act(() => seen.dictation.setText("Hello world"));
    act(() => seen.dictation.rememberSelection({ start: 5, end: 5 }));
    await recording(seen);
    act(() => seen.dictation.toggle());
    expect(seen.dictation.phase).toBe("stopping");
    await fake.resolve("stopRecording", { id: 4, seconds: 2 });
    expect(fake.callsOf("sendDictation")).toEqual([[{ kind: "pending", id: 4 }]]);
    expect(seen.dictation.phase).toBe("sending");
    await fake.resolve("sendDictation", { kind: "transcribed", text: " big " });
    expect(seen.dictation.text).toBe("Hello big world");
    expect(seen.dictation.selection.current).toEqual({ start: 9, end: 9 });
    expect(seen.dictation.lastTranscript?.text).toBe(" big ");
    expect(seen.dictation.phase).toBe("idle");
    expect(onTranscribed).toHaveBeenCalledOnce();
  });

  it("a transcript of only white space tells that nothing was heard and changes nothing", async () => {
    const { seen, onTranscribed } = mount();
    act(() => seen.dictation.setText("Kept"));
    await recording(seen);
    act(() => seen.dictation.toggle());
    await fake.resolve("stopRecording", { id: 1, seconds: 1 });
    await fake.resolve("sendDictation", { kind: "transcribed", text: " \n\t " });
    expect(seen.dictation.notice).toEqual({ kind: "nothingHeard" });
    expect(seen.dictation.text).toBe("Kept");
    expect(seen.dictation.lastTranscript).toBeNull();
    expect(onTranscribed).not.toHaveBeenCalled();
  });

  it("a second shortcut press while starting stops as soon as the recording runs, and sends it", async () => {
    const { seen, onShortcut } = mount();
    fake.emit("dictation://toggle");
    fake.emit("dictation://toggle");
    expect(onShortcut).toHaveBeenCalledTimes(2);
    expect(fake.callsOf("startRecording")).toHaveLength(1);
    expect(seen.dictation.phase).toBe("starting");
    await fake.resolve("startRecording", null);
    expect(seen.dictation.phase).toBe("stopping");
    expect(fake.callsOf("stopRecording")).toHaveLength(1);
    await fake.resolve("stopRecording", { id: 2, seconds: 0.4 });
    expect(fake.callsOf("sendDictation")).toEqual([[{ kind: "pending", id: 2 }]]);
  });

  it("with live text inserts it and drops the held recording without sending it", async () => {
    const { seen, onTranscribed } = mount();
    await recording(seen);
    fake.emit("dictation://stop");
    await fake.resolve("stopRecording", { id: 9, seconds: 5, liveText: "spoken live" });
    expect(seen.dictation.text).toBe("spoken live");
    expect(seen.dictation.phase).toBe("idle");
    expect(onTranscribed).toHaveBeenCalledOnce();
    expect(fake.callsOf("discardDictation")).toEqual([[9]]);
    expect(fake.callsOf("sendDictation")).toEqual([]);
  });

  it("keeps the level only while recording and a failed start returns to idle", async () => {
    const { seen } = mount();
    fake.emit("recording://level", 0.7);
    expect(seen.dictation.level).toBe(0);
    await recording(seen);
    fake.emit("recording://level", 0.7);
    expect(seen.dictation.level).toBe(0.7);
    act(() => seen.dictation.toggle());
    expect(seen.dictation.level).toBe(0);
    await fake.reject("stopRecording", { kind: "audio", message: "gone", code: "deviceGone" });
    expect(seen.dictation.phase).toBe("idle");
    expect(seen.dictation.error?.code).toBe("deviceGone");

    act(() => seen.dictation.toggle());
    expect(seen.dictation.error).toBeNull();
    await fake.reject("startRecording", { kind: "audio", message: "busy", code: "busy" });
    expect(seen.dictation.phase).toBe("idle");
    expect(seen.dictation.startedAt).toBeNull();
    expect(seen.dictation.error?.code).toBe("busy");
  });
});

describe("a microphone that failed while recording", () => {
  const clockless: CommandError = {
    kind: "audio",
    message: "the microphone failed: it delivers sound faster than real time",
    code: "deviceClockless",
  };
  const sentence =
    "The chosen microphone delivers sound faster than real time, so it is no real microphone (a null or file device, or a broken sound plugin). Choose another microphone under the record button.";
  const status = () => document.querySelector("[data-testid=status]")?.textContent ?? "";

  beforeAll(async () => {
    await initI18n("en");
  });

  // The view as the shell shows it, and the controller to drive it.
  async function mountView() {
    const seen = {} as Seen;
    function Probe() {
      seen.dictation = useDictation();
      seen.copyAfter = useCopyAfter();
      return null;
    }
    view = await renderDictation({
      view: (
        <>
          <DictationView onShowHistory={() => {}} />
          <Probe />
        </>
      ),
    });
    await recording(seen);
    fake.emit("dictation://stop");
    return seen;
  }

  it("has what was recorded sent and then tells why the recording stopped", async () => {
    const seen = await mountView();
    await fake.resolve("stopRecording", { id: 6, seconds: 2, failure: clockless });
    expect(fake.callsOf("sendDictation")).toEqual([[{ kind: "pending", id: 6 }]]);
    await fake.resolve("sendDictation", { kind: "transcribed", text: "what was said" });
    expect(seen.dictation.text).toBe("what was said");
    expect(seen.dictation.phase).toBe("idle");
    expect(status()).toContain(sentence);
  });

  it("with live text uses it, drops the recording and tells why the recording stopped", async () => {
    const seen = await mountView();
    await fake.resolve("stopRecording", { id: 8, seconds: 2, liveText: "spoken live", failure: clockless });
    await fake.resolve("discardDictation", null);
    expect(seen.dictation.text).toBe("spoken live");
    expect(fake.callsOf("sendDictation")).toEqual([]);
    expect(status()).toContain(sentence);
  });

  it("a send that fails after it shows its own failure in its place", async () => {
    const seen = await mountView();
    await fake.resolve("stopRecording", { id: 6, seconds: 2, failure: clockless });
    await fake.reject("sendDictation", { kind: "dictation", message: "no network", code: "network", pending: 6 });
    expect(seen.dictation.waiting).toEqual([6]);
    expect(status()).not.toContain(sentence);
    expect(status()).toContain("The service could not be reached.");
  });
});

describe("consent", () => {
  async function askedForConsent(seen: Seen) {
    await recording(seen);
    act(() => seen.dictation.toggle());
    await fake.resolve("stopRecording", { id: 3, seconds: 1 });
    await fake.resolve("sendDictation", { kind: "needsConsent" });
    expect(seen.dictation.consentNeeded).toBe(true);
  }

  it("\"Don't send\" on a held recording sends it once more, which keeps it, and lists it", async () => {
    const { seen } = mount();
    await askedForConsent(seen);
    fake.script("setConsent", () => ({ ...testSettings(), dataProcessingConsent: false }));
    fake.script("unsentList", () => [kept("a")]);
    act(() => seen.dictation.answerConsent(false));
    await flush();
    expect(fake.callsOf("setConsent")).toEqual([[false]]);
    expect(fake.callsOf("sendDictation")).toEqual([[{ kind: "pending", id: 3 }], [{ kind: "pending", id: 3 }]]);
    await fake.resolve("sendDictation", { kind: "held", recording: kept("a") });
    expect(seen.dictation.notice).toEqual({ kind: "held" });
    expect(seen.dictation.unsent).toEqual([kept("a")]);
    expect(seen.dictation.consentNeeded).toBe(false);
  });

  it("\"Don't send\" on a kept recording sends nothing and \"Allow\" sends it", async () => {
    fake.script("unsentList", () => [kept("k")]);
    const { seen } = mount();
    await flush();
    act(() => seen.dictation.sendUnsent("k"));
    await fake.resolve("sendDictation", { kind: "needsConsent" });
    fake.script("setConsent", (consent) => ({ ...testSettings(), dataProcessingConsent: consent }));
    act(() => seen.dictation.answerConsent(false));
    await flush();
    expect(fake.callsOf("sendDictation")).toHaveLength(1);
    expect(seen.dictation.phase).toBe("idle");

    act(() => seen.dictation.sendUnsent("k"));
    await fake.resolve("sendDictation", { kind: "needsConsent" });
    act(() => seen.dictation.answerConsent(true));
    await flush();
    expect(fake.callsOf("sendDictation")).toEqual([
      [{ kind: "unsent", id: "k" }],
      [{ kind: "unsent", id: "k" }],
      [{ kind: "unsent", id: "k" }],
    ]);
  });

  it("reopens the prompt when the answer cannot be stored, and refuses to record meanwhile", async () => {
    const { seen } = mount();
    await askedForConsent(seen);
    act(() => seen.dictation.toggle());
    expect(fake.callsOf("startRecording")).toHaveLength(1);
    act(() => seen.dictation.answerConsent(true));
    await fake.reject("setConsent", { kind: "settings", message: "disk full" });
    expect(seen.dictation.consentNeeded).toBe(true);
    expect(seen.dictation.error?.message).toBe("disk full");
    // No drop hint while the prompt is open.
    fake.emit("drag://over");
    expect(seen.dictation.dropActive).toBe(false);
    fake.emit("drag://drop", { paths: ["/tmp/a.wav"] });
    expect(fake.callsOf("openFile")).toEqual([]);
  });
});

describe("recordings that could not be sent", () => {
  it("a failure carrying pending 7 twice adds 7 to waiting once; sending again takes it out", async () => {
    const { seen } = mount();
    const failure = { kind: "dictation", message: "no network", code: "network", pending: 7 };
    for (let i = 0; i < 2; i++) {
      await recording(seen);
      act(() => seen.dictation.toggle());
      await fake.resolve("stopRecording", { id: 7, seconds: 1 });
      await fake.reject("sendDictation", failure);
    }
    expect(seen.dictation.waiting).toEqual([7]);
    act(() => seen.dictation.retryPending(7));
    expect(seen.dictation.waiting).toEqual([]);
    await fake.reject("sendDictation", failure);
    expect(seen.dictation.waiting).toEqual([7]);
  });

  it("discarding keeps the id when the backend refuses", async () => {
    const { seen } = mount();
    await recording(seen);
    act(() => seen.dictation.toggle());
    await fake.resolve("stopRecording", { id: 5, seconds: 1 });
    await fake.reject("sendDictation", { kind: "dictation", message: "x", pending: 5 });
    act(() => seen.dictation.discardPending(5));
    await fake.reject("discardDictation", { kind: "dictation", message: "still busy" });
    expect(seen.dictation.waiting).toEqual([5]);
    act(() => seen.dictation.discardPending(5));
    await fake.resolve("discardDictation", null);
    expect(seen.dictation.waiting).toEqual([]);
  });

  it("a failure that kept the recording reloads the kept list", async () => {
    const { seen } = mount();
    await recording(seen);
    act(() => seen.dictation.toggle());
    await fake.resolve("stopRecording", { id: 1, seconds: 1 });
    fake.script("unsentList", () => [kept("b")]);
    await fake.reject("sendDictation", { kind: "dictation", message: "x", kept: kept("b") });
    expect(seen.dictation.unsent).toEqual([kept("b")]);
    expect(seen.dictation.waiting).toEqual([]);
  });
});

describe("insertAtSelection", () => {
  it.each<[string, string, string, { start: number; end?: number } | null, string, number]>([
    ["an empty field", "", "  hello ", null, "hello", 5],
    ["the end of a text ending in a letter", "Hello", "world", null, "Hello world", 11],
    ["the end of a text ending in a space", "Hello ", "world", null, "Hello world", 11],
    ["the caret inside a word's gap", "Hello world", "big", { start: 5, end: 5 }, "Hello big world", 9],
    ["a selected range", "Hello dear world", "big", { start: 6, end: 10 }, "Hello big world", 9],
    ["the start of the text", "world", "Hello", { start: 0, end: 0 }, "Hello world", 5],
    ["a selection past the end", "ab", "c", { start: 10, end: 20 }, "ab c", 4],
    ["an end before the start", "abcd", "X", { start: 2, end: 1 }, "ab X cd", 4],
    ["a missing end", "ab cd", "X", { start: 2 }, "ab X", 4],
  ])("at %s", (_, text, transcript, selection, result, caret) => {
    expect(insertAtSelection(text, transcript, selection)).toEqual({ text: result, caret });
  });

  it.each([
    ["", "b", "b"],
    ["a", "", "a"],
    ["a", "b", "a b"],
    ["a ", "b", "a b"],
    ["a", "\nb", "a\nb"],
  ])("joinTexts(%j, %j) is %j", (a, b, joined) => {
    expect(joinTexts(a, b)).toBe(joined);
  });
});

describe("clearing the field", () => {
  it("puts the text in the history and empties the field at once", async () => {
    const { seen } = mount();
    act(() => seen.dictation.setText("Note one"));
    act(() => seen.dictation.fieldClear.run());
    expect(seen.dictation.text).toBe("");
    expect(seen.dictation.fieldClear.clearing).toBe(true);
    act(() => seen.dictation.fieldClear.run());
    expect(fake.callsOf("historyAdd")).toEqual([["Note one"]]);
    await fake.resolve("historyAdd", { kind: "sameAsLast" });
    expect(seen.dictation.fieldClear.clearing).toBe(false);
    expect(seen.dictation.text).toBe("");
  });

  it("a failing history_add puts the old text back in front of what was typed meanwhile", async () => {
    const { seen } = mount();
    act(() => seen.dictation.setText("Old text"));
    act(() => seen.dictation.fieldClear.run());
    act(() => seen.dictation.setText("new"));
    await fake.reject("historyAdd", { kind: "history", message: "locked", code: "locked" });
    expect(seen.dictation.text).toBe("Old text new");
    expect(seen.dictation.fieldClear.error?.code).toBe("locked");
    expect(seen.dictation.fieldClear.clearing).toBe(false);
  });
});

describe("dropped files", () => {
  it("a drop of three files opens only the first and sends it", async () => {
    const { seen } = mount();
    fake.emit("drag://over");
    expect(seen.dictation.dropActive).toBe(true);
    fake.emit("drag://drop", { paths: ["/home/u/a.mp3", "/home/u/b.mp3", "/home/u/c.mp3"] });
    expect(seen.dictation.dropActive).toBe(false);
    expect(seen.dictation.phase).toBe("opening");
    expect(fake.callsOf("openFile")).toEqual([["/home/u/a.mp3"]]);
    await fake.resolve("openFile", { id: 11, seconds: 30 });
    expect(fake.callsOf("sendDictation")).toEqual([[{ kind: "pending", id: 11 }]]);
  });

  it("a drop while recording or sending opens nothing and shows no drop target", async () => {
    const { seen } = mount();
    await recording(seen);
    fake.emit("drag://over");
    expect(seen.dictation.dropActive).toBe(false);
    fake.emit("drag://drop", { paths: ["/a.wav"] });
    act(() => seen.dictation.toggle());
    await fake.resolve("stopRecording", { id: 1, seconds: 1 });
    fake.emit("drag://drop", { paths: ["/a.wav"] });
    expect(fake.callsOf("openFile")).toEqual([]);
  });

  it("a cancelled dialog returns to idle and a failed one shows the error", async () => {
    const { seen } = mount();
    act(() => seen.dictation.pickFile("Open an audio file"));
    expect(fake.callsOf("pickFile")).toEqual([["Open an audio file"]]);
    await fake.resolve("pickFile", null);
    expect(seen.dictation.phase).toBe("idle");
    act(() => seen.dictation.pickFile("Open an audio file"));
    await fake.reject("pickFile", { kind: "file", message: "bad", code: "fileUnsupported" });
    expect(seen.dictation.phase).toBe("idle");
    expect(seen.dictation.error?.code).toBe("fileUnsupported");
    expect(fake.callsOf("sendDictation")).toEqual([]);
  });
});

describe("copy after dictation", () => {
  it.each<[CopyAfter, string[]]>([
    ["field", ["Start here new words"]],
    ["dictation", ["new words"]],
    ["off", []],
  ])("%s copies %j", async (mode, copies) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    fake.script("writeClipboardText", () => null);
    const { seen } = mount(mode);
    act(() => seen.dictation.setText("Start here"));
    await recording(seen);
    act(() => seen.dictation.toggle());
    await fake.resolve("stopRecording", { id: 1, seconds: 1 });
    await fake.resolve("sendDictation", { kind: "transcribed", text: "new words" });
    await flush();
    expect(fake.callsOf("writeClipboardText")).toEqual(copies.map((c) => [c]));
    expect(seen.copyAfter.copied).toBe(copies.length > 0);
    act(() => vi.advanceTimersByTime(1499));
    expect(seen.copyAfter.copied).toBe(copies.length > 0);
    act(() => vi.advanceTimersByTime(1));
    expect(seen.copyAfter.copied).toBe(false);
  });

  it("a failing copy keeps its error until the next recording starts", async () => {
    fake.script("writeClipboardText", () => {
      throw { kind: "app", message: "no clipboard" };
    });
    const { seen } = mount("dictation");
    await recording(seen);
    fake.emit("dictation://stop");
    await fake.resolve("stopRecording", { id: 1, seconds: 1, liveText: "hi" });
    await flush();
    expect(seen.copyAfter.error?.message).toBe("no clipboard");
    expect(seen.dictation.text).toBe("hi");
    act(() => seen.dictation.toggle());
    expect(seen.copyAfter.error).toBeNull();
  });
});

it("useDictation outside its provider says so", () => {
  function Lonely() {
    useDictation();
    return null;
  }
  const spy = vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => render(<Lonely />)).toThrow("useDictation must be used inside <DictationProvider>");
  spy.mockRestore();
});
