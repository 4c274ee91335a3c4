import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
// The backend's table of commands, in its own source.
import dispatchSource from "../../desktop/src/commands/dispatch.cpp?raw";
import { api, clipboard, processControl, updater, windowControls, type FileDrag } from "./api";

// The bridge as WebKit gives it to the page: postMessage answers with the
// reply envelope as text.
let posted: unknown[] = [];
let answer: (message: unknown) => Promise<unknown>;

beforeEach(() => {
  posted = [];
  answer = () => Promise.resolve('{"ok":true,"value":null}');
  window.webkit = {
    messageHandlers: {
      kelmor: {
        postMessage: (message: unknown) => {
          posted.push(message);
          return answer(message);
        },
      },
    },
  };
});

afterEach(() => {
  delete window.webkit;
});

const settings = { uiLanguage: null, theme: "dark", historyEnabled: true } as never;

type Call = [string, () => Promise<unknown>, string, Record<string, unknown>];
const calls: Call[] = [
  ["appInfo", () => api.appInfo(), "app_info", {}],
  ["getSettings", () => api.getSettings(), "settings_get", {}],
  ["setSettings", () => api.setSettings(settings), "settings_set", { settings }],
  ["setConsent", () => api.setConsent(true), "consent_set", { consent: true }],
  ["setConsent null", () => api.setConsent(null), "consent_set", { consent: null }],
  ["uiLanguageApplied", () => api.uiLanguageApplied("de"), "ui_language_applied", { language: "de" }],
  ["hideWindow", () => api.hideWindow(), "window_hide", {}],
  ["setShortcut", () => api.setShortcut("CommandOrControl+Shift+D"), "shortcut_set", { accelerator: "CommandOrControl+Shift+D" }],
  ["setShortcut default", () => api.setShortcut(null), "shortcut_set", { accelerator: null }],
  ["audioDevices", () => api.audioDevices(), "audio_devices", {}],
  ["startRecording", () => api.startRecording(), "recording_start", {}],
  ["stopRecording", () => api.stopRecording(), "recording_stop", {}],
  ["sendDictation pending", () => api.sendDictation({ kind: "pending", id: 3 }), "dictation_send", { source: { kind: "pending", id: 3 } }],
  ["sendDictation unsent", () => api.sendDictation({ kind: "unsent", id: "u1" }), "dictation_send", { source: { kind: "unsent", id: "u1" } }],
  ["discardDictation", () => api.discardDictation(4), "dictation_discard", { id: 4 }],
  ["unsentList", () => api.unsentList(), "unsent_list", {}],
  ["unsentDelete", () => api.unsentDelete("u2"), "unsent_delete", { id: "u2" }],
  ["pickFile", () => api.pickFile("Open an audio file"), "file_pick", { title: "Open an audio file" }],
  ["openFile", () => api.openFile("/home/a/b.wav"), "file_open", { path: "/home/a/b.wav" }],
  ["keysStatus", () => api.keysStatus(), "keys_status", {}],
  ["saveKey", () => api.saveKey("mistral", "sk-1"), "key_save", { group: "mistral", key: "sk-1" }],
  ["checkKey", () => api.checkKey("google"), "key_check", { group: "google" }],
  ["deleteKey", () => api.deleteKey("anthropic"), "key_delete", { group: "anthropic" }],
  ["openKeyPage", () => api.openKeyPage("elevenlabs"), "key_page_open", { group: "elevenlabs" }],
  ["unlockKeyring", () => api.unlockKeyring(), "keyring_unlock", {}],
  ["openLoginItems", () => api.openLoginItems(), "login_items_open", {}],
  ["sttModels", () => api.sttModels("gemini"), "stt_models", { provider: "gemini" }],
  ["aiRun", () => api.aiRun({ kind: "summarize" }, "t"), "ai_run", { action: { kind: "summarize" }, text: "t" }],
  [
    "aiRun custom",
    () => api.aiRun({ kind: "custom", instruction: "shorter" }, "t"),
    "ai_run",
    { action: { kind: "custom", instruction: "shorter" }, text: "t" },
  ],
  ["aiSummary", () => api.aiSummary("long"), "ai_summary", { text: "long" }],
  ["llmModels", () => api.llmModels("anthropic"), "llm_models", { provider: "anthropic" }],
  ["speechRead", () => api.speechRead("hello"), "speech_read", { text: "hello" }],
  ["speechStop", () => api.speechStop(), "speech_stop", {}],
  ["speechPause", () => api.speechPause(), "speech_pause", {}],
  ["speechResume", () => api.speechResume(), "speech_resume", {}],
  ["ttsVoices", () => api.ttsVoices("mistral"), "tts_voices", { provider: "mistral" }],
  ["pickTextFile", () => api.pickTextFile("Open a text"), "text_pick", { title: "Open a text" }],
  ["historyList", () => api.historyList(), "history_list", {}],
  ["historyAdd", () => api.historyAdd("words"), "history_add", { text: "words" }],
  ["historyDelete", () => api.historyDelete(9), "history_delete", { id: 9 }],
  ["historyClear", () => api.historyClear(), "history_clear", {}],
  ["draftSave", () => api.draftSave({ dictation: "a", speech: "b" }), "draft_save", { draft: { dictation: "a", speech: "b" } }],
  ["draftTake", () => api.draftTake(), "draft_take", {}],
  ["draftTake again", () => api.draftTake({ again: true }), "draft_take", { again: true }],
  ["draftTake again, quiet", () => api.draftTake({ again: true, quiet: true }), "draft_take", { again: true, quiet: true }],
  ["draftDiscard", () => api.draftDiscard(), "draft_discard", {}],
  ["draftKeep", () => api.draftKeep({ dictation: "a", speech: "" }), "draft_keep", { draft: { dictation: "a", speech: "" } }],
  ["draftKeep at the end, nothing new", () => api.draftKeep(null, true), "draft_keep", { draft: null, ending: true }],
  [
    "draftKeep before the take is over",
    () => api.draftKeep({ dictation: "a", speech: "" }, false, true),
    "draft_keep",
    { draft: { dictation: "a", speech: "" }, taking: true },
  ],
  ["windowMarkRestart", () => api.windowMarkRestart("1.0.2"), "window_mark_restart", { version: "1.0.2" }],
  ["windowUnmarkRestart", () => api.windowUnmarkRestart(), "window_unmark_restart", {}],
];

// The platform's updater and process control, as the page's grant names them.
const platformCalls: Call[] = [
  ["updater.check", () => updater.check(30_000), "plugin:updater|check", { timeout: 30_000 }],
  ["updater.download", () => updater.download(3, 1_800_000), "plugin:updater|download", { rid: 3, timeout: 1_800_000 }],
  ["updater.install", () => updater.install(3), "plugin:updater|install", { rid: 3 }],
  ["updater.close", () => updater.close(3), "plugin:resources|close", { rid: 3 }],
  ["processControl.restart", () => processControl.restart(), "plugin:process|restart", {}],
];

describe("commands", () => {
  it.each([...calls, ...platformCalls])("%s posts its command with exactly its argument keys", async (_, run, cmd, args) => {
    await expect(run()).resolves.toBeNull();
    expect(posted).toStrictEqual([{ cmd, args }]);
  });

  it("writes the clipboard through the window's own operation", async () => {
    await expect(clipboard.writeText("a\nb")).resolves.toBeNull();
    expect(posted).toStrictEqual([{ cmd: "plugin:clipboard-manager|write_text", args: { text: "a\nb" } }]);
  });

  it("minimizes, drags and maximizes the window through the window's own operations", async () => {
    await expect(windowControls.minimize()).resolves.toBeNull();
    await expect(windowControls.startDragging()).resolves.toBeNull();
    await expect(windowControls.toggleMaximize()).resolves.toBeNull();
    expect(posted).toStrictEqual([
      { cmd: "plugin:window|minimize", args: {} },
      { cmd: "plugin:window|start_dragging", args: {} },
      { cmd: "plugin:window|internal_toggle_maximize", args: {} },
    ]);
  });

  it("has one method for each of the backend's commands", () => {
    const start = dispatchSource.indexOf("kCommands[] = {");
    const table = dispatchSource.slice(start, dispatchSource.indexOf("};", start));
    const backend = [...table.matchAll(/\{"(\w+)", [MBN]\}/g)].map((m) => m[1]).sort();
    expect(backend).toHaveLength(43);
    expect([...new Set(calls.map(([, , cmd]) => cmd))].sort()).toEqual(backend);
    const methods = Object.keys(api).filter((name) => !name.startsWith("on"));
    expect(methods).toHaveLength(43);
    expect([...new Set(calls.map(([name]) => name.split(" ")[0]))].sort()).toEqual(methods.sort());
  });

  const error = { code: "missingKey", group: "openai", kind: "dictation", message: "no API key is stored for openai" };
  it.each<[string, () => Promise<unknown>, { value: unknown } | { error: unknown }]>([
    ["a result", () => Promise.resolve('{"ok":true,"value":{"id":3,"seconds":1.5}}'), { value: { id: 3, seconds: 1.5 } }],
    ["a result of null", () => Promise.resolve('{"ok":true,"value":null}'), { value: null }],
    ["the backend's error object, unchanged", () => Promise.resolve(JSON.stringify({ ok: false, error })), { error }],
    [
      "the framework's plain-text refusal",
      () => Promise.resolve('{"ok":false,"error":"Command app_info not found"}'),
      { error: "Command app_info not found" },
    ],
    [
      "an answer that is not JSON",
      () => Promise.resolve("{ok"),
      { error: { kind: "app", message: "the answer of the backend could not be read" } },
    ],
    [
      "an answer without ok",
      () => Promise.resolve('{"value":1}'),
      { error: { kind: "app", message: "the answer of the backend could not be read" } },
    ],
    [
      "an answer that is no text",
      () => Promise.resolve({ ok: true, value: 1 }),
      { error: { kind: "app", message: "the answer of the backend could not be read" } },
    ],
    [
      "a bridge that rejects",
      () => Promise.reject(new Error("the page was reloaded")),
      { error: { kind: "app", message: "command app_info got no answer: the page was reloaded" } },
    ],
    [
      "a bridge that throws",
      () => {
        throw new TypeError("DataCloneError");
      },
      { error: { kind: "app", message: "command app_info could not be sent: DataCloneError" } },
    ],
  ])("reads %s", async (_, reply, want) => {
    answer = reply;
    const result = api.appInfo();
    if ("value" in want) await expect(result).resolves.toStrictEqual(want.value);
    else await expect(result).rejects.toStrictEqual(want.error);
  });

  it.each<[string, () => unknown]>([
    [
      "a cycle",
      () => {
        const draft: Record<string, unknown> = { dictation: "a" };
        draft.speech = draft;
        return draft;
      },
    ],
    ["a BigInt", () => ({ dictation: "a", speech: 1n })],
  ])("fails at once, posting nothing, for arguments with %s", async (_, draft) => {
    const result = api.draftSave(draft() as never);
    await expect(result).rejects.toMatchObject({ kind: "app", message: expect.stringMatching(/^the arguments of command draft_save cannot be sent: /) });
    expect(posted).toEqual([]);
  });

  it("posts what JSON makes of the arguments", async () => {
    await api.draftSave({ dictation: "a", speech: undefined, extra: new Date(0) } as never);
    expect(posted).toStrictEqual([{ cmd: "draft_save", args: { draft: { dictation: "a", extra: "1970-01-01T00:00:00.000Z" } } }]);
  });

  it("fails outside the application's window", async () => {
    delete window.webkit;
    await expect(api.hideWindow()).rejects.toStrictEqual({
      kind: "app",
      message: "command window_hide cannot be sent: the page runs outside Kelmor",
    });
  });
});

describe("events", () => {
  const emit = (name: string, payload: unknown) => window.__kelmorEmit!(name, payload);

  it.each<[string, (h: (v?: unknown) => void) => Promise<() => void>, string, unknown, unknown[]]>([
    ["onDictationToggle", (h) => api.onDictationToggle(() => h()), "dictation://toggle", null, []],
    ["onDictationStop", (h) => api.onDictationStop(() => h()), "dictation://stop", null, []],
    ["onRecordingLevel", (h) => api.onRecordingLevel(h), "recording://level", 0.25, [0.25]],
    ["onSpeechProgress", (h) => api.onSpeechProgress(h), "speech://progress", { part: 2, parts: 5 }, [{ part: 2, parts: 5 }]],
    ["onLivePartial", (h) => api.onLivePartial(h), "live://partial", "so far", ["so far"]],
    ["onKeychainPrompt", (h) => api.onKeychainPrompt(h), "keychain://prompt", "create", ["create"]],
  ])("%s hears its event until it is removed", async (_, on, name, payload, args) => {
    const handler = vi.fn();
    const unlisten = await on(handler);
    emit("some://other", payload);
    emit(name, payload);
    expect(handler.mock.calls).toEqual([args]);
    unlisten();
    emit(name, payload);
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it.each<[unknown, string | null]>([
    ["unlock", "unlock"],
    ["unlockKeePassXc", "unlockKeePassXc"],
    ["access", "access"],
    // A prompt the page does not know yet still waits on the keyring.
    ["confirm", "unlock"],
    [true, "unlock"],
    [null, null],
    [false, null],
  ])("the keyring's prompt %j reads as %j", async (payload, want) => {
    const handler = vi.fn();
    const unlisten = await api.onKeychainPrompt(handler);
    emit("keychain://prompt", payload);
    expect(handler.mock.calls).toEqual([[want]]);
    unlisten();
  });

  it("keeps each registration apart, and one failing handler does not stop the next", async () => {
    const reported = vi.fn();
    vi.stubGlobal("reportError", reported);
    const failing = vi.fn(() => {
      throw new Error("handler failed");
    });
    const handler = vi.fn();
    const removeFailing = await api.onRecordingLevel(failing);
    const first = await api.onRecordingLevel(handler);
    const second = await api.onRecordingLevel(handler);
    emit("recording://level", 0.5);
    expect(handler).toHaveBeenCalledTimes(2);
    expect(reported).toHaveBeenCalledWith(new Error("handler failed"));
    first();
    first();
    emit("recording://level", 0.5);
    expect(handler).toHaveBeenCalledTimes(3);
    second();
    removeFailing();
    vi.unstubAllGlobals();
  });

  it("turns the window's drag events into file-drag notices", async () => {
    const notices: FileDrag[] = [];
    const unlisten = await api.onFileDrag((n) => notices.push(n));
    emit("drag://enter", { paths: ["/tmp/a.wav"], position: { x: 1, y: 2 } });
    emit("drag://over", { position: { x: 3, y: 4 } });
    emit("drag://leave", null);
    emit("drag://drop", { paths: ["/tmp/a.wav", "/tmp/b c.mp3"], position: { x: 5, y: 6 } });
    expect(notices).toStrictEqual([
      { kind: "over" },
      { kind: "over" },
      { kind: "leave" },
      { kind: "drop", paths: ["/tmp/a.wav", "/tmp/b c.mp3"] },
    ]);
    unlisten();
    emit("drag://drop", { paths: ["/tmp/c.wav"] });
    expect(notices).toHaveLength(4);
  });
});
