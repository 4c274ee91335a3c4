// errors.ts — the one shape every failed call takes on the page, and the
// sentence the user reads for it in the current UI language.
// Guarantees: toCommandError never throws and keeps only members of the
// right type; a code the page does not know shows the backend's own text.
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

// The codes the backend sends, each with a text of its own under errors.codes.
export const KNOWN_ERROR_CODES = [
  "noDevice",
  "deviceGone",
  "permissionDenied",
  "busy",
  "device",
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
  "interrupted",
  "notTextFile",
  "textTooLarge",
  "notText",
  "notAudio",
  "fileUnreadable",
  "fileUnsupported",
  "fileNoAudio",
  "fileDamaged",
  "fileTooLong",
  "noTranscript",
  "invalidKey",
  "forbidden",
  "rateLimited",
  "overloaded",
  "timeout",
  "quota",
  "network",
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
] as const;
export type ErrorCode = (typeof KNOWN_ERROR_CODES)[number];

// A recording kept unsent, encrypted, to be sent again from the History view.
export interface UnsentRecording {
  id: string;
  createdAt: number;
  seconds: number;
}

export interface CommandError {
  kind: ErrorKind;
  message: string; // the backend's English text
  code?: string;
  detail?: string; // the underlying technical text
  group?: KeyGroup;
  kept?: UnsentRecording;
  pending?: number; // a recording still held in memory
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

const isKnownCode = (code: string | undefined): code is ErrorCode => oneOf(KNOWN_ERROR_CODES, code);

// The user's sentence for an error with the given translation function.
export function errorText(t: TFunction, error: CommandError): string {
  const values = {
    message: error.detail ?? error.message,
    name: error.group ? t(`keyGroups.${error.group}`) : "",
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

// errorText in the current UI language; a new function whenever it changes
// (useTranslation's t is bound to one language and replaced on a change).
export function useErrorText(): (error: CommandError) => string {
  const { t } = useTranslation();
  return useCallback((error: CommandError) => errorText(t, error), [t]);
}
