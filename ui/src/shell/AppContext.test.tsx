import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo, Settings } from "../api";
import type { CommandError } from "../errors";
import i18n, { initI18n } from "../i18n";
import {
  APP_INFO,
  ColourScheme,
  deferred,
  inAct,
  installBackend,
  removeBackend,
  settle,
  SETTINGS,
  type Backend,
  type Deferred,
} from "../testing/backend";
import { render } from "../testing/render";
import { AppProvider, useApp, type AppContextValue } from "./AppContext";

let store: AppContextValue;
function Probe() {
  store = useApp();
  return null;
}

let backend: Backend;
let scheme: ColourScheme;
let saves: { settings: Settings; answer: Deferred<Settings> }[];
let view: ReturnType<typeof render> | undefined;

beforeAll(() => initI18n("en"));

beforeEach(() => {
  saves = [];
  scheme = new ColourScheme();
  scheme.install();
  backend = installBackend({
    settings_set: ({ settings }) => {
      const answer = deferred<Settings>();
      saves.push({ settings: settings as Settings, answer });
      return answer.promise;
    },
    ui_language_applied: () => null,
  });
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeBackend();
  vi.restoreAllMocks();
});

function mount(settings: Settings = SETTINGS, appInfo: AppInfo = APP_INFO) {
  view = render(
    <AppProvider initialSettings={settings} initialAppInfo={appInfo}>
      <Probe />
    </AppProvider>,
  );
}

const failure = (message: string): CommandError => ({ kind: "settings", message });
const limit = () => store.settings.historyLimit;

describe("saving settings", () => {
  // A asks for the limit 10, B right after it for 50; the backend answers
  // A first, then B.
  const cases: {
    name: string;
    a: "saved" | "failed";
    b: "saved" | "failed";
    shownAfterA: number;
    shown: number;
    error: string | null;
  }[] = [
    { name: "both saved", a: "saved", b: "saved", shownAfterA: 50, shown: 50, error: null },
    { name: "B fails: A's record again", a: "saved", b: "failed", shownAfterA: 50, shown: 10, error: "B lost" },
    { name: "A fails, B saved: no error left", a: "failed", b: "saved", shownAfterA: 50, shown: 50, error: null },
    { name: "both fail: the start's record", a: "failed", b: "failed", shownAfterA: 50, shown: 25, error: "B lost" },
  ];

  it.each(cases)("$name", async ({ a, b, shownAfterA, shown, error }) => {
    mount();
    const first = inAct(() => store.updateSettings({ historyLimit: 10 }));
    const second = inAct(() => store.updateSettings({ historyLimit: 50 }));
    // The newest request shows at once; B waits until A has settled.
    expect(limit()).toBe(50);
    await settle();
    expect(saves.map((s) => s.settings.historyLimit)).toEqual([10]);

    if (a === "saved") saves[0].answer.resolve(saves[0].settings);
    else saves[0].answer.reject(failure("A lost"));
    await settle();
    expect(limit()).toBe(shownAfterA);
    expect(store.settingsError?.message ?? null).toBe(a === "saved" ? null : "A lost");
    expect(saves.map((s) => s.settings.historyLimit)).toEqual([10, 50]);

    if (b === "saved") saves[1].answer.resolve(saves[1].settings);
    else saves[1].answer.reject(failure("B lost"));
    await settle();
    expect(limit()).toBe(shown);
    expect(store.settingsError?.message ?? null).toBe(error);
    // Neither promise rejects, whatever the save's outcome.
    await expect(Promise.all([first, second])).resolves.toEqual([undefined, undefined]);
  });

  it("shows what the backend saved, and a failed save's error until the next save works", async () => {
    mount();
    void inAct(() => store.updateSettings({ historyLimit: 10, theme: "dark" }));
    await settle();
    // The backend may normalise what it stores.
    saves[0].answer.resolve({ ...saves[0].settings, historyLimit: 0 });
    await settle();
    expect([limit(), store.settings.theme]).toEqual([0, "dark"]);

    void inAct(() => store.updateSettings({ theme: "light" }));
    await settle();
    saves[1].answer.reject({ kind: "settings", message: "could not write settings.json", code: "storage" });
    await settle();
    expect(store.settings.theme).toBe("dark");
    expect(store.settingsError).toEqual({ kind: "settings", message: "could not write settings.json", code: "storage" });

    // A patch lies over the latest request: the section passed whole, the rest kept.
    void inAct(() => store.updateSettings({ speech: { ...store.settings.speech, speed: 1.5 } }));
    await settle();
    expect(saves[2].settings).toEqual({ ...SETTINGS, historyLimit: 0, theme: "dark", speech: { ...SETTINGS.speech, speed: 1.5 } });
    expect(store.settingsError).not.toBeNull();
    saves[2].answer.resolve(saves[2].settings);
    await settle();
    expect(store.settingsError).toBeNull();
  });

  it("an answer that cannot be read is a failed save, and later saves still go out", async () => {
    mount();
    void inAct(() => store.updateSettings({ historyLimit: 10 }));
    await settle();
    saves[0].answer.resolve(null as unknown as Settings);
    await settle();
    expect(limit()).toBe(25);
    expect(store.settingsError?.kind).toBe("app");
    void inAct(() => store.updateSettings({ historyLimit: 50 }));
    await settle();
    expect(saves).toHaveLength(2);
  });
});

describe("consent and shortcut", () => {
  it("setConsent takes only the consent from the backend's settings", async () => {
    backend.handlers.consent_set = ({ consent }) => ({ ...SETTINGS, theme: "dark", dataProcessingConsent: consent });
    mount();
    const done = inAct(() => store.setConsent(true));
    await settle();
    await done;
    expect(store.settings.dataProcessingConsent).toBe(true);
    expect(store.settings.theme).toBe("system");
    expect(backend.argsOf("consent_set")).toEqual([{ consent: true }]);
  });

  it("a save answered after the consent changed keeps the new consent, also when a later save fails", async () => {
    backend.handlers.consent_set = ({ consent }) => ({ ...SETTINGS, dataProcessingConsent: consent });
    mount();
    void inAct(() => store.updateSettings({ historyLimit: 10 }));
    await settle();
    const consented = inAct(() => store.setConsent(false));
    await settle();
    await consented;
    // The save was made before the consent: the backend's answer carries the old one.
    saves[0].answer.resolve({ ...saves[0].settings, dataProcessingConsent: null });
    await settle();
    expect([limit(), store.settings.dataProcessingConsent]).toEqual([10, false]);
    void inAct(() => store.updateSettings({ historyLimit: 50 }));
    await settle();
    saves[1].answer.reject(failure("full"));
    await settle();
    expect([limit(), store.settings.dataProcessingConsent]).toEqual([10, false]);
  });

  it("a failed consent change rejects with the error and changes nothing", async () => {
    backend.handlers.consent_set = () => {
      throw { kind: "settings", message: "could not write settings.json" };
    };
    mount();
    const refused = expect(inAct(() => store.setConsent(true))).rejects.toEqual({
      kind: "settings",
      message: "could not write settings.json",
    });
    await settle();
    await refused;
    expect(store.settings.dataProcessingConsent).toBeNull();
  });

  it("setShortcut takes the backend's app info and the stored shortcut, nothing else", async () => {
    backend.handlers.shortcut_set = () => ({ ...APP_INFO, shortcutLabel: "Ctrl+Shift+D" });
    backend.handlers.settings_get = () => ({
      ...SETTINGS,
      theme: "dark",
      dictation: { ...SETTINGS.dictation, shortcut: "CommandOrControl+Shift+D" },
    });
    mount();
    const done = inAct(() => store.setShortcut("CommandOrControl+Shift+D"));
    await settle();
    await done;
    expect(backend.argsOf("shortcut_set")).toEqual([{ accelerator: "CommandOrControl+Shift+D" }]);
    expect(store.appInfo.shortcutLabel).toBe("Ctrl+Shift+D");
    expect(store.settings.dictation.shortcut).toBe("CommandOrControl+Shift+D");
    expect(store.settings.theme).toBe("system");
    // A later save neither sends nor shows an older shortcut.
    void inAct(() => store.updateSettings({ dictation: { ...SETTINGS.dictation, speakers: true } }));
    await settle();
    expect((saves[0].settings.dictation as Settings["dictation"]).shortcut).toBe("CommandOrControl+Shift+D");
  });

  it("a refused shortcut rejects with its error and shows the backend's registered state", async () => {
    const taken = { kind: "shortcut", code: "shortcutTaken", message: "the shortcut is taken" };
    backend.handlers.shortcut_set = () => {
      throw taken;
    };
    backend.handlers.app_info = () => ({ ...APP_INFO, shortcutRegistered: false });
    mount();
    const refused = expect(inAct(() => store.setShortcut("Ctrl+Q"))).rejects.toEqual(taken);
    await settle();
    await refused;
    expect(store.appInfo.shortcutRegistered).toBe(false);
    expect(store.settings.dictation.shortcut).toBeNull();
  });

  it("useApp outside the store says where it belongs", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    expect(() => renderToStaticMarkup(<Probe />)).toThrow("useApp must be used inside <AppContext>");
  });
});

describe("theme", () => {
  it.each([
    ["system", false, "light"],
    ["system", true, "dark"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("%s with a dark system %s is %s", (theme, dark, shown) => {
    scheme.dark = dark;
    mount({ ...SETTINGS, theme });
    expect(document.documentElement.getAttribute("data-theme")).toBe(shown);
  });

  it('follows the system\'s preference only while the setting is "system"', async () => {
    const theme = () => document.documentElement.getAttribute("data-theme");
    mount();
    expect(theme()).toBe("light");
    scheme.set(true);
    expect(theme()).toBe("dark");
    scheme.set(false);
    expect(theme()).toBe("light");

    void inAct(() => store.updateSettings({ theme: "dark" }));
    await settle();
    expect(theme()).toBe("dark");
    expect(scheme.listening).toBe(0);
    scheme.set(false);
    expect(theme()).toBe("dark");

    void inAct(() => store.updateSettings({ theme: "system" }));
    await settle();
    scheme.set(true);
    expect(theme()).toBe("dark");
    scheme.set(false);
    expect(theme()).toBe("light");
  });
});

describe("UI language", () => {
  it("the setting, else the system's first language with texts, on the document, the texts and the tray", async () => {
    vi.spyOn(navigator, "languages", "get").mockReturnValue(["fr-FR", "es-MX", "de"]);
    mount();
    await settle();
    expect([document.documentElement.lang, i18n.language]).toEqual(["es", "es"]);
    void inAct(() => store.updateSettings({ uiLanguage: "de" }));
    await settle();
    expect([document.documentElement.lang, i18n.language]).toEqual(["de", "de"]);
    expect(backend.argsOf("ui_language_applied")).toEqual([{ language: "es" }, { language: "de" }]);
  });

  it("a failed report to the tray leaves the page in the new language and writes one console line", async () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    backend.handlers.ui_language_applied = () => {
      throw { kind: "app", message: "no tray" };
    };
    mount({ ...SETTINGS, uiLanguage: "de" });
    await settle();
    expect(i18n.language).toBe("de");
    expect(logged.mock.calls).toEqual([["kelmor: the tray menu keeps its old language: no tray"]]);
  });
});
