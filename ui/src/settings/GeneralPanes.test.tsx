import { act, type ReactNode } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo, Settings } from "../api";
import i18n, { initI18n, TABLES, UI_LANGUAGES } from "../i18n";
import { AppProvider } from "../shell/AppContext";
import { APP_INFO, deferred, installBackend, removeBackend, settle, SETTINGS, until, type Backend } from "../testing/backend";
import { render } from "../testing/render";
import type { UpdatesValue } from "../updates/UpdatesProvider";
import { GeneralPane, HistoryPane, PrivacyPane, ShortcutPane, UpdatesPane } from "./GeneralPanes";

// The update status is the updates provider's; the cards only read it.
const updates = vi.hoisted(() => ({ value: null as unknown as UpdatesValue }));
vi.mock("../updates/UpdatesProvider", async (original) => ({
  ...(await original<typeof import("../updates/UpdatesProvider")>()),
  useUpdates: () => updates.value,
}));

const NEEDS_MODIFIER =
  "Add a modifier key: ⌘ on a Mac, otherwise Ctrl or the Windows key. Without one, only a function key works.";

let backend: Backend;
let view: ReturnType<typeof render> | undefined;
// The backend's stored shortcut and start-at-login entry.
let stored: string | null;
let entry: boolean;

// The backend's label of an accelerator, enough for these tests.
const labelOf = (accelerator: string | null) =>
  accelerator === null ? "Ctrl+D" : accelerator.replace("Control", "Ctrl").replace("Key", "");

beforeAll(() => initI18n("en"));

beforeEach(() => {
  stored = null;
  entry = false;
  backend = installBackend({
    ui_language_applied: () => null,
    settings_set: ({ settings }) => settings,
    settings_get: () => ({ ...SETTINGS, dictation: { ...SETTINGS.dictation, shortcut: stored } }),
    consent_set: ({ consent }) => ({ ...SETTINGS, dataProcessingConsent: consent }),
    app_info: () => ({ ...APP_INFO, shortcutLabel: labelOf(stored) }),
    // Like the backend: a key needs Ctrl, Alt or Super.
    shortcut_set: ({ accelerator }) => {
      const text = accelerator as string | null;
      if (text !== null && !/(^|\+)(Control|Alt|Super)\+/.test(text))
        throw { kind: "shortcut", code: "shortcutNeedsModifier", message: `${text} needs a modifier` };
      stored = text;
      return { ...APP_INFO, shortcutLabel: labelOf(text) };
    },
    "plugin:autostart|is_enabled": () => entry,
    "plugin:autostart|enable": () => void (entry = true),
    "plugin:autostart|disable": () => void (entry = false),
  });
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeBackend();
});

const $ = <E extends Element = HTMLElement>(selector: string) => document.querySelector<E>(selector);
const $$ = (selector: string) => Array.from(document.querySelectorAll<HTMLElement>(selector));
const byName = (name: string) => $<HTMLButtonElement>(`[aria-label="${name}"]`);
const buttonText = (text: string) => $$("button").find((b) => b.textContent === text) ?? null;
const alerts = () => $$('[role="alert"]').map((a) => a.textContent);
const saved = () => backend.argsOf("settings_set").map((a) => a.settings as Settings);

async function mount(card: ReactNode, settings: Partial<Settings> = {}, appInfo: Partial<AppInfo> = {}) {
  view = render(
    <AppProvider initialSettings={{ ...SETTINGS, ...settings }} initialAppInfo={{ ...APP_INFO, ...appInfo }}>
      {card}
    </AppProvider>,
  );
  await settle();
}

function choose(select: HTMLSelectElement, value: string) {
  act(() => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

describe("GeneralPane and HistoryPane", () => {
  const labelled = (text: string) => {
    const label = $$("label").find((l) => l.textContent === text);
    return document.getElementById(label!.getAttribute("for")!) as HTMLSelectElement;
  };

  it("lists the interface languages by their own names after the system's, and the history limits in order", async () => {
    await mount(
      <>
        <GeneralPane />
        <HistoryPane />
      </>,
    );
    const options = (select: HTMLSelectElement) => Array.from(select.options).map((o) => [o.value, o.textContent]);
    expect(options(labelled("Interface language"))).toEqual([
      ["system", "Same as system"],
      ["de", "Deutsch"],
      ["en", "English"],
      ["es", "Español"],
    ]);
    expect(labelled("Interface language").value).toBe("system");
    expect(options(labelled("Keep in history"))).toEqual([
      ["10", "Last 10"],
      ["25", "Last 25"],
      ["50", "Last 50"],
      ["0", "All"],
    ]);
    expect(labelled("Keep in history").value).toBe("25");
  });

  it.each<[string, Partial<Settings>, () => void, Partial<Settings>]>([
    ['"Same as system" stores no language', { uiLanguage: "en" }, () => choose(labelled("Interface language"), "system"), { uiLanguage: null }],
    ['"English" stores "en"', {}, () => choose(labelled("Interface language"), "en"), { uiLanguage: "en" }],
    ["an appearance", {}, () => act(() => $<HTMLInputElement>('input[type="radio"][value="dark"]')!.click()), { theme: "dark" }],
    ["keeping no history", {}, () => act(() => byName("Keep history")!.click()), { historyEnabled: false }],
    ["a history limit, as a number", {}, () => choose(labelled("Keep in history"), "0"), { historyLimit: 0 }],
  ])("%s, saved at once", async (_, settings, change, want) => {
    await mount(
      <>
        <GeneralPane />
        <HistoryPane />
      </>,
      settings,
    );
    change();
    await settle();
    expect(saved()).toHaveLength(1);
    expect(saved()[0]).toEqual({ ...SETTINGS, ...settings, ...want });
  });

  it("reads start at login when shown and switches the entry on and off", async () => {
    const read = deferred<boolean>();
    backend.handlers["plugin:autostart|is_enabled"] = () => read.promise;
    await mount(<GeneralPane />);
    const toggle = byName("Start at login")!;
    expect([toggle.getAttribute("role"), toggle.getAttribute("aria-checked"), toggle.disabled]).toEqual(["switch", "false", true]);
    read.resolve(false);
    await settle();
    expect(toggle.disabled).toBe(false);
    for (const on of [true, false]) {
      act(() => toggle.click());
      await settle();
      expect([entry, toggle.getAttribute("aria-checked")]).toEqual([on, String(on)]);
    }
    expect(backend.calls.filter((c) => c.cmd.startsWith("plugin:autostart")).map((c) => c.cmd)).toEqual([
      "plugin:autostart|is_enabled",
      "plugin:autostart|enable",
      "plugin:autostart|disable",
    ]);
    expect(alerts()).toEqual([]);
  });

  it("says where a start at login puts the window on this desktop, and follows a tray that comes and goes", async () => {
    backend.handlers.app_info = () => ({ ...APP_INFO, trayHost: false });
    await mount(<GeneralPane />, {}, { trayHost: false });
    expect(document.body.textContent).toContain(
      "This desktop shows no tray: Kelmor then starts minimized, in the taskbar or dash.",
    );
    expect(document.body.textContent).not.toContain("starts in the tray");
    act(() => window.__kelmorEmit?.("tray://host", true));
    expect(document.body.textContent).toContain("Kelmor then starts in the tray.");
    act(() => window.__kelmorEmit?.("tray://host", false));
    expect(document.body.textContent).toContain("This desktop shows no tray");
  });

  it("keeps the switch disabled with the error when start at login cannot be read", async () => {
    backend.handlers["plugin:autostart|is_enabled"] = () => {
      throw "could not read /home/u/.config/autostart/Kelmor.desktop: Permission denied";
    };
    await mount(<GeneralPane />);
    expect(byName("Start at login")!.disabled).toBe(true);
    expect(byName("Start at login")!.getAttribute("aria-checked")).toBe("false");
    expect(alerts()).toEqual([
      "Kelmor could not read or change whether it starts at login. Try again, or set it in your desktop's settings for startup apps.Details: could not read /home/u/.config/autostart/Kelmor.desktop: Permission denied",
    ]);
  });

  it("keeps the state shown when switching fails, and clears the error once a switch works", async () => {
    backend.handlers["plugin:autostart|enable"] = () => {
      throw "could not write autostart/Kelmor.desktop: No space left on device";
    };
    await mount(<GeneralPane />);
    act(() => byName("Start at login")!.click());
    await settle();
    expect(byName("Start at login")!.getAttribute("aria-checked")).toBe("false");
    expect(alerts()).toEqual(["Kelmor could not read or change whether it starts at login. Try again, or set it in your desktop's settings for startup apps.Details: could not write autostart/Kelmor.desktop: No space left on device"]);
    backend.handlers["plugin:autostart|enable"] = () => void (entry = true);
    act(() => byName("Start at login")!.click());
    await settle();
    expect([byName("Start at login")!.getAttribute("aria-checked"), alerts()]).toEqual(["true", []]);
  });

  it("offers the login items only where the system has them, a failure under the card", async () => {
    await mount(<GeneralPane />);
    expect(buttonText("Open")).toBeNull();
    view!.unmount();
    backend.handlers.login_items_open = () => {
      throw { kind: "app", message: "no handler for the login items" };
    };
    await mount(<GeneralPane />, {}, { loginItems: true });
    act(() => buttonText("Open")!.click());
    await settle();
    expect(backend.argsOf("login_items_open")).toHaveLength(1);
    expect(alerts()).toEqual(["Something went wrong. Try again.Details: no handler for the login items"]);
  });
});

describe("ShortcutPane", () => {
  const NOW = "Change shortcut, now";
  const capture = () => $<HTMLButtonElement>(`button[aria-label^="${NOW}"], button[aria-label^="Press the new"]`)!;
  const capturing = () => capture().getAttribute("aria-label") === "Press the new key combination. Escape cancels.";
  const live = () => $('[aria-live="polite"]')!.textContent;
  const start = () => {
    act(() => capture().click());
    expect([capturing(), document.activeElement]).toEqual([true, capture()]);
  };
  const press = (key: string, code: string, held: KeyboardEventInit = {}) => {
    const event = new KeyboardEvent("keydown", { key, code, bubbles: true, cancelable: true, ...held });
    act(() => void capture().dispatchEvent(event));
    return event;
  };
  const sent = () => backend.argsOf("shortcut_set").map((a) => a.accelerator);

  it("saves nothing for modifiers alone, then the combination with the key", async () => {
    await mount(<ShortcutPane />);
    expect(capture().getAttribute("aria-label")).toBe(`${NOW} Ctrl+D`);
    expect(capture().textContent).toBe("Ctrl+D");
    start();
    expect([capture().textContent, live()]).toEqual(["Press keys …", "Press the new key combination. Escape cancels."]);
    expect(press("Control", "ControlLeft", { ctrlKey: true }).defaultPrevented).toBe(true);
    expect(press("Alt", "AltLeft", { ctrlKey: true, altKey: true }).defaultPrevented).toBe(true);
    await settle();
    expect([sent(), capturing()]).toEqual([[], true]);
    expect(press("k", "KeyK", { ctrlKey: true, altKey: true }).defaultPrevented).toBe(true);
    await settle();
    expect(sent()).toEqual(["Control+Alt+KeyK"]);
    expect([capture().getAttribute("aria-label"), live(), alerts()]).toEqual([`${NOW} Ctrl+Alt+K`, "New shortcut saved.", []]);
    expect(document.activeElement).toBe(capture());
    // The stored shortcut can now be reset.
    expect(buttonText("Reset")).not.toBeNull();
  });

  it.each<[string, string, string, KeyboardEventInit, boolean, string[]]>([
    ["Escape cancels", "Escape", "Escape", {}, true, []],
    ["Tab cancels and moves on", "Tab", "Tab", {}, false, []],
    ["Shift+Tab cancels and moves back", "Tab", "Tab", { shiftKey: true }, false, []],
    ["Shift+Escape is sent and refused", "Escape", "Escape", { shiftKey: true }, true, [NEEDS_MODIFIER]],
    ["Enter is sent and refused", "Enter", "Enter", {}, true, [NEEDS_MODIFIER]],
  ])("%s", async (_, key, code, held, prevented, shown) => {
    await mount(<ShortcutPane />);
    const before = backend.argsOf("app_info").length;
    start();
    expect(press(key, code, held).defaultPrevented).toBe(prevented);
    await settle();
    expect(capturing()).toBe(false);
    const accelerator = [held.shiftKey ? "Shift" : "", code].filter(Boolean).join("+");
    expect(sent()).toEqual(shown.length ? [accelerator] : []);
    expect(alerts()).toEqual(shown);
    // A refusal leaves the shortcut as it was, read again from the backend.
    expect(capture().getAttribute("aria-label")).toBe(`${NOW} Ctrl+D`);
    expect(backend.argsOf("app_info")).toHaveLength(before + shown.length);
  });

  it("ignores key presses while not capturing and while a save is under way", async () => {
    const answer = deferred<AppInfo>();
    await mount(<ShortcutPane />);
    expect(press("Enter", "Enter").defaultPrevented).toBe(false);
    expect(press("k", "KeyK", { ctrlKey: true }).defaultPrevented).toBe(false);
    backend.handlers.shortcut_set = () => answer.promise;
    start();
    press("k", "KeyK", { ctrlKey: true });
    await settle();
    expect([sent(), capture().getAttribute("aria-disabled")]).toEqual([["Control+KeyK"], "true"]);
    // Neither a click nor a key starts anything until the answer is in.
    act(() => capture().click());
    expect(capturing()).toBe(false);
    expect(press("j", "KeyJ", { ctrlKey: true }).defaultPrevented).toBe(false);
    stored = "Control+KeyK";
    answer.resolve({ ...APP_INFO, shortcutLabel: "Ctrl+K" });
    await settle();
    expect([sent(), capture().getAttribute("aria-disabled"), live()]).toEqual([["Control+KeyK"], null, "New shortcut saved."]);
  });

  it("ends the capture when the button loses the focus; a press alone does not take the focus", async () => {
    await mount(
      <>
        <ShortcutPane />
        <input id="elsewhere" />
      </>,
    );
    const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    act(() => void capture().dispatchEvent(down));
    expect(down.defaultPrevented).toBe(true);
    start();
    act(() => $<HTMLInputElement>("#elsewhere")!.focus());
    expect(capturing()).toBe(false);
    // A second click while capturing ends it too.
    start();
    act(() => capture().click());
    expect(capturing()).toBe(false);
  });

  it("shows Reset only while a shortcut is stored; after a reset the focus is on the capture button", async () => {
    stored = "Control+Alt+KeyK";
    await mount(<ShortcutPane />, { dictation: { ...SETTINGS.dictation, shortcut: stored } }, { shortcutLabel: "Ctrl+Alt+K" });
    const reset = buttonText("Reset")!;
    act(() => reset.focus());
    act(() => reset.click());
    await until(() => buttonText("Reset") === null, "the Reset button goes");
    expect(sent()).toEqual([null]);
    expect(document.activeElement).toBe(capture());
    expect([capture().getAttribute("aria-label"), live()]).toEqual([`${NOW} Ctrl+D`, "New shortcut saved."]);
  });

  it.each<[AppInfo["shortcutReach"], boolean, string, string, boolean]>([
    ["everywhere", true, "Ctrl+D starts and stops dictation from any app.", "text-muted", true],
    ["everywhere", false, "Ctrl+D could not be registered; another app probably uses it. Choose a different shortcut.", "text-error", true],
    // Under Wayland with XWayland the grab is heard only while an X11 window has the focus.
    ["x11Apps", true, "Ctrl+D starts and stops dictation while an X11 app has the focus. This Wayland session gives apps no shortcut that works everywhere.", "text-muted", true],
    ["x11Apps", false, "Ctrl+D could not be registered; another app probably uses it. Choose a different shortcut.", "text-error", true],
    // Without an X display nothing can be registered: no other app is to blame, and no change can work.
    ["none", false, "This desktop session gives apps no global shortcut. Start and stop dictation with the record button.", "text-muted", false],
  ])("reaching %s, registered %s, the hint says so", async (reach, registered, hint, colour, changeable) => {
    await mount(<ShortcutPane />, {}, { shortcutRegistered: registered, shortcutReach: reach });
    const shown = $$("p").find((p) => p.textContent === hint);
    expect(shown?.className).toContain(colour);
    expect($(`button[aria-label^="${NOW}"]`) !== null).toBe(changeable);
  });
});

describe("UpdatesPane", () => {
  const error = { kind: "app" as const, message: "the signature does not match" };
  const HTTP_404 = "the update server answered the update manifest request with HTTP 404";
  it.each<[UpdatesValue["status"], string, boolean, boolean]>([
    [{ kind: "idle" }, "", false, false],
    [{ kind: "checking" }, "Checking…", false, true],
    [{ kind: "upToDate" }, "You have the latest version.", false, false],
    [{ kind: "downloading", version: "1.0.2" }, "Downloading version 1.0.2.", false, true],
    [{ kind: "ready", version: "1.0.2" }, "Version 1.0.2 is downloaded and installs as soon as nothing is running. Kelmor then restarts briefly.", false, false],
    [{ kind: "installing" }, "Installing…", false, true],
    [{ kind: "installed", version: "1.0.2" }, "Version 1.0.2 is installed. Kelmor restarts briefly as soon as nothing is running.", false, false],
    [{ kind: "restartHeld", version: "1.0.2", error }, "Version 1.0.2 is installed and runs from the next start. Kelmor does not restart by itself.", true, false],
    [{ kind: "failed", error: { kind: "app", message: "no connection" } }, "Could not check for updates. Try again later.", true, false],
    // A release that is not there is no connection problem.
    [
      { kind: "failed", error: { kind: "app", code: "updateMissing", message: HTTP_404, detail: HTTP_404 } },
      "No update was found at the update address: no release is published there. Try again later.",
      true,
      false,
    ],
    [{ kind: "installFailed", error }, "Could not install the update. Press “Check for updates” to try again.", true, false],
  ])("%o", async (status, text, isError, disabled) => {
    const checkNow = vi.fn();
    updates.value = { status, checkNow, advance: async () => "later" };
    await mount(<UpdatesPane version="1.0.1" />);
    expect($$("p").map((p) => p.textContent)).toContain("Version 1.0.1");
    const line = $('[aria-live="polite"]')!;
    expect([line.textContent, line.className.includes("text-error")]).toEqual([text, isError]);
    // The technical text of a failure is only its detail, under the sentence.
    const detail = "error" in status ? `Details: ${status.error.message}` : null;
    expect(line.nextElementSibling?.textContent ?? null).toBe(detail);
    const button = buttonText("Check for updates")!;
    expect(button.getAttribute("aria-disabled")).toBe(disabled ? "true" : null);
    act(() => button.click());
    expect(checkNow).toHaveBeenCalledTimes(disabled ? 0 : 1);
  });
});

// A failed check in every language, by the updater's code: only a connection
// that failed asks to check the internet connection, only a release that is
// not there says so; the updater's own text stays the details.
describe("UpdatesPane's failed check", () => {
  const CONNECTION = { de: /Internetverbindung/, en: /internet connection/, es: /conexión a internet/ };
  const NO_RELEASE = { de: /keine Version veröffentlicht/, en: /no release is published/, es: /ninguna versión publicada/ };
  const SYSTEM = { de: /Pakete des Systems/, en: /system's packages/, es: /paquetes del sistema/ };
  const codes: [string, "connection" | "missing" | "system" | "generic"][] = [
    ["updateConnection", "connection"],
    ["updateMissing", "missing"],
    ["updateStatus", "generic"],
    ["updateInvalid", "generic"],
    ["updateSystem", "system"],
    ["updateOther", "generic"],
  ];
  it.each(UI_LANGUAGES.flatMap((language) => codes.map(([code, says]) => [language, code, says] as const)))(
    "%s: %s",
    async (language, code, says) => {
      try {
        const detail = `what the updater said for ${code}`;
        updates.value = { status: { kind: "failed", error: { kind: "app", code, message: detail, detail } }, checkNow: vi.fn(), advance: async () => "later" };
        await mount(<UpdatesPane version="1.0.1" />, { uiLanguage: language });
        const line = $('[aria-live="polite"]')!;
        const text = line.textContent ?? "";
        expect(text).not.toBe("");
        expect(line.className).toContain("text-error");
        expect([CONNECTION[language].test(text), NO_RELEASE[language].test(text), SYSTEM[language].test(text)]).toEqual([
          says === "connection",
          says === "missing",
          says === "system",
        ]);
        if (says === "generic") expect(text).toBe(TABLES[language].settings.updateFailed);
        expect(line.nextElementSibling?.textContent).toBe(`${TABLES[language].errors.details.replace("{{message}}", detail)}`);
      } finally {
        await i18n.changeLanguage("en");
      }
    },
  );
});

describe("PrivacyPane", () => {
  it.each([
    [true, "You allowed it.", true],
    [false, "You declined. New recordings wait in History.", true],
    [null, "Kelmor asks before the first recording goes out.", false],
  ])("with the consent %s", async (consent, hint, askAgain) => {
    await mount(<PrivacyPane />, { dataProcessingConsent: consent });
    expect($$("p").map((p) => p.textContent)).toContain(hint);
    expect(buttonText("Ask again") !== null).toBe(askAgain);
  });

  it("asks again by resetting the consent, a failure under the card", async () => {
    backend.handlers.consent_set = () => {
      throw { kind: "settings", message: "settings.json could not be written" };
    };
    await mount(<PrivacyPane />, { dataProcessingConsent: false });
    act(() => buttonText("Ask again")!.click());
    await settle();
    expect(alerts()).toEqual(["Could not save the settings. Check that your home folder has free space and can be written to, then try again.Details: settings.json could not be written"]);
    backend.handlers.consent_set = ({ consent }) => ({ ...SETTINGS, dataProcessingConsent: consent });
    act(() => buttonText("Ask again")!.click());
    await settle();
    expect(backend.argsOf("consent_set")).toEqual([{ consent: null }, { consent: null }]);
    expect(alerts()).toEqual([]);
    expect(buttonText("Ask again")).toBeNull();
    expect($$("p").map((p) => p.textContent)).toContain("Kelmor asks before the first recording goes out.");
  });
});
