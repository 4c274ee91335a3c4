import { act } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { initI18n } from "../i18n";
import { AppShell } from "../shell/Shell";
import { APP_INFO, ColourScheme, installBackend, removeBackend, settle, SETTINGS, until, type Backend } from "../testing/backend";
import { render } from "../testing/render";

let backend: Backend;
let view: ReturnType<typeof render> | undefined;

beforeAll(() => initI18n("en"));

beforeEach(() => {
  new ColourScheme().install();
  backend = installBackend({
    settings_get: () => SETTINGS,
    app_info: () => APP_INFO,
    ui_language_applied: () => null,
    audio_devices: () => [],
    unsent_list: () => [],
    draft_take: () => null,
    draft_keep: () => null,
    settings_set: ({ settings }) => settings,
    "plugin:autostart|is_enabled": () => false,
  });
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeBackend();
});

const $ = <E extends Element = HTMLElement>(selector: string) => document.querySelector<E>(selector);
const $$ = (selector: string) => Array.from(document.querySelectorAll<HTMLElement>(selector));
const section = (name: string) => $<HTMLButtonElement>(`header button[aria-label="${name}"]`)!;
const pane = (name: string) => $<HTMLButtonElement>(`nav[aria-label="Settings panes"] button[aria-label="${name}"]`)!;
const currentPane = () => $('nav[aria-label="Settings panes"] [aria-current="page"]')?.getAttribute("aria-label");
const cards = () => $$("section h2").map((h) => h.textContent);
const alerts = () => $$('[role="alert"]').map((a) => a.textContent);

async function openSettings() {
  view = render(<AppShell settings={SETTINGS} appInfo={APP_INFO} />);
  await settle();
  act(() => section("Settings").click());
  // The section's view comes in once the one before has faded out.
  await until(() => currentPane() !== undefined, "the Settings view");
}

describe("SettingsView", () => {
  it("shows the six panes, General first, and keeps the chosen one while other sections are shown", async () => {
    await openSettings();
    expect($$('nav[aria-label="Settings panes"] button').map((b) => [b.getAttribute("aria-label"), b.title])).toEqual(
      ["General", "Dictation", "AI", "Read aloud", "Keys", "Privacy"].map((name) => [name, name]),
    );
    expect([currentPane(), cards()]).toEqual(["General", ["General", "Shortcut", "Updates"]]);
    act(() => pane("Privacy").click());
    await settle();
    expect([currentPane(), cards()]).toEqual(["Privacy", ["Privacy", "History"]]);

    act(() => section("Dictation").click());
    await until(() => currentPane() === undefined, "the Dictation view");
    act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: ",", ctrlKey: true, bubbles: true })));
    await until(() => currentPane() !== undefined, "the Settings view");
    expect([currentPane(), cards()]).toEqual(["Privacy", ["Privacy", "History"]]);
  });

  it('gives the pane its focus back when Ctrl+"," comes while it is shown and nothing holds the focus', async () => {
    // Shown by a click, so the view did not take the focus then.
    await openSettings();
    act(() => (document.activeElement as HTMLElement | null)?.blur());
    expect(document.activeElement).toBe(document.body);
    act(() => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key: ",", ctrlKey: true, bubbles: true })));
    await until(() => document.activeElement === pane("General"), "the focus on the pane's button");
  });

  it("shows a failed save at the top of the pane and the confirmed settings again", async () => {
    backend.handlers.settings_set = () => {
      throw { kind: "settings", message: "settings.json could not be written" };
    };
    await openSettings();
    act(() => pane("Privacy").click());
    await settle();
    const keep = () => $('[role="switch"][aria-label="Keep history"]')!;
    act(() => keep().click());
    await settle();
    const first = $('nav[aria-label="Settings panes"] + div')!.firstElementChild!;
    expect([first.getAttribute("role"), first.textContent]).toEqual([
      "alert",
      "Could not save the settings. Check that your home folder has free space and can be written to, then try again.Details: settings.json could not be written",
    ]);
    expect(keep().getAttribute("aria-checked")).toBe("true");
    // The store's error stays shown on whichever pane is open.
    act(() => pane("General").click());
    await settle();
    expect(alerts()).toEqual(["Could not save the settings. Check that your home folder has free space and can be written to, then try again.Details: settings.json could not be written"]);
  });

  it("builds a pane's cards afresh when it is chosen again", async () => {
    backend.handlers["plugin:autostart|is_enabled"] = () => {
      throw "could not read the autostart folder";
    };
    await openSettings();
    expect(alerts()).toEqual(["Kelmor could not read or change whether it starts at login. Try again, or set it in your desktop's settings for startup apps.Details: could not read the autostart folder"]);
    backend.handlers["plugin:autostart|is_enabled"] = () => true;
    act(() => pane("Keys").click());
    act(() => pane("General").click());
    await settle();
    expect(alerts()).toEqual([]);
    expect($('[role="switch"][aria-label="Start at login"]')!.getAttribute("aria-checked")).toBe("true");
  });
});
