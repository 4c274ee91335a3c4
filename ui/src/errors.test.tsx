import { createInstance, type i18n as I18n } from "i18next";
import { act } from "react";
import { I18nextProvider, initReactI18next } from "react-i18next";
import { beforeAll, describe, expect, it } from "vitest";
import { ErrorMessage } from "./components/ErrorMessage";
import {
  DETAIL_IN_SENTENCE,
  errorDetail,
  errorText,
  failureAs,
  KNOWN_ERROR_CODES,
  toCommandError,
  useErrorText,
  type CommandError,
} from "./errors";
import { i18nOptions, TABLES, UI_LANGUAGES, type UiLanguage } from "./i18n";
import { render } from "./testing/render";

describe("toCommandError", () => {
  const kept = { id: "20261216-101500-abcd", createdAt: 1797416100, seconds: 12.5 };
  const hostile = Object.defineProperty({}, "kind", {
    get() {
      throw new Error("no");
    },
  });
  it.each<[string, unknown, CommandError]>([
    [
      "the backend's object with every member",
      { code: "rateLimited", detail: "d", group: "openai", kept, kind: "dictation", message: "m", pending: 7 },
      { code: "rateLimited", detail: "d", group: "openai", kept, kind: "dictation", message: "m", pending: 7 },
    ],
    ["only kind and message", { kind: "settings", message: "disk full" }, { kind: "settings", message: "disk full" }],
    [
      "kept without seconds is dropped",
      { kind: "dictation", message: "m", kept: { id: "x", createdAt: 1 } },
      { kind: "dictation", message: "m" },
    ],
    [
      "kept with a number id is dropped",
      { kind: "dictation", message: "m", kept: { ...kept, id: 5 } },
      { kind: "dictation", message: "m" },
    ],
    [
      "the group gemini is dropped (Gemini uses the Google key)",
      { kind: "keys", message: "m", group: "gemini" },
      { kind: "keys", message: "m" },
    ],
    ["pending 0 is kept", { kind: "dictation", message: "m", pending: 0 }, { kind: "dictation", message: "m", pending: 0 }],
    ["set aside", { kind: "app", message: "m", setAside: true }, { kind: "app", message: "m", setAside: true }],
    [
      "members of the wrong type are dropped",
      { kind: "audio", message: "m", code: 3, detail: null, pending: "7", kept: null, setAside: "true" },
      { kind: "audio", message: "m" },
    ],
    ["other members are left out", { kind: "app", message: "m", extra: 1 }, { kind: "app", message: "m" }],
    ["a plain text", "Command nope not found", { kind: "app", message: "Command nope not found" }],
    [
      "the framework's text for a bad argument",
      "invalid args `id` for command `history_delete`: type must be number, but is string",
      { kind: "app", message: "invalid args `id` for command `history_delete`: type must be number, but is string" },
    ],
    ["an Error", new TypeError("boom"), { kind: "app", message: "boom" }],
    [
      "a kind outside the eleven keeps its message",
      { kind: "weather", message: "it rains", code: "rain" },
      { kind: "app", message: "it rains" },
    ],
    ["a message that is no text", { kind: "audio", message: 5 }, { kind: "app", message: "[object Object]" }],
    ["null", null, { kind: "app", message: "null" }],
    ["undefined", undefined, { kind: "app", message: "undefined" }],
    ["a number", 42, { kind: "app", message: "42" }],
    ["an object without a prototype", Object.create(null), { kind: "app", message: "[object Object]" }],
    ["a getter that throws", hostile, { kind: "app", message: "[object Object]" }],
  ])("%s", (_, value, want) => {
    expect(toCommandError(value)).toStrictEqual(want);
  });

  it("copies the kept recording rather than sharing it", () => {
    const error = { kind: "dictation", message: "m", kept: { ...kept } };
    const out = toCommandError(error);
    error.kept.seconds = 99;
    expect(out.kept).toEqual(kept);
  });
});

describe("errorText and errorDetail", () => {
  let en: I18n;
  let de: I18n;
  beforeAll(async () => {
    en = createInstance();
    await en.init(i18nOptions(TABLES, "en"));
    de = createInstance();
    await de.init(i18nOptions(TABLES, "de"));
  });

  it.each<[string, CommandError, string, string | undefined]>([
    [
      "a missing key names its group",
      { kind: "dictation", code: "missingKey", group: "openai", message: "no API key is stored for openai" },
      "Add a key for OpenAI in Settings, under Keys, first.",
      undefined,
    ],
    [
      "the detail goes under the sentence, the message nowhere",
      { kind: "file", code: "fileDamaged", message: "the file is damaged: bad header", detail: "bad header" },
      "The file is damaged, so Kelmor cannot read it. Try another copy of it.",
      "bad header",
    ],
    [
      "a file too long names the file, and says what to do",
      {
        kind: "file",
        code: "fileTooLong",
        message: 'the file "all day.flac" is longer than 4 hours, the longest Kelmor transcribes',
        detail: "all day.flac",
      },
      "“all day.flac” is longer than 4 hours, the longest Kelmor transcribes. Cut it into pieces of up to 4 hours and open them one by one.",
      undefined,
    ],
    [
      "a known code without a detail shows no message",
      { kind: "speech", code: "playback", message: "the output device played nothing" },
      "The sound could not be played. Check the sound output in your system settings, then press Read aloud again.",
      undefined,
    ],
    [
      "no sound server for the microphone says what to do",
      { kind: "audio", code: "noSoundServer", message: "the microphone failed: the sound server is not running" },
      "The sound server is not running, so Kelmor cannot record. Start it (PipeWire or PulseAudio), or choose another microphone under the record button.",
      undefined,
    ],
    [
      "a sound server that does not answer says it is stuck and how to restart it",
      { kind: "audio", code: "soundServerNoAnswer", message: "the microphone failed: the sound server does not answer" },
      "The sound server does not answer, so Kelmor cannot record. It is stuck: restart it (for example in a terminal with “systemctl --user restart pipewire” or “systemctl --user restart pulseaudio”), or log out and back in, then try again.",
      undefined,
    ],
    [
      "a sound server that stopped while recording says so, and how to start it again",
      { kind: "audio", code: "soundServerStopped", message: "the microphone failed: the sound server stopped" },
      "The sound server stopped, so the recording ended there. Start it again (PipeWire or PulseAudio), or log out and back in, then record again.",
      undefined,
    ],
    [
      "a reading on a sound server that does not answer",
      { kind: "speech", code: "playbackNoAnswer", message: "no output device could be opened: the sound server does not answer" },
      "The sound server does not answer, so nothing can be played. It is stuck: restart it (for example in a terminal with “systemctl --user restart pipewire” or “systemctl --user restart pulseaudio”), or log out and back in, then press Read aloud again.",
      undefined,
    ],
    [
      "a microphone without a clock: another one",
      { kind: "audio", code: "deviceClockless", message: "the microphone failed: it delivers sound faster than real time" },
      "The chosen microphone delivers sound faster than real time, so it is no real microphone (a null or file device, or a broken sound plugin). Choose another microphone under the record button.",
      undefined,
    ],
    [
      "settings without a code: the message as details",
      { kind: "settings", message: "could not write settings.json" },
      "Could not save the settings. Check that your home folder has free space and can be written to, then try again.",
      "could not write settings.json",
    ],
    [
      "settings with an empty code",
      { kind: "settings", code: "", message: "disk full" },
      "Could not save the settings. Check that your home folder has free space and can be written to, then try again.",
      "disk full",
    ],
    [
      "a code the page does not know",
      { kind: "audio", code: "newThing", message: "the new thing failed" },
      "Something went wrong. Try again.",
      "the new thing failed",
    ],
    [
      "keys with an unknown code show the detail",
      { kind: "keys", code: "newThing", message: "m", detail: "dbus said no" },
      "Something went wrong. Try again.",
      "dbus said no",
    ],
    [
      "a locked keyring says what to do, and what the keyring said under it",
      { kind: "keys", code: "keychainLocked", message: "m", detail: "the keyring is locked" },
      "Your keyring is locked. Unlock it, then try again.",
      "the keyring is locked",
    ],
    [
      "a keyring refusing access is not a locked one",
      { kind: "ai", code: "keychainRefused", message: "m", detail: "the keyring refused access to the entry" },
      "Your keyring refused Kelmor access to the key. Allow it in the keyring, then try again.",
      "the keyring refused access to the entry",
    ],
    [
      "a group without a placeholder for it",
      { kind: "dictation", code: "invalidKey", group: "mistral", message: "the API key was rejected" },
      "The service rejected your key. Check it in Settings, under Keys.",
      undefined,
    ],
    [
      "a kept recording adds where it waits",
      {
        kind: "dictation",
        code: "rateLimited",
        message: "the provider is busy, try again later",
        kept: { id: "a", createdAt: 1, seconds: 2 },
      },
      "The service is busy. Try again in a moment. The recording is waiting in History, under “Not sent”.",
      undefined,
    ],
    [
      "a held recording, id 0 too, adds that it waits",
      { kind: "dictation", code: "network", message: "m", detail: "connection refused", pending: 0 },
      "The service could not be reached. Check your connection. The recording waits in memory and is kept as soon as your keyring allows. You can also send it again or discard it.",
      "connection refused",
    ],
    [
      "kept wins over pending",
      { kind: "dictation", code: "timeout", message: "m", kept: { id: "a", createdAt: 1, seconds: 2 }, pending: 3 },
      "The service did not answer in time. The recording is waiting in History, under “Not sent”.",
      undefined,
    ],
    [
      "a failure the page words itself keeps the rejection as details",
      failureAs("clipboard", "the clipboard is owned by another client"),
      "The text could not be put on the clipboard. Try copying it again.",
      "the clipboard is owned by another client",
    ],
  ])("%s", (_, error, sentence, detail) => {
    expect(errorText(en.t, error)).toBe(sentence);
    expect(errorDetail(error)).toBe(detail);
  });

  it("speaks the current language", () => {
    const error: CommandError = { kind: "ai", code: "missingKey", group: "mistral", message: "m" };
    expect(errorText(de.t, error)).toBe(
      "Hinterleg zuerst in den Einstellungen unter „Schlüssel“ einen Schlüssel für Mistral.",
    );
  });

  it.each(["de", "en", "es"] as const)("%s has a text of its own for every known code, and no other", (language) => {
    expect(Object.keys(TABLES[language].errors.codes).sort()).toEqual([...KNOWN_ERROR_CODES].sort());
  });
});

// Every code the page knows, and the two kinds without one, in each language:
// the sentence is the page's own, whole, and the backend's English text and
// the failure's own words appear only under "Details:".
describe("ErrorMessage", () => {
  const instances = {} as Record<UiLanguage, I18n>;
  beforeAll(async () => {
    for (const language of UI_LANGUAGES) {
      instances[language] = createInstance().use(initReactI18next);
      await instances[language].init(i18nOptions(TABLES, language));
    }
  });

  const MESSAGE = "the core failed: the sound server is not running";
  const DETAIL = "the sound server is not running";
  const DETAILS = { de: "Details: ", en: "Details: ", es: "Detalles: " };
  const failures: [string, CommandError][] = [
    ...KNOWN_ERROR_CODES.map((code): [string, CommandError] => [code, { kind: "audio", code, message: MESSAGE, detail: DETAIL }]),
    ["kind settings", { kind: "settings", message: MESSAGE }],
    ["kind app", { kind: "app", message: MESSAGE }],
  ];
  const cases = UI_LANGUAGES.flatMap((language) =>
    failures.map(([name, error]): [UiLanguage, string, CommandError] => [language, name, error]),
  );

  it.each(cases)("%s: %s", (language, _, error) => {
    const view = render(
      <I18nextProvider i18n={instances[language]}>
        <p>
          <ErrorMessage error={error} />
        </p>
      </I18nextProvider>,
    );
    const shown = view.container.querySelector("p")!;
    const details = shown.querySelector("[data-error-detail]");
    const sentence = [...shown.childNodes].filter((node) => node !== details).map((node) => node.textContent).join("");
    // A whole sentence in its language, no English of the core inside.
    expect(sentence).toMatch(/^\S.*[.!?]$/);
    expect(sentence).not.toContain("the core failed");
    expect(sentence).not.toContain("{{");
    const fileName = error.code !== undefined && (DETAIL_IN_SENTENCE as readonly string[]).includes(error.code);
    if (fileName) {
      expect(sentence).toContain(DETAIL);
      expect(details).toBeNull();
    } else {
      expect(sentence).not.toContain(DETAIL);
      const own = error.code === undefined ? MESSAGE : DETAIL;
      expect(details?.textContent).toBe(`${DETAILS[language]}${own}`);
    }
    // German and Spanish have words of their own for every failure.
    if (language !== "en") expect(sentence).not.toBe(errorText(instances.en.t, error));
    view.unmount();
  });
});

describe("useErrorText", () => {
  it("follows a change of the language", async () => {
    const i18n = createInstance().use(initReactI18next);
    await i18n.init(i18nOptions(TABLES, "en"));
    const error: CommandError = { kind: "dictation", code: "empty", message: "nothing was recorded" };
    const seen = new Set<(error: CommandError) => string>();
    function Shown() {
      const text = useErrorText();
      seen.add(text);
      return <p>{text(error)}</p>;
    }
    const view = render(
      <I18nextProvider i18n={i18n}>
        <Shown />
      </I18nextProvider>,
    );
    expect(view.container.textContent).toBe("Nothing was recorded.");
    expect(seen.size).toBe(1);
    await act(() => i18n.changeLanguage("es"));
    expect(view.container.textContent).toBe("No se grabó nada.");
    // A new function, so that what a consumer memoizes with it is redone.
    expect(seen.size).toBe(2);
    view.unmount();
  });
});
