// errors.ts — the one shape every failed call takes on the page, the
// sentence the user reads for it in the current UI language, and the
// failure's own words shown apart from it, under "Details:".
// Guarantees: toCommandError never throws and keeps only members of the
// right type; a sentence never holds the backend's, a provider's or the
// system's text (only a file's name); a code the page does not know gets the
// sentence of its kind, with the backend's text as its details.
import type { TFunction } from "i18next";
import { useCallback } from "react";
import { useTranslation } from "react-i18next";
import { KEY_GROUPS, type KeyGroup } from "./constants";

export const ERROR_KINDS = [
  "settings",
  "app",
  "audio",
  "file",
  "dictation",
  "ai",
  "speech",
  "keys",
  "history",
  "unsent",
  "shortcut",
] as const;
export type ErrorKind = (typeof ERROR_KINDS)[number];

// The codes the backend sends, then those of the failures the page words
// itself; each has a whole sentence of its own under errors.codes.
export const KNOWN_ERROR_CODES = [
  "noDevice",
  "deviceGone",
  "permissionDenied",
  "busy",
  "device",
  "noSoundServer",
  "soundServerNoAnswer",
  "soundServerStopped",
  "playbackNoAnswer",
  "deviceClockless",
  "notRecording",
  "empty",
  "noRecording",
  "missingKey",
  "damaged",
  "emptyText",
  "consentDeclined",
  "declined",
  "noAnswer",
  "playback",
  "playbackNoSoundServer",
  "notTextFile",
  "textTooLarge",
  "notText",
  "notAudio",
  "fileUnreadable",
  "fileUnsupported",
  "fileNoAudio",
  "fileDamaged",
  "fileTooLong",
  "fileTooLarge",
  "noTranscript",
  "invalidKey",
  "forbidden",
  "rateLimited",
  "overloaded",
  "timeout",
  "quota",
  "network",
  "closed",
  "incomplete",
  "api",
  "badAnswer",
  "noLanguage",
  "keychain",
  "keychainLocked",
  "keychainClosed",
  "keychainClosedGnome",
  "keychainClosedKeePassXc",
  "keychainClosedKWallet",
  "keychainRefused",
  "keychainWaiting",
  "keychainWaitingKeePassXc",
  "keychainWaitingCreate",
  "keychainWaitingAccess",
  "keychainNoAnswer",
  "noKeyring",
  "dataKeyHidden",
  "undecryptable",
  "emptyKey",
  "storage",
  "locked",
  "shortcutInvalid",
  "shortcutNeedsModifier",
  "shortcutReserved",
  "shortcutTaken",
  // The updater's, by what failed.
  "updateConnection",
  "updateMissing",
  "updateStatus",
  "updateInvalid",
  "updateSystem",
  "updateOther",
  // The page's own.
  "interrupted",
  "clipboard",
  "startAtLogin",
  "startup",
] as const;
export type ErrorCode = (typeof KNOWN_ERROR_CODES)[number];

// The codes whose sentence names the detail (a file's name) as {{detail}}:
// their details are not repeated under it.
export const DETAIL_IN_SENTENCE: readonly ErrorCode[] = ["fileTooLong", "fileTooLarge"];

// A recording kept unsent, encrypted, to be sent again from the History view.
export interface UnsentRecording {
  id: string;
  createdAt: number;
  seconds: number;
}

export interface CommandError {
  kind: ErrorKind;
  message: string; // the backend's English text, never shown inside a sentence
  code?: string;
  detail?: string; // the underlying technical text, shown under "Details:"
  group?: KeyGroup;
  kept?: UnsentRecording;
  pending?: number; // a recording still held in memory
  setAside?: boolean; // the data that failed is kept aside, to be tried again
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;
const isText = (v: unknown): v is string => typeof v === "string";
const isNumber = (v: unknown): v is number => typeof v === "number";
const oneOf = <T extends string>(list: readonly T[], v: unknown): v is T =>
  isText(v) && (list as readonly string[]).includes(v);

function describe(value: unknown): string {
  // An Error, or an error object of a kind this page does not know yet.
  if (isObject(value) && isText(value.message)) return value.message;
  return String(value);
}

function read(value: unknown): CommandError | undefined {
  if (!isObject(value) || !isText(value.message) || !oneOf(ERROR_KINDS, value.kind)) return undefined;
  const out: CommandError = { kind: value.kind, message: value.message };
  if (isText(value.code)) out.code = value.code;
  if (isText(value.detail)) out.detail = value.detail;
  if (oneOf(KEY_GROUPS, value.group)) out.group = value.group;
  const kept = value.kept;
  if (isObject(kept) && isText(kept.id) && isNumber(kept.createdAt) && isNumber(kept.seconds))
    out.kept = { ...kept } as unknown as UnsentRecording;
  if (isNumber(value.pending)) out.pending = value.pending;
  if (value.setAside === true) out.setAside = true;
  return out;
}

// Whatever a command call rejected with (or anything thrown) as a CommandError:
// the backend's error object as it is, anything else as kind "app".
export function toCommandError(value: unknown): CommandError {
  try {
    return read(value) ?? { kind: "app", message: describe(value) };
  } catch {
    // A getter that throws, or an object that cannot become text.
    return { kind: "app", message: Object.prototype.toString.call(value) };
  }
}

export const isKnownCode = (code: string | undefined): code is ErrorCode => oneOf(KNOWN_ERROR_CODES, code);

// A failure the page words itself: the code picks its sentence, and what the
// call rejected with stays as its details.
export function failureAs(code: ErrorCode, value: unknown): CommandError {
  const error = toCommandError(value);
  return { ...error, code, detail: error.detail || error.message };
}

// The user's sentence for an error with the given translation function: the
// code's, else the kind's, then where the recording waits. A whole sentence
// in the language of t; the failure's own words are errorDetail's.
export function errorText(t: TFunction, error: CommandError): string {
  const values = {
    name: error.group ? t(`keyGroups.${error.group}`) : "",
    detail: error.detail ?? "",
  };
  const key = isKnownCode(error.code)
    ? `errors.codes.${error.code}`
    : error.kind === "settings"
      ? "errors.settings"
      : "errors.app";
  const text = t(key, values);
  if (error.kept) return `${text} ${t("errors.kept")}`;
  if (error.pending !== undefined) return `${text} ${t("errors.waiting")}`;
  return text;
}

// The failure's own words, shown under its sentence: the provider's or the
// system's detail; for an error without a sentence of its own, the backend's
// text. Nothing where the sentence says all there is.
export function errorDetail(error: CommandError): string | undefined {
  if (isKnownCode(error.code)) return DETAIL_IN_SENTENCE.includes(error.code) ? undefined : error.detail || undefined;
  return error.detail || error.message || undefined;
}

// errorText in the current UI language; a new function whenever it changes
// (useTranslation's t is bound to one language and replaced on a change).
export function useErrorText(): (error: CommandError) => string {
  const { t } = useTranslation();
  return useCallback((error: CommandError) => errorText(t, error), [t]);
}
