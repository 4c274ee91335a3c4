// api.ts — the page's side of the contract with the backend: one method per
// command, with exactly the backend's argument keys, and the listeners of the
// events the backend pushes.
// Guarantees: every call settles — with the backend's result, the backend's
// error value, or a CommandError of kind "app" when the call cannot be made
// or its answer cannot be read; nothing is ever posted that is not JSON.
// Not here: turning a failure into text (errors.ts).
import {
  EVENTS,
  type AiActionName,
  type CopyAfter,
  type KeyGroup,
  type LlmProvider,
  type ResponseLanguage,
  type SttProvider,
  type TtsProvider,
} from "./constants";
import type { CommandError, UnsentRecording } from "./errors";
import type { UiLanguage } from "./i18n";

declare global {
  interface Window {
    webkit?: { messageHandlers?: { kelmor?: { postMessage(message: unknown): Promise<unknown> } } };
    __kelmorEmit?: (name: string, payload: unknown) => void;
  }
}

export interface VocabTerm {
  term: string;
  variants: string[];
  fuzzy: boolean;
}

export interface DictationSettings {
  provider: SttProvider;
  models: Partial<Record<SttProvider, string>>;
  language: string; // "auto" or a spoken-language tag
  inputDevice: string | null;
  inputDeviceName: string | null;
  vocabulary: VocabTerm[];
  speakers: boolean;
  shortcut: string | null;
  copyAfter: CopyAfter;
}

export interface AiSettings {
  provider: LlmProvider;
  models: Partial<Record<LlmProvider, string>>;
  responseLanguage: ResponseLanguage;
  autoSummary: boolean;
}

export interface SpeechSettings {
  provider: TtsProvider;
  voices: Partial<Record<TtsProvider, string>>;
  speed: number;
}

export interface Settings {
  uiLanguage: UiLanguage | null; // null: the system's language
  theme: "system" | "light" | "dark";
  historyEnabled: boolean;
  historyLimit: number;
  lastUpdateCheck: number | null;
  dictation: DictationSettings;
  ai: AiSettings;
  speech: SpeechSettings;
  liveTranscript: boolean;
  dataProcessingConsent: boolean | null; // null: not asked yet
}

export interface AppInfo {
  version: string;
  shortcutLabel: string;
  shortcutRegistered: boolean;
  settingsRecoveredFrom: string | null;
  loginItems: boolean;
  nativeWindowControls: boolean;
  // Where a registered shortcut is heard: from every app; under Wayland only
  // while an X11 app has the focus; nowhere, as the session gives apps none.
  shortcutReach: ShortcutReach;
  // Whether a tray shows the icon: closing the window then hides it; where
  // none does, closing minimizes it.
  trayHost: boolean;
}

export type ShortcutReach = "everywhere" | "x11Apps" | "none";

export interface InputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface StoppedRecording {
  id: number;
  seconds: number;
  liveText?: string;
  // Why the recording ended by itself (the microphone failed); only a stop has it.
  failure?: CommandError;
}

export type SendSource = { kind: "pending"; id: number } | { kind: "unsent"; id: string };
export type SendOutcome =
  | { kind: "transcribed"; text: string }
  | { kind: "needsConsent" }
  | { kind: "held"; recording: UnsentRecording };

export interface KeyInfo {
  group: KeyGroup;
  stored: boolean;
}

export type KeyStatus =
  | { status: "valid" | "invalid" }
  | { status: "restricted"; reason: string }
  // code and detail: the failure that stopped the check, as in a CommandError.
  | { status: "unchecked"; reason: string; code?: string; detail?: string };

export type AiAction = { kind: AiActionName } | { kind: "custom"; instruction: string };
export type AiOutcome = { kind: "done"; text: string } | { kind: "needsConsent" };

export interface Summary {
  summary: string;
  points: string[];
  todos: string[];
}

export interface ReadOutcome {
  kind: "done" | "stopped" | "needsConsent";
}

export interface VoiceOption {
  id: string;
  name: string;
}

export interface HistoryEntry {
  id: number;
  text: string;
  createdAt: number;
}

export type HistoryAdded =
  | { kind: "added"; entry: HistoryEntry }
  | { kind: "tooShort" }
  | { kind: "sameAsLast" }
  | { kind: "off" };

export interface Draft {
  dictation: string;
  speech: string;
}

export interface SpeechProgress {
  part: number; // counted from 1
  parts: number;
}

export type FileDrag = { kind: "over" } | { kind: "leave" } | { kind: "drop"; paths: string[] };

// What the keyring's prompt asks: to unlock it (KeePassXC in its own window,
// also for a search it holds until then), a new keyring's password, or
// Kelmor's access to its entries.
export const KEYRING_PROMPTS = ["unlock", "unlockKeePassXc", "create", "access"] as const;
export type KeyringPrompt = (typeof KEYRING_PROMPTS)[number];

// A prompt of a kind the page does not know still waits on the keyring.
function keyringPrompt(payload: unknown): KeyringPrompt | null {
  if (payload === null || payload === undefined || payload === false) return null;
  return (KEYRING_PROMPTS as readonly unknown[]).includes(payload) ? (payload as KeyringPrompt) : "unlock";
}

export type Unlisten = () => void;

const failure = (message: string): CommandError => ({ kind: "app", message });

const reason = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The bridge answers with the text {"ok":true,"value":…} or {"ok":false,"error":…}.
function settle(reply: unknown): unknown {
  let envelope: unknown;
  try {
    envelope = typeof reply === "string" ? JSON.parse(reply) : undefined;
  } catch {
    envelope = undefined;
  }
  if (typeof envelope === "object" && envelope !== null) {
    const e = envelope as { ok?: unknown; value?: unknown; error?: unknown };
    if (e.ok === true) return e.value ?? null;
    if (e.ok === false) throw e.error;
  }
  throw failure("the answer of the backend could not be read");
}

// One command call. The message goes through JSON first, so a value that is
// not JSON (a cycle, a BigInt) fails here at once and the backend reads
// exactly the text the page meant.
function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  let message: unknown;
  try {
    message = JSON.parse(JSON.stringify({ cmd, args }));
  } catch (e) {
    return Promise.reject(failure(`the arguments of command ${cmd} cannot be sent: ${reason(e)}`));
  }
  const handler = typeof window === "undefined" ? undefined : window.webkit?.messageHandlers?.kelmor;
  if (!handler) return Promise.reject(failure(`command ${cmd} cannot be sent: the page runs outside Kelmor`));
  let reply: Promise<unknown>;
  try {
    reply = Promise.resolve(handler.postMessage(message));
  } catch (e) {
    return Promise.reject(failure(`command ${cmd} could not be sent: ${reason(e)}`));
  }
  return reply.then(settle, (e: unknown) => {
    throw failure(`command ${cmd} got no answer: ${reason(e)}`);
  }) as Promise<T>;
}

type Listener = (payload: unknown) => void;
const listeners = new Map<string, Set<Listener>>();

function emit(name: string, payload: unknown) {
  for (const listener of [...(listeners.get(name) ?? [])]) {
    try {
      listener(payload);
    } catch (e) {
      // One failing handler neither stops the others nor goes unseen.
      if (typeof reportError === "function") reportError(e);
      else
        setTimeout(() => {
          throw e;
        });
    }
  }
}

if (typeof window !== "undefined") window.__kelmorEmit = emit;

function subscribe(name: string, listener: Listener): Unlisten {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  // Its own function, so a handler registered twice is removed once per unlisten.
  const entry: Listener = (payload) => listener(payload);
  set.add(entry);
  return () => set.delete(entry);
}

const listen = (name: string, listener: Listener): Promise<Unlisten> => Promise.resolve(subscribe(name, listener));

const DRAG_EVENTS = ["drag://enter", "drag://over", "drag://leave", "drag://drop"] as const;

function dragNotice(name: string, payload: unknown): FileDrag {
  if (name === "drag://leave") return { kind: "leave" };
  if (name !== "drag://drop") return { kind: "over" };
  const paths = (payload as { paths?: unknown } | null)?.paths;
  return { kind: "drop", paths: Array.isArray(paths) ? paths.filter((p): p is string => typeof p === "string") : [] };
}

export const api = {
  appInfo: () => call<AppInfo>("app_info"),
  getSettings: () => call<Settings>("settings_get"),
  setSettings: (settings: Settings) => call<Settings>("settings_set", { settings }),
  setConsent: (consent: boolean | null) => call<Settings>("consent_set", { consent }),
  uiLanguageApplied: (language: UiLanguage) => call<null>("ui_language_applied", { language }),
  hideWindow: () => call<null>("window_hide"),
  setShortcut: (accelerator: string | null) => call<AppInfo>("shortcut_set", { accelerator }),
  audioDevices: () => call<InputDevice[]>("audio_devices"),
  startRecording: () => call<null>("recording_start"),
  stopRecording: () => call<StoppedRecording>("recording_stop"),
  sendDictation: (source: SendSource) => call<SendOutcome>("dictation_send", { source }),
  discardDictation: (id: number) => call<null>("dictation_discard", { id }),
  unsentList: () => call<UnsentRecording[]>("unsent_list"),
  unsentDelete: (id: string) => call<null>("unsent_delete", { id }),
  pickFile: (title: string) => call<StoppedRecording | null>("file_pick", { title }),
  openFile: (path: string) => call<StoppedRecording>("file_open", { path }),
  keysStatus: () => call<KeyInfo[]>("keys_status"),
  saveKey: (group: KeyGroup, key: string) => call<KeyStatus>("key_save", { group, key }),
  checkKey: (group: KeyGroup) => call<KeyStatus>("key_check", { group }),
  deleteKey: (group: KeyGroup) => call<null>("key_delete", { group }),
  openKeyPage: (group: KeyGroup) => call<null>("key_page_open", { group }),
  // Asks the keyring to unlock: it shows its own prompt where it is locked.
  unlockKeyring: () => call<null>("keyring_unlock"),
  openLoginItems: () => call<null>("login_items_open"),
  sttModels: (provider: SttProvider) => call<string[]>("stt_models", { provider }),
  aiRun: (action: AiAction, text: string) => call<AiOutcome>("ai_run", { action, text }),
  aiSummary: (text: string) => call<Summary | null>("ai_summary", { text }),
  llmModels: (provider: LlmProvider) => call<string[]>("llm_models", { provider }),
  speechRead: (text: string) => call<ReadOutcome>("speech_read", { text }),
  speechStop: () => call<null>("speech_stop"),
  speechPause: () => call<null>("speech_pause"),
  speechResume: () => call<null>("speech_resume"),
  ttsVoices: (provider: TtsProvider) => call<VoiceOption[]>("tts_voices", { provider }),
  pickTextFile: (title: string) => call<string | null>("text_pick", { title }),
  historyList: () => call<HistoryEntry[]>("history_list"),
  historyAdd: (text: string) => call<HistoryAdded>("history_add", { text }),
  historyDelete: (id: number) => call<null>("history_delete", { id }),
  historyClear: () => call<null>("history_clear"),
  draftSave: (draft: Draft) => call<null>("draft_save", { draft }),
  // One draft per call until none is left: the kept one, then those set
  // aside at an earlier start that open now. Again: only those set aside,
  // once the page has its drafts back; quiet: without asking the user to
  // unlock the keyring (a try the user did not ask for).
  draftTake: ({ again = false, quiet = false } = {}) =>
    call<Draft | null>("draft_take", { ...(again && { again: true }), ...(quiet && { quiet: true }) }),
  // Removes the drafts set aside because they did not open: the user gives them up.
  draftDiscard: () => call<null>("draft_discard"),
  // The editors' texts as they change, kept for the next start (two blank
  // ones remove the draft); null: nothing changed since the last. With
  // ending, the answer while the program ends. With taking, the page's take
  // of its drafts is not over: a draft it has yet to take is set aside for
  // the take, never written over. With asked, the user's own try: it may ask
  // to unlock the keyring or to make one.
  draftKeep: (draft: Draft | null, ending = false, taking = false, asked = false) =>
    call<null>("draft_keep", {
      draft,
      ...(ending && { ending: true }),
      ...(taking && { taking: true }),
      ...(asked && { asked: true }),
    }),
  windowMarkRestart: (version: string) => call<null>("window_mark_restart", { version }),
  windowUnmarkRestart: () => call<null>("window_unmark_restart"),

  onDictationToggle: (handler: () => void) => listen(EVENTS.dictationToggle, () => handler()),
  onDictationStop: (handler: () => void) => listen(EVENTS.dictationStop, () => handler()),
  onRecordingLevel: (handler: (level: number) => void) =>
    listen(EVENTS.recordingLevel, (payload) => handler(payload as number)),
  onSpeechProgress: (handler: (progress: SpeechProgress) => void) =>
    listen(EVENTS.speechProgress, (payload) => handler(payload as SpeechProgress)),
  onLivePartial: (handler: (text: string) => void) =>
    listen(EVENTS.livePartial, (payload) => handler(payload as string)),
  // The program is about to end (Quit, a logout): the page hands over its texts.
  // A recording that waited in memory, kept now: its held id and what it is.
  onDictationKept: (handler: (kept: { id: number; recording: UnsentRecording }) => void) =>
    listen(EVENTS.dictationKept, (payload) => handler(payload as { id: number; recording: UnsentRecording })),
  // The keyring shows a prompt, named by what it asks, or the wait for it ended (null).
  onKeychainPrompt: (handler: (prompt: KeyringPrompt | null) => void) =>
    listen(EVENTS.keychainPrompt, (payload) => handler(keyringPrompt(payload))),
  onAppEnding: (handler: () => void) => listen(EVENTS.appEnding, () => handler()),
  // A tray came to show the icon (true), or none shows it any more.
  onTrayHost: (handler: (shown: boolean) => void) =>
    listen(EVENTS.trayHost, (payload) => handler(payload === true)),
  onFileDrag: (handler: (notice: FileDrag) => void): Promise<Unlisten> => {
    const unlistens = DRAG_EVENTS.map((name) => subscribe(name, (payload) => handler(dragNotice(name, payload))));
    return Promise.resolve(() => unlistens.forEach((unlisten) => unlisten()));
  },
};

// The window's own clipboard operation (not one of the backend's commands):
// plain text only; reading is refused.
export const clipboard = {
  writeText: (text: string) => call<null>("plugin:clipboard-manager|write_text", { text }),
};

// The platform's updater (its release handles are closed through the
// resources operation) and process control, as the page's grant allows them.
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export const updater = {
  // Null when no newer release is offered.
  check: (timeout: number) => call<UpdateHandle | null>("plugin:updater|check", { timeout }),
  download: (rid: number, timeout: number) => call<null>("plugin:updater|download", { rid, timeout }),
  // Refused unless the release was downloaded first.
  install: (rid: number) => call<null>("plugin:updater|install", { rid }),
  close: (rid: number) => call<null>("plugin:resources|close", { rid }),
};

export const processControl = {
  // Answers only when the restart failed; otherwise the process is replaced.
  restart: () => call<null>("plugin:process|restart"),
};

// The platform's own operations on the page's window, checked against the
// page's grant; a refusal comes back as the platform's plain text.
export const windowControls = {
  minimize: () => call<null>("plugin:window|minimize"),
  // Moves the window with the pointer until its button comes up.
  startDragging: () => call<null>("plugin:window|start_dragging"),
  // Maximizes the window, or restores it when it is maximized.
  toggleMaximize: () => call<null>("plugin:window|internal_toggle_maximize"),
};

// The platform's start-at-login entry (its autostart operations, under the
// page's grant); a failure comes back as the platform's plain text.
export const startAtLogin = {
  isEnabled: () => call<boolean>("plugin:autostart|is_enabled"),
  enable: () => call<null>("plugin:autostart|enable"),
  disable: () => call<null>("plugin:autostart|disable"),
};
