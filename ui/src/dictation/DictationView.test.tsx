import { act, useState } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo, InputDevice, Settings } from "../api";
import { i18n, initI18n } from "../i18n";
import { testAppInfo, testSettings } from "../testing/app";
import { renderDictation } from "../testing/dictation";
import { fakeApi, flush, type FakeApi } from "../testing/fakeApi";
import { DictationView } from "./DictationView";
import { formatElapsed } from "./elapsed";

let fake: FakeApi;
let view: Awaited<ReturnType<typeof renderDictation>> | undefined;

const byLabel = (label: string) => document.querySelector<HTMLElement>(`[aria-label="${label}"]`);
const button = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>("button")].find(
    (b) => (b.getAttribute("aria-label") ?? b.textContent) === name,
  );
const field = () => byLabel("Dictated text") as HTMLTextAreaElement;
const status = () => document.querySelector("[data-testid=status]")?.textContent ?? "";
const click = (element: HTMLElement | null | undefined) => {
  if (!element) throw new Error("no such control");
  act(() => element.click());
};
function type(element: HTMLTextAreaElement, value: string) {
  act(() => {
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")?.set;
    setter?.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function startRecording() {
  click(button("Record"));
  await fake.resolve("startRecording", null);
}

beforeAll(async () => {
  await initI18n("en");
});

beforeEach(() => {
  fake = fakeApi();
  fake.script("unsentList", () => []);
  fake.script("audioDevices", () => [{ id: "hw:0", name: "Built-in Audio", isDefault: true }]);
  fake.script("aiSummary", () => null);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
  vi.useRealTimers();
});

describe("the record button", () => {
  it.each([
    [true, "Record (Ctrl+D)"],
    [false, "Record"],
  ])("with the shortcut registered %s has the tooltip %j", async (registered, tooltip) => {
    view = await renderDictation({ appInfo: { ...testAppInfo, shortcutRegistered: registered } });
    expect(button("Record")?.title).toBe(tooltip);
  });

  it.each<[AppInfo["shortcutReach"], boolean, string, string]>([
    ["everywhere", true, "Press the round record button or Ctrl+D and speak. Your dictation lands here at the cursor, and you can edit it like any text.", "Record (Ctrl+D)"],
    ["x11Apps", true, "Press the round record button and speak, or Ctrl+D while an X11 app has the focus. Your dictation lands here at the cursor, and you can edit it like any text.", "Record (Ctrl+D in X11 apps)"],
    ["everywhere", false, "Press the round record button and speak. Your dictation lands here at the cursor, and you can edit it like any text.", "Record"],
    ["none", false, "Press the round record button and speak. Your dictation lands here at the cursor, and you can edit it like any text.", "Record"],
    ["none", true, "Press the round record button and speak. Your dictation lands here at the cursor, and you can edit it like any text.", "Record"],
  ])("reaching %s, registered %s, the field's placeholder and the button's tooltip name the shortcut only where it works", async (reach, registered, placeholder, tooltip) => {
    view = await renderDictation({ appInfo: { ...testAppInfo, shortcutRegistered: registered, shortcutReach: reach } });
    expect(field().placeholder).toBe(placeholder);
    expect(button("Record")?.title).toBe(tooltip);
  });

  it.each([
    [0, 3],
    [0.5, 9],
    [1, 15],
  ])("a level of %s draws a %s px ring", async (level, px) => {
    view = await renderDictation();
    await startRecording();
    fake.emit("recording://level", level);
    const stop = button("Stop");
    expect(stop?.style.boxShadow).toContain(`0 0 0 ${px}px`);
    expect((byLabel("Microphone level") as HTMLMeterElement).value).toBe(level);
  });

  it("counts the recording's time under it and reads busy phases there", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(1_800_000_000_000);
    view = await renderDictation();
    click(button("Record"));
    expect(button("Starting…")?.getAttribute("aria-disabled")).toBe("true");
    await fake.resolve("startRecording", null);
    act(() => vi.advanceTimersByTime(75_000));
    expect(view.container.textContent).toContain("1:15");
    click(button("Stop"));
    expect(button("Transcribing…")).toBeDefined();
    click(button("Transcribing…"));
    expect(fake.callsOf("stopRecording")).toHaveLength(1);
  });

  it("hands the focus from the hidden microphone list to the button once recording", async () => {
    view = await renderDictation();
    await flush();
    const list = byLabel("Microphone");
    act(() => list?.focus());
    fake.emit("dictation://toggle");
    await fake.resolve("startRecording", null);
    expect(document.activeElement).toBe(button("Stop"));
  });

  it.each([
    [0, "0:00"],
    [999, "0:00"],
    [75_000, "1:15"],
    [3_725_000, "62:05"],
    [-5, "0:00"],
  ])("%s ms reads %s", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});

describe("the live transcript", () => {
  const live = () => byLabel("Live transcript")?.textContent ?? null;

  it("shows only text of the running recording", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(1_800_000_000_000);
    view = await renderDictation();
    await startRecording();
    expect(live()).toBeNull();
    fake.emit("live://partial", "hello there");
    expect(live()).toBe("hello there");
    click(button("Stop"));
    expect(live()).toBeNull();
    await fake.resolve("stopRecording", { id: 1, seconds: 1, liveText: "hello there" });
    vi.setSystemTime(1_800_000_060_000);
    await startRecording();
    expect(live()).toBeNull();
    fake.emit("live://partial", "second");
    expect(live()).toBe("second");
  });
});

describe("the microphone choice", () => {
  function withDevice(id: string | null, name: string | null): Settings {
    const settings = testSettings();
    settings.dictation = { ...settings.dictation, inputDevice: id, inputDeviceName: name };
    return settings;
  }
  const pill = () => document.querySelector("[data-testid=microphone-pill]")?.textContent;
  const options = () => [...(byLabel("Microphone") as HTMLSelectElement).options].map((o) => o.textContent);

  it("lists an unplugged stored device as not connected and shows the default's name", async () => {
    view = await renderDictation({ settings: withDevice("usb-1", "USB Mic") });
    await flush();
    expect(pill()).toBe("Built-in Audio");
    expect(options()).toEqual(["System default (Built-in Audio)", "USB Mic, not connected"]);
  });

  it("names the default once, as the first entry, unless it is the stored choice", async () => {
    fake.script("audioDevices", () => [
      { id: "pipewire", name: "PipeWire Sound Server", isDefault: false },
      { id: "default", name: "PipeWire Media Server", isDefault: true },
    ]);
    view = await renderDictation();
    await flush();
    expect(pill()).toBe("PipeWire Media Server");
    expect(options()).toEqual(["System default (PipeWire Media Server)", "PipeWire Sound Server"]);
    view.unmount();
    view = await renderDictation({ settings: withDevice("default", "PipeWire Media Server") });
    await flush();
    expect(options()).toEqual([
      "System default (PipeWire Media Server)",
      "PipeWire Sound Server",
      "PipeWire Media Server",
    ]);
    expect((byLabel("Microphone") as HTMLSelectElement).value).toBe("default");
  });

  it("before any list, and after a failure, reads Microphone with the stored name", async () => {
    fake.script("audioDevices", () => {
      throw { kind: "audio", message: "no" };
    });
    view = await renderDictation({ settings: withDevice("usb-1", "USB Mic") });
    await flush();
    expect(pill()).toBe("Microphone");
    expect(options()).toEqual(["System default", "USB Mic"]);
  });

  it("keeps the list while the sound server does not answer", async () => {
    let hung = false;
    fake.script("audioDevices", () => {
      if (hung) throw { kind: "audio", code: "soundServerNoAnswer", message: "the microphone failed: the sound server does not answer" };
      return [
        { id: "pulse", name: "PulseAudio Sound Server", isDefault: false },
        { id: "default", name: "PulseAudio", isDefault: true },
      ];
    });
    view = await renderDictation({ settings: withDevice("default", "PulseAudio") });
    await flush();
    hung = true;
    act(() => window.dispatchEvent(new Event("focus")));
    await flush();
    expect(fake.callsOf("audioDevices").length).toBeGreaterThan(1);
    expect(pill()).toBe("PulseAudio");
    expect(options()).toEqual(["System default (PulseAudio)", "PulseAudio Sound Server", "PulseAudio"]);
  });

  it("stores a renamed device's new name once, and a choice with its name", async () => {
    const devices: InputDevice[] = [
      { id: "hw:0", name: "Built-in Audio", isDefault: true },
      { id: "usb-1", name: "USB Mic (2)", isDefault: false },
    ];
    fake.script("audioDevices", () => devices);
    const patches: Partial<Settings>[] = [];
    view = await renderDictation({ settings: withDevice("usb-1", "USB Mic"), onUpdate: (p) => patches.push(p) });
    await flush();
    act(() => window.dispatchEvent(new Event("focus")));
    await flush();
    expect(patches.map((p) => p.dictation?.inputDeviceName)).toEqual(["USB Mic (2)"]);
    expect(pill()).toBe("USB Mic (2)");
    const select = byLabel("Microphone") as HTMLSelectElement;
    act(() => {
      select.value = "";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(patches.at(-1)?.dictation).toMatchObject({ inputDevice: null, inputDeviceName: null });
  });

  it("does not save a renamed device's name again after that save failed", async () => {
    fake.script("audioDevices", () => [{ id: "usb-1", name: "USB Mic (2)", isDefault: true }]);
    const patches: Partial<Settings>[] = [];
    view = await renderDictation({
      settings: withDevice("usb-1", "USB Mic"),
      onUpdate: (p) => {
        patches.push(p);
        return "refused";
      },
    });
    await flush();
    await flush();
    act(() => window.dispatchEvent(new Event("focus")));
    await flush();
    expect(patches.map((p) => p.dictation?.inputDeviceName)).toEqual(["USB Mic (2)"]);
  });
});

describe("the consent dialog", () => {
  async function asked() {
    await startRecording();
    click(button("Stop"));
    await fake.resolve("stopRecording", { id: 3, seconds: 1 });
    await fake.resolve("sendDictation", { kind: "needsConsent" });
  }

  it("opens by itself, and Escape answers \"Don't send\"", async () => {
    fake.script("setConsent", () => ({ ...testSettings(), dataProcessingConsent: false }));
    view = await renderDictation();
    await asked();
    const dialog = document.querySelector("[role=dialog]");
    expect(dialog?.textContent).toContain("Send recordings for transcription?");
    expect(dialog?.textContent).toContain("currently Mistral (EU)");
    expect(button("Record")?.getAttribute("aria-disabled")).toBe("true");
    expect(document.activeElement).toBe(button("Don't send"));
    act(() => {
      document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true }));
    });
    expect(document.activeElement).toBe(button("Allow"));
    act(() => {
      document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    });
    await flush();
    expect(fake.callsOf("setConsent")).toEqual([[false]]);
    expect(document.querySelector("[role=dialog]")).toBeNull();
  });
});

describe("the field and the status line", () => {
  it("puts the caret right after the inserted words", async () => {
    view = await renderDictation();
    type(field(), "Hello world");
    act(() => {
      field().focus();
      field().setSelectionRange(5, 5);
      field().dispatchEvent(new Event("select", { bubbles: true }));
    });
    await startRecording();
    click(button("Stop"));
    await fake.resolve("stopRecording", { id: 1, seconds: 1 });
    await fake.resolve("sendDictation", { kind: "transcribed", text: "big" });
    expect(field().value).toBe("Hello big world");
    expect([field().selectionStart, field().selectionEnd]).toEqual([9, 9]);
  });

  it("after sending was declined, says where a recording is and where sending is turned back on", async () => {
    view = await renderDictation({ settings: { ...testSettings(), dataProcessingConsent: false } });
    await startRecording();
    click(button("Stop"));
    await fake.resolve("stopRecording", { id: 4, seconds: 1 });
    await fake.resolve("sendDictation", {
      kind: "held",
      recording: { id: "20260101T000000Z-1", createdAt: 1_800_000_000, seconds: 1 },
    });
    expect(status()).toBe(
      "Not sent, as you declined sending. The recording is waiting in History. To send again, choose “Ask again” in Settings, under Privacy.",
    );
  });

  it("shows a waiting recording with its hidden legend and sends it again", async () => {
    view = await renderDictation();
    await startRecording();
    click(button("Stop"));
    await fake.resolve("stopRecording", { id: 7, seconds: 1 });
    await fake.reject("sendDictation", { kind: "dictation", message: "offline", code: "network", pending: 7 });
    expect(document.querySelector("legend")?.textContent).toBe("Recording 1");
    expect(status()).toBe(
      "The service could not be reached. Check your connection. The recording waits in memory and is kept as soon as your keyring allows. You can also send it again or discard it.",
    );
    click(button("Send again"));
    expect(fake.callsOf("sendDictation").at(-1)).toEqual([{ kind: "pending", id: 7 }]);
    expect(document.querySelector("legend")).toBeNull();
  });

  it("a waiting recording kept later leaves the waiting list, and the keyring's prompt is named while a send waits on it", async () => {
    view = await renderDictation();
    await startRecording();
    click(button("Stop"));
    await fake.resolve("stopRecording", { id: 7, seconds: 1 });
    fake.emit("keychain://prompt", true);
    expect(button("Waiting for your keyring to be unlocked…")).toBeDefined();
    fake.emit("keychain://prompt", false);
    await fake.reject("sendDictation", {
      kind: "dictation",
      message: "x",
      code: "keychainWaiting",
      detail: "the keyring's prompt was not answered within 2 minutes",
      pending: 7,
    });
    expect(status()).toBe(
      "Your keyring is waiting for you to unlock it. Unlock it in its dialog, then try again. The recording waits in memory and is kept as soon as your keyring allows. You can also send it again or discard it." +
        "Details: the keyring's prompt was not answered within 2 minutes",
    );
    expect(document.querySelector("legend")?.textContent).toBe("Recording 1");
    fake.script("unsentList", () => [{ id: "1000-1000-0", createdAt: 1000, seconds: 1 }]);
    fake.emit("dictation://kept", { id: 7, recording: { id: "1000-1000-0", createdAt: 1000, seconds: 1 } });
    await flush();
    expect(document.querySelector("legend")).toBeNull();
    expect(status()).toBe("The recording that waited in memory is now kept under History, Not sent.");
    expect(button("1 recording not sent yet")).toBeDefined();
  });

  it.each([
    [1, "1 recording not sent yet"],
    [2, "2 recordings not sent yet"],
  ])("%s kept recordings give the link %j", async (count, text) => {
    fake.script("unsentList", () =>
      Array.from({ length: count }, (_, i) => ({ id: `r${i}`, createdAt: 1797416100, seconds: 2 })),
    );
    const onShowHistory = vi.fn();
    const { DictationView } = await import("./DictationView");
    view = await renderDictation({ view: <DictationView onShowHistory={onShowHistory} /> });
    await flush();
    click(button(text));
    expect(onShowHistory).toHaveBeenCalledOnce();
  });

  it("Clear sends the text to the history; a failure puts it back and shows why until dismissed", async () => {
    view = await renderDictation();
    type(field(), "A note");
    click(button("Clear"));
    expect(field().value).toBe("");
    expect(button("Clear")?.getAttribute("aria-disabled")).toBe("true");
    await fake.reject("historyAdd", { kind: "history", message: "x", code: "storage", detail: "disk full" });
    expect(field().value).toBe("A note");
    expect(status()).toBe("Kelmor could not read or write its data. Check that your home folder has free space and can be written to, then try again.Details: disk full");
    // Dismissed from the keyboard, the focus goes on to the field.
    act(() => button("Dismiss")?.focus());
    click(button("Dismiss"));
    expect(status()).toBe("");
    expect(document.activeElement).toBe(field());
  });

  it("a clearing error goes when a recording starts", async () => {
    view = await renderDictation();
    type(field(), "A note");
    click(button("Clear"));
    await fake.reject("historyAdd", { kind: "history", message: "x", code: "storage", detail: "disk full" });
    expect(status()).toBe("Kelmor could not read or write its data. Check that your home folder has free space and can be written to, then try again.Details: disk full");
    await startRecording();
    expect(status()).toBe("");
  });

  it("with several errors at once shows the clearing error, then the dictation's, then the copy's", async () => {
    view = await renderDictation();
    click(button("Record"));
    await fake.reject("startRecording", { kind: "audio", message: "busy", code: "busy" });
    const started = status();
    expect(started).not.toBe("");
    type(field(), "A note");
    click(button("Copy text"));
    await fake.reject("writeClipboardText", { kind: "app", message: "no clipboard" });
    expect(status()).toBe(started);
    click(button("Clear"));
    await fake.reject("historyAdd", { kind: "history", message: "x", code: "storage", detail: "disk full" });
    expect(status()).toBe("Kelmor could not read or write its data. Check that your home folder has free space and can be written to, then try again.Details: disk full");
    click(button("Dismiss"));
    expect(status()).toBe("");
  });

  it("Copy text copies the whole text and shows Copied; a failing copy leaves the text", async () => {
    view = await renderDictation();
    expect(button("Copy text")?.getAttribute("aria-disabled")).toBe("true");
    type(field(), "Copy me");
    click(button("Copy text"));
    expect(fake.callsOf("writeClipboardText")).toEqual([["Copy me"]]);
    await fake.resolve("writeClipboardText", null);
    expect(button("Copied")).toBeDefined();
    click(button("Copied"));
    await fake.reject("writeClipboardText", { kind: "app", message: "no clipboard" });
    expect(status()).toBe("The text could not be put on the clipboard. Try copying it again.Details: no clipboard");
    expect(field().value).toBe("Copy me");
  });
});

// The status line speaks the UI language whole: the microphone's failure in
// the page's own words, what the system said only under "Details:".
describe("a failed recording in the user's language", () => {
  afterEach(async () => {
    await act(() => i18n.changeLanguage("en"));
  });

  it.each([
    [
      "de",
      "Aufnehmen",
      { kind: "audio", code: "noSoundServer", message: "the microphone failed: the sound server is not running" },
      "Der Soundserver läuft nicht, deshalb kann Kelmor nicht aufnehmen. Starte ihn (PipeWire oder PulseAudio), oder wähl unter dem Aufnahmeknopf ein anderes Mikrofon.",
      null,
    ],
    [
      "es",
      "Grabar",
      { kind: "audio", code: "device", message: "the microphone failed: Input/output error", detail: "Input/output error" },
      "El micrófono falló. Vuelve a intentarlo o elige otro micrófono debajo del botón de grabar.",
      "Detalles: Input/output error",
    ],
    [
      "de",
      "Aufnehmen",
      { kind: "audio", code: "soundServerNoAnswer", message: "the microphone failed: the sound server does not answer" },
      "Der Soundserver antwortet nicht, deshalb kann Kelmor nicht aufnehmen. Er hängt: Starte ihn neu (zum Beispiel im Terminal mit „systemctl --user restart pipewire“ oder „systemctl --user restart pulseaudio“), oder melde dich ab und wieder an, und versuch es dann noch einmal.",
      null,
    ],
    [
      "es",
      "Grabar",
      { kind: "audio", code: "soundServerNoAnswer", message: "the microphone failed: the sound server does not answer" },
      "El servidor de sonido no responde, así que Kelmor no puede grabar. Está bloqueado: reinícialo (por ejemplo en un terminal con «systemctl --user restart pipewire» o «systemctl --user restart pulseaudio») o cierra la sesión y vuelve a entrar, y luego inténtalo de nuevo.",
      null,
    ],
    [
      "en",
      "Record",
      { kind: "audio", code: "noSoundServer", message: "the microphone failed: the sound server is not running" },
      "The sound server is not running, so Kelmor cannot record. Start it (PipeWire or PulseAudio), or choose another microphone under the record button.",
      null,
    ],
  ] as const)("%s", async (language, record, failure, sentence, details) => {
    await act(() => i18n.changeLanguage(language));
    view = await renderDictation();
    click(button(record));
    await fake.reject("startRecording", failure);
    const line = document.querySelector("[data-testid=status]")!;
    const detail = line.querySelector("[data-error-detail]");
    expect(detail?.textContent ?? null).toBe(details);
    expect(line.textContent).toBe(sentence + (details ?? ""));
  });
});

describe("the focus", () => {
  // The view as the shell shows it, with takeFocus set from the test.
  let ask: (takeFocus: boolean) => void = () => {};
  function Shown() {
    const [takeFocus, setTakeFocus] = useState(false);
    ask = setTakeFocus;
    return <DictationView onShowHistory={() => {}} takeFocus={takeFocus} />;
  }

  it("goes to the field when the shown view is asked to take it and nothing holds it", async () => {
    view = await renderDictation({ view: <Shown /> });
    expect(document.activeElement).toBe(document.body);
    act(() => ask(true));
    expect(document.activeElement).toBe(field());
  });

  it("stays on the control that holds it", async () => {
    view = await renderDictation({ view: <Shown /> });
    const record = button("Record");
    act(() => record?.focus());
    act(() => ask(true));
    expect(document.activeElement).toBe(record);
  });
});
