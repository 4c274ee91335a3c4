import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../../api";
import { initI18n } from "../../i18n";
import { fakeApi, flush, type FakeApi } from "../../testing/fakeApi";
import { AiPane } from "./AiPane";
import { DictationPane } from "./DictationPane";
import { SpeechPane } from "./SpeechPane";
import {
  button,
  buttons,
  choose,
  control,
  optionTexts,
  optionValues,
  renderCard,
  selectedText,
} from "./testkit";

let fake: FakeApi;
let view: Awaited<ReturnType<typeof renderCard>> | undefined;

beforeAll(async () => {
  await initI18n("en");
});

beforeEach(() => {
  fake = fakeApi();
});

afterEach(async () => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
  await initI18n("en");
});

// The two model lists behave alike: one table for both cards.
const modelCards = [
  {
    name: "dictation",
    command: "sttModels" as const,
    render: (change?: (s: Settings) => void) => renderCard(<DictationPane />, change),
    providerLabel: "Service",
    modelLabel: "Model",
    first: "mistral",
    firstDefault: "voxtral-mini-latest",
    second: "openai",
    secondDefault: "gpt-transcribe",
    section: (s: Partial<Settings>) => s.dictation,
    storeModels: (s: Settings, models: Record<string, string>) => {
      s.dictation.models = models;
    },
  },
  {
    name: "ai",
    command: "llmModels" as const,
    render: (change?: (s: Settings) => void) => renderCard(<AiPane />, change),
    providerLabel: "AI service",
    modelLabel: "AI model",
    first: "mistral",
    firstDefault: "mistral-small-latest",
    second: "anthropic",
    secondDefault: "claude-sonnet-5-5",
    section: (s: Partial<Settings>) => s.ai,
    storeModels: (s: Settings, models: Record<string, string>) => {
      s.ai.models = models;
    },
  },
];

describe.each(modelCards)("the $name card's model list", (card) => {
  it("is the provider's default until the provider answers, then the provider's own list", async () => {
    view = await card.render();
    const models = () => control(card.modelLabel);
    expect(fake.callsOf(card.command)).toEqual([[card.first]]);
    expect(optionTexts(models())).toEqual([card.firstDefault]);
    await fake.resolve(card.command, [card.firstDefault, "big-one"]);
    expect(optionTexts(models())).toEqual([card.firstDefault, "big-one"]);

    // Another provider: its default at once, the previous list gone.
    choose(control(card.providerLabel), card.second);
    expect(card.section(view.last())).toMatchObject({ provider: card.second });
    expect(fake.callsOf(card.command)).toEqual([[card.first], [card.second]]);
    expect(optionTexts(models())).toEqual([card.secondDefault]);

    // Back before the second answered: that answer is ignored, and the
    // list held for the first provider shows until it answers again.
    choose(control(card.providerLabel), card.first);
    await fake.resolve(card.command, ["for-the-second"]);
    expect(optionTexts(models())).toEqual([card.firstDefault, "big-one"]);
    await fake.resolve(card.command, ["fresh-first"]);
    expect(optionTexts(models())).toEqual([card.firstDefault, "fresh-first"]);
  });

  it.each([
    ["an empty list", async () => fake.resolve(card.command, [])],
    ["a failure", async () => fake.reject(card.command, { kind: "keys", message: "no key", code: "missingKey" })],
  ])("keeps the default after %s, without a message", async (_, answer) => {
    view = await card.render();
    await answer();
    expect(optionTexts(control(card.modelLabel))).toEqual([card.firstDefault]);
    expect(document.querySelector("[role=alert]")).toBeNull();
  });

  it("keeps the list it holds when the provider answers an empty one later", async () => {
    view = await card.render();
    await fake.resolve(card.command, ["big-one"]);
    choose(control(card.providerLabel), card.second);
    choose(control(card.providerLabel), card.first);
    await fake.resolve(card.command, ["for-the-second"]);
    await fake.resolve(card.command, []);
    expect(optionTexts(control(card.modelLabel))).toEqual([card.firstDefault, "big-one"]);
  });

  it("offers a stored model the provider no longer lists first, and stores a choice for this provider only", async () => {
    view = await card.render((s) => card.storeModels(s, { [card.first]: "retired-model", [card.second]: "kept" }));
    await fake.resolve(card.command, ["a-model", "b-model"]);
    const models = control(card.modelLabel);
    expect(optionTexts(models)).toEqual(["retired-model", "a-model", "b-model"]);
    expect(models.value).toBe("retired-model");
    choose(models, "b-model");
    expect(card.section(view.last())).toMatchObject({
      models: { [card.first]: "b-model", [card.second]: "kept" },
    });
  });
});

describe("the dictation card", () => {
  beforeEach(() => fake.script("sttModels", () => []));

  it("shows the live transcript switch only for Mistral and keeps its value across providers", async () => {
    view = await renderCard(<DictationPane />);
    const live = () => buttons("Live transcript");
    expect(live()).toHaveLength(1);
    button("Live transcript").click();
    await flush();
    expect(view.last()).toEqual({ liveTranscript: true });
    for (const provider of ["openai", "gemini", "google", "elevenlabs"]) {
      choose(control("Service"), provider);
      expect(live()).toHaveLength(0);
    }
    choose(control("Service"), "mistral");
    expect(button("Live transcript").getAttribute("aria-checked")).toBe("true");
  });

  it.each([
    ["mistral", "Writes “Speaker 1:”, “Speaker 2:” in front of who said what."],
    ["elevenlabs", "Writes “Speaker 1:”, “Speaker 2:” in front of who said what."],
    ["openai", "OpenAI does not separate speakers yet; Mistral and ElevenLabs do."],
    ["google", "Google Cloud does not separate speakers yet; Mistral and ElevenLabs do."],
  ])("gives the speakers hint for %s and lets the switch store the value", async (provider, hint) => {
    view = await renderCard(<DictationPane />, (s) => {
      s.dictation.provider = provider as Settings["dictation"]["provider"];
    });
    expect(document.body.textContent).toContain(hint);
    button("Separate speakers").click();
    await flush();
    expect(view.last()?.dictation).toMatchObject({ provider, speakers: true });
  });

  it("names the spoken languages in the UI language after Recognise and stores the tag", async () => {
    view = await renderCard(<DictationPane />);
    const languages = control("Spoken language");
    expect(optionValues(languages).slice(0, 4)).toEqual(["auto", "en-US", "en-GB", "de-DE"]);
    expect(optionTexts(languages).slice(0, 4)).toEqual([
      "Recognise",
      "American English",
      "British English",
      "German (Germany)",
    ]);
    expect(optionValues(languages)).toHaveLength(21);
    choose(languages, "de-DE");
    expect(view.last()?.dictation).toMatchObject({ language: "de-DE" });
    view.unmount();

    await initI18n("de");
    view = await renderCard(<DictationPane />);
    expect(optionTexts(control("Gesprochene Sprache"))[3]).toBe("Deutsch (Deutschland)");
  });

  it("offers the copy modes and stores a choice, the rest of the section as it was", async () => {
    view = await renderCard(<DictationPane />, (s) => {
      s.dictation.vocabulary = [{ term: "Kelmor", variants: [], fuzzy: true }];
    });
    const copy = control("Copy after dictation");
    expect(optionTexts(copy)).toEqual(["Off", "New dictation", "Whole text"]);
    choose(copy, "field");
    expect(view.last()?.dictation).toMatchObject({
      copyAfter: "field",
      provider: "mistral",
      vocabulary: [{ term: "Kelmor", variants: [], fuzzy: true }],
    });
  });
});

describe("the AI card", () => {
  it("offers the answer languages and the summary switch", async () => {
    fake.script("llmModels", () => []);
    view = await renderCard(<AiPane />);
    const language = control("Answer language");
    expect(optionTexts(language)).toEqual(["Same as the text", "German", "English", "Spanish"]);
    choose(language, "es");
    expect(view.last()?.ai).toMatchObject({ responseLanguage: "es", provider: "mistral" });
    // The test settings have the summary on.
    button("Summarize long dictations").click();
    await flush();
    expect(view.last()?.ai).toMatchObject({ autoSummary: false, responseLanguage: "es" });
  });
});

describe("the read-aloud card", () => {
  const voices = [
    { id: "v1", name: "Anna" },
    { id: "v2", name: "Ben" },
  ];

  it("offers Mistral's own choice first, selected when no voice is stored, and stores it as the empty text", async () => {
    view = await renderCard(<SpeechPane />);
    const voice = () => control("Voice");
    expect(fake.callsOf("ttsVoices")).toEqual([["mistral"]]);
    expect(optionTexts(voice())).toEqual(["To suit the language"]);
    await fake.resolve("ttsVoices", voices);
    expect(optionTexts(voice())).toEqual(["To suit the language", "Anna", "Ben"]);
    expect(selectedText(voice())).toBe("To suit the language");
    choose(voice(), "v2");
    expect(view.last()?.speech).toMatchObject({ voices: { mistral: "v2" } });
    choose(voice(), "");
    expect(view.last()?.speech).toMatchObject({ voices: { mistral: "" } });
  });

  it.each([
    // provider, stored voices, the answered list, the entries shown, the one selected
    ["openai", {}, voices, ["alloy", "Anna", "Ben"], "alloy"],
    ["openai", { openai: "v1" }, voices, ["Anna", "Ben"], "Anna"],
    ["mistral", { mistral: "gone" }, voices, ["To suit the language", "gone", "Anna", "Ben"], "gone"],
    ["elevenlabs", { elevenlabs: "mine" }, [], ["mine"], "mine"],
  ] as const)("for %s with %j shows the stored or default voice among the listed ones", async (provider, stored, listed, shown, selected) => {
    view = await renderCard(<SpeechPane />, (s) => {
      s.speech.provider = provider;
      s.speech.voices = { ...stored };
    });
    await fake.resolve("ttsVoices", [...listed]);
    expect(optionTexts(control("Voice"))).toEqual(shown);
    expect(selectedText(control("Voice"))).toBe(selected);
  });

  it("changes only the current provider's voice", async () => {
    view = await renderCard(<SpeechPane />, (s) => {
      s.speech.provider = "gemini";
      s.speech.voices = { openai: "echo" };
    });
    await fake.resolve("ttsVoices", voices);
    choose(control("Voice"), "v1");
    expect(view.last()?.speech).toEqual({ provider: "gemini", voices: { openai: "echo", gemini: "v1" }, speed: 1 });
  });

  it("holds the voices of the current provider only", async () => {
    view = await renderCard(<SpeechPane />);
    choose(control("Reading service"), "openai");
    await fake.resolve("ttsVoices", [{ id: "m1", name: "Mistral voice" }]);
    expect(optionTexts(control("Voice"))).toEqual(["alloy"]);
    await fake.resolve("ttsVoices", voices);
    expect(optionTexts(control("Voice"))).toEqual(["alloy", "Anna", "Ben"]);
  });

  it.each([
    ["mistral", false],
    ["openai", true],
    ["gemini", false],
    ["elevenlabs", false],
    ["google", true],
  ] as const)("for %s shows the speed row: %s", async (provider, shown) => {
    fake.script("ttsVoices", () => []);
    view = await renderCard(<SpeechPane />, (s) => {
      s.speech.provider = provider;
    });
    const labels = [...document.querySelectorAll("label")].map((l) => l.textContent);
    expect(labels.includes("Speed")).toBe(shown);
  });

  it.each([
    ["en", "Speed", ["0.75×", "1×", "1.25×", "1.5×"]],
    ["de", "Tempo", ["0,75×", "1×", "1,25×", "1,5×"]],
  ] as const)("writes the speeds in the number format of %s and stores a number", async (language, label, texts) => {
    await initI18n(language);
    fake.script("ttsVoices", () => []);
    view = await renderCard(<SpeechPane />, (s) => {
      s.speech.provider = "google";
    });
    const speed = control(label);
    expect(optionTexts(speed)).toEqual(texts);
    expect(selectedText(speed)).toBe(texts[1]);
    choose(speed, "1.25");
    expect(view.last()?.speech).toMatchObject({ speed: 1.25, provider: "google" });
  });
});
