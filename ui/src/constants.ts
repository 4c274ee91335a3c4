// constants.ts — the names and defaults several views share. Provider and key
// group names are the lower-case names the backend reads and writes.

export const STT_PROVIDERS = ["mistral", "openai", "gemini", "google", "elevenlabs"] as const;
export type SttProvider = (typeof STT_PROVIDERS)[number];

export const KEY_GROUPS = ["mistral", "openai", "google", "elevenlabs", "anthropic"] as const;
export type KeyGroup = (typeof KEY_GROUPS)[number];

// Where each provider hands out keys. The backend opens its own copy of these
// (the page only names a group); the page shows one when nothing could open it.
export const KEY_PAGES: Record<KeyGroup, string> = {
  mistral: "https://console.mistral.ai/api-keys",
  openai: "https://platform.openai.com/api-keys",
  google: "https://aistudio.google.com/app/apikey",
  elevenlabs: "https://elevenlabs.io/app/settings/api-keys",
  anthropic: "https://console.anthropic.com/settings/keys",
};

export const STT_DEFAULT_MODELS: Record<SttProvider, string> = {
  openai: "gpt-transcribe",
  gemini: "gemini-3.5-flash-lite",
  mistral: "voxtral-mini-latest",
  google: "latest_long",
  elevenlabs: "scribe_v2",
};

// Gemini uses the Google key.
export const STT_KEY_GROUPS: Record<SttProvider, KeyGroup> = {
  openai: "openai",
  gemini: "google",
  mistral: "mistral",
  google: "google",
  elevenlabs: "elevenlabs",
};

export const LLM_PROVIDERS = ["mistral", "openai", "anthropic", "gemini"] as const;
export type LlmProvider = (typeof LLM_PROVIDERS)[number];

export const LLM_DEFAULT_MODELS: Record<LlmProvider, string> = {
  mistral: "mistral-small-latest",
  openai: "gpt-6-luna",
  anthropic: "claude-sonnet-5-5",
  gemini: "gemini-3.8-flash",
};

export const LLM_KEY_GROUPS: Record<LlmProvider, KeyGroup> = {
  mistral: "mistral",
  openai: "openai",
  anthropic: "anthropic",
  gemini: "google",
};

export const AI_ACTIONS = [
  "summarize",
  "todos",
  "rewrite",
  "friendly",
  "keypoints",
  "translate",
  "formal",
  "simplify",
  "meeting",
  "email",
  "blog",
  "social",
] as const;
export type AiActionName = (typeof AI_ACTIONS)[number];

export const TTS_PROVIDERS = ["mistral", "openai", "gemini", "elevenlabs", "google"] as const;
export type TtsProvider = (typeof TTS_PROVIDERS)[number];

export const TTS_KEY_GROUPS: Record<TtsProvider, KeyGroup> = {
  mistral: "mistral",
  openai: "openai",
  gemini: "google",
  elevenlabs: "elevenlabs",
  google: "google",
};

// Mistral has none: its service picks the voice.
export const TTS_DEFAULT_VOICES: Record<TtsProvider, string> = {
  mistral: "",
  openai: "alloy",
  gemini: "Kore",
  elevenlabs: "NVMIPXVx3xl3ooMXkEpE",
  google: "de-DE-Neural2-A",
};

// The read-aloud providers that offer a speed choice.
export const SPEED_PROVIDERS: readonly TtsProvider[] = ["openai", "google"];

export const RESPONSE_LANGUAGES = ["auto", "de", "en", "es"] as const;
export type ResponseLanguage = (typeof RESPONSE_LANGUAGES)[number];

// The speech-to-text providers that separate speakers.
export const SPEAKER_PROVIDERS: readonly SttProvider[] = ["mistral", "elevenlabs"];

// The misheard forms kept for one own term; more are dropped when the field is left.
export const VOCABULARY_VARIANT_LIMIT = 50;

// 0 keeps every entry.
export const HISTORY_LIMITS = [10, 25, 50, 0] as const;
export type HistoryLimit = (typeof HISTORY_LIMITS)[number];

export const SPOKEN_LANGUAGES = [
  "en-US",
  "en-GB",
  "de-DE",
  "es-ES",
  "fr-FR",
  "it-IT",
  "pt-BR",
  "ru-RU",
  "ja-JP",
  "ko-KR",
  "zh-CN",
  "nl-NL",
  "pl-PL",
  "tr-TR",
  "sv-SE",
  "da-DK",
  "fi-FI",
  "ar-SA",
  "hi-IN",
  "th-TH",
] as const;
export type SpokenLanguage = (typeof SPOKEN_LANGUAGES)[number];

export const COPY_AFTER_MODES = ["off", "dictation", "field"] as const;
export type CopyAfter = (typeof COPY_AFTER_MODES)[number];

export const EVENTS = {
  dictationToggle: "dictation://toggle",
  dictationStop: "dictation://stop",
  recordingLevel: "recording://level",
  speechProgress: "speech://progress",
  livePartial: "live://partial",
  appEnding: "app://ending",
  trayHost: "tray://host",
  dictationKept: "dictation://kept",
  keychainPrompt: "keychain://prompt",
} as const;
