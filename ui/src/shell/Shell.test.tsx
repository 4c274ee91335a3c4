import { act, useRef } from "react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { AppInfo } from "../api";
import { initI18n } from "../i18n";
import {
  APP_INFO,
  ColourScheme,
  deferred,
  inAct,
  installBackend,
  removeBackend,
  settle,
  SETTINGS,
  until,
  type Backend,
} from "../testing/backend";
import { render } from "../testing/render";
import { Loader } from "./Loader";
import { AppShell, useSections, type Sections } from "./Shell";

let backend: Backend;
let view: ReturnType<typeof render> | undefined;

beforeAll(() => initI18n("en"));

beforeEach(() => {
  new ColourScheme().install();
  backend = installBackend({
    settings_get: () => SETTINGS,
    app_info: () => APP_INFO,
    ui_language_applied: () => null,
    window_hide: () => null,
    // What the Dictation view reads when it is first shown.
    audio_devices: () => [],
    unsent_list: () => [],
    "plugin:window|minimize": () => null,
    "plugin:window|start_dragging": () => null,
    "plugin:window|internal_toggle_maximize": () => null,
  });
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeBackend();
  vi.restoreAllMocks();
  document.documentElement.removeAttribute("data-theme");
});

const $ = <E extends Element = HTMLElement>(selector: string) => document.querySelector<E>(selector);
const button = (name: string) => $<HTMLButtonElement>(`button[aria-label="${name}"]`);
const section = () => $("[data-section]")?.getAttribute("data-section");
const current = () => $('nav button[aria-current="page"]')?.getAttribute("aria-label");

// The shell with the answers the Dictation view asks for at mount landed.
async function shell(appInfo: AppInfo = APP_INFO) {
  view = render(<AppShell settings={SETTINGS} appInfo={appInfo} />);
  await settle();
}

describe("start-up", () => {
  it("draws nothing until both the settings and the app info are read, then the shell in its theme", async () => {
    const settings = deferred<typeof SETTINGS>();
    backend.handlers.settings_get = () => settings.promise;
    view = render(<Loader />);
    await settle();
    expect(backend.calls.map((c) => c.cmd).sort()).toEqual(["app_info", "settings_get"]);
    expect(view.container.textContent).toBe("");
    expect($("nav")).toBeNull();
    settings.resolve({ ...SETTINGS, theme: "dark" });
    await settle();
    expect($('nav[aria-label="Sections"]')).not.toBeNull();
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });

  it.each([
    ["the settings", "settings_get", { kind: "settings", message: "settings.json is not readable" }, "settings.json is not readable"],
    ["the app info", "app_info", { kind: "app", message: "no window" }, "no window"],
    ["a command the backend lacks", "app_info", undefined, "Command app_info not found"],
  ])("when %s cannot be read, only the start-up error shows", async (_, cmd, error, message) => {
    if (error) {
      backend.handlers[cmd] = () => {
        throw error;
      };
    } else delete backend.handlers[cmd];
    view = render(<Loader />);
    await settle();
    const alert = $('[role="alert"]');
    expect(alert?.textContent).toBe(`Kelmor could not start. Quit it and start it again.Details: ${message}`);
    expect(view.container.textContent).toBe(alert?.textContent);
    expect(view.container.querySelectorAll("button, nav, main")).toHaveLength(0);
  });
});

describe("navigation", () => {
  it("switches sections from the title bar without moving the focus, marking the current one", async () => {
    await shell();
    expect([section(), current()]).toEqual(["dictation", "Dictation"]);
    for (const [name, shown] of [
      ["History", "history"],
      ["Read aloud", "speech"],
      ["Settings", "settings"],
      ["Dictation", "dictation"],
    ]) {
      const pressed = button(name)!;
      act(() => pressed.focus());
      act(() => pressed.click());
      await settle();
      expect([section(), current(), document.activeElement]).toEqual([shown, name, pressed]);
    }
  });

  it.each([
    ["dictation", { ctrlKey: true }],
    ["speech", { ctrlKey: true }],
    ["history", { metaKey: true }],
    ["settings", { ctrlKey: true }],
  ] as const)('Ctrl or Cmd with "," opens Settings from %s', async (from, modifier) => {
    await shell();
    const names = { dictation: "Dictation", speech: "Read aloud", history: "History", settings: "Settings" };
    act(() => button(names[from])!.click());
    const press = (init: KeyboardEventInit) => {
      const event = new KeyboardEvent("keydown", { key: ",", bubbles: true, cancelable: true, ...init });
      act(() => void document.body.dispatchEvent(event));
      return event;
    };
    // A plain comma is typing, not a shortcut.
    expect(press({}).defaultPrevented).toBe(false);
    expect(section()).toBe(from);
    expect(press(modifier).defaultPrevented).toBe(true);
    expect([section(), current()]).toEqual(["settings", "Settings"]);
  });

  it.each([
    ["the dictation field", () => $<HTMLTextAreaElement>("textarea")!.focus(), "General"],
    ["nowhere", () => $<HTMLElement>("textarea")!.blur(), "General"],
    // A control the switch keeps keeps the focus.
    ["the title bar's Read aloud button", () => button("Read aloud")!.focus(), "Read aloud"],
  ] as const)('Ctrl+"," with the focus on %s leaves the focus where a keyboard user finds it', async (_, focus, focused) => {
    await shell();
    act(() => focus());
    const event = new KeyboardEvent("keydown", { key: ",", ctrlKey: true, bubbles: true, cancelable: true });
    act(() => void (document.activeElement ?? document.body).dispatchEvent(event));
    await until(() => $('nav[aria-label="Settings panes"]') !== null, "the Settings view shows");
    await settle();
    expect([section(), document.activeElement?.getAttribute("aria-label")]).toEqual(["settings", focused]);
  });

  it("names the settings button with its keyboard shortcut for the system", async () => {
    await shell();
    expect(button("Settings")!.title).toBe("Settings (Ctrl+,)");
    view!.unmount();
    vi.spyOn(navigator, "userAgent", "get").mockReturnValue("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)");
    await shell();
    expect(button("Settings")!.title).toBe("Settings (⌘,)");
  });
});

describe("texts typed just before a switch", () => {
  it("are all in the field and handed over, the last keystroke landing with the click on another section", async () => {
    backend.handlers.draft_take = () => null;
    backend.handlers.draft_keep = () => null;
    await shell();
    const reader = () => $<HTMLTextAreaElement>('textarea[aria-label="Text to read aloud"]');
    act(() => button("Read aloud")!.click());
    await until(() => reader() !== null, "the read-aloud field");
    const field = reader()!;
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    const words = "login3 quick switch words";
    // Each keystroke its own event, none drawn before the next; the click
    // follows the last at once, while the field's change is not yet drawn.
    act(() => {
      for (let i = 1; i <= words.length; i++) {
        setter.call(field, words.slice(0, i));
        field.dispatchEvent(new Event("input", { bubbles: true }));
      }
      button("Dictation")!.click();
    });
    act(() => window.__kelmorEmit!("app://ending", null));
    await settle();
    expect(backend.argsOf("draft_keep").at(-1)).toEqual({ draft: { dictation: "", speech: words }, ending: true });
    await until(() => reader() === null, "the read-aloud view gone");
    act(() => button("Read aloud")!.click());
    await until(() => reader() !== null, "the read-aloud field again");
    expect(reader()!.value).toBe(words);
  });
  // The engine hands the press to a busy page ahead of keys still on their
  // way; each keeps the time it was typed.
  const stamped = <E extends Event>(event: E, time: number) => {
    Object.defineProperty(event, "timeStamp", { value: time });
    return event;
  };
  const key = (target: Element, type: "keydown" | "keyup", name: string, time: number) => {
    const event = stamped(new KeyboardEvent(type, { key: name, bubbles: true, cancelable: true }), time);
    act(() => void target.dispatchEvent(event));
    return event.defaultPrevented;
  };

  it.each([
    {
      from: "Read aloud",
      field: "Text to read aloud",
      to: "Dictation",
      before: "login4 quick s",
      caret: 14,
      late: [..."witch words"],
      after: "login4 quick switch words",
    },
    // At the caret, Enter and Backspace edit as they would have.
    {
      from: "Dictation",
      field: "Dictated text",
      to: "History",
      before: "one three",
      caret: 4,
      late: [..."twx", "Backspace", "o", "Enter", "Shift"],
      after: "one two\nthree",
    },
  ])("keys typed into the $field field before the press on $to that reach the button are in the field", async (c) => {
    backend.handlers.draft_take = () => null;
    backend.handlers.draft_keep = () => null;
    await shell();
    const editor = () => $<HTMLTextAreaElement>(`textarea[aria-label="${c.field}"]`);
    act(() => button(c.from)!.click());
    await until(() => editor() !== null, "the field");
    const field = editor()!;
    act(() => field.focus());
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    act(() => {
      setter.call(field, c.before);
      field.setSelectionRange(c.caret, c.caret);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    const target = button(c.to)!;
    act(() => void target.dispatchEvent(stamped(new MouseEvent("mousedown", { bubbles: true, cancelable: true }), 1000)));
    act(() => target.focus());
    act(() => target.click());
    c.late.forEach((name, i) => {
      // Neither the key's action on the button nor lost.
      expect(key(target, "keydown", name, 900 + i)).toBe(name !== "Shift");
      key(target, "keyup", name, 900 + i);
    });
    await until(() => editor() === null, "the view gone");
    // A key typed after the press is the button's.
    expect(key(target, "keydown", " ", 1001)).toBe(false);
    act(() => window.__kelmorEmit!("app://ending", null));
    await settle();
    const speech = c.field === "Text to read aloud";
    expect(backend.argsOf("draft_keep").at(-1)).toEqual({
      draft: { dictation: speech ? "" : c.after, speech: speech ? c.after : "" },
      ending: true,
    });
    act(() => button(c.from)!.click());
    await until(() => editor() !== null, "the field again");
    expect(editor()!.value).toBe(c.after);
  });
});

describe("title bar", () => {
  it("minimizes through the platform and hides through the backend", async () => {
    await shell();
    const before = backend.calls.length;
    expect(button("Minimize")!.title).toBe("Minimize");
    act(() => button("Minimize")!.click());
    act(() => button("Hide to tray")!.click());
    await settle();
    expect(backend.calls.slice(before).map((c) => c.cmd).filter((cmd) => cmd !== "ui_language_applied")).toEqual([
      "plugin:window|minimize",
      "window_hide",
    ]);
  });

  it("without a tray, its close button says the window stays in the taskbar", async () => {
    backend.handlers.app_info = () => ({ ...APP_INFO, trayHost: false });
    await shell({ ...APP_INFO, trayHost: false });
    expect(button("Hide to tray")).toBeNull();
    // With no tray's Quit, the window tells of its own.
    expect(button("Close (Kelmor stays in the taskbar)")!.title).toBe(
      "Close (Kelmor stays in the taskbar). Ctrl+Q quits Kelmor.",
    );
    act(() => button("Close (Kelmor stays in the taskbar)")!.click());
    await settle();
    expect(backend.argsOf("window_hide")).toHaveLength(1);
  });

  it("catches a tray that went while the page loaded, and one that comes or goes before the backend answers", async () => {
    // Gone between the start's read and the listener: no event reaches the page.
    backend.handlers.app_info = () => ({ ...APP_INFO, trayHost: false });
    await shell();
    expect(button("Hide to tray")).toBeNull();
    expect(button("Close (Kelmor stays in the taskbar)")).not.toBeNull();
    view!.unmount();

    // An event after the question is as new as its answer, or newer.
    const answer = deferred<AppInfo>();
    backend.handlers.app_info = () => answer.promise;
    await shell();
    act(() => window.__kelmorEmit?.("tray://host", false));
    answer.resolve({ ...APP_INFO, trayHost: true });
    await settle();
    expect(button("Close (Kelmor stays in the taskbar)")).not.toBeNull();
    view!.unmount();

    // A failed answer changes nothing.
    backend.handlers.app_info = () => {
      throw { kind: "app", message: "no window" };
    };
    await shell();
    expect(button("Hide to tray")).not.toBeNull();
  });

  // A press, then a move of the pointer with the button held.
  const pressAndMove = (target: Element, button: number, dx: number, buttons = 1) =>
    act(() => {
      target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button, detail: 1, clientX: 100, clientY: 20 }));
      window.dispatchEvent(new MouseEvent("mousemove", { buttons, clientX: 100 + dx, clientY: 20 }));
    });

  it.each([
    ["the bar", "header", 0, true],
    ["the navigation's free space", "nav", 0, true],
    ["the section buttons' group", "nav > div", 0, true],
    ["a section button", 'button[aria-label="History"]', 0, false],
    ["a window button", 'button[aria-label="Minimize"]', 0, false],
    ["the bar with another button", "header", 2, false],
  ] as const)("a press and a move on %s moves the window: %s", async (_, selector, mouseButton, drags) => {
    await shell();
    pressAndMove($(selector)!, mouseButton, 10);
    await settle();
    expect(backend.argsOf("plugin:window|start_dragging")).toHaveLength(drags ? 1 : 0);
  });

  it("moves the window only once the pointer has moved a few pixels with the button held", async () => {
    await shell();
    pressAndMove($("header")!, 0, 3);
    await settle();
    expect(backend.argsOf("plugin:window|start_dragging")).toHaveLength(0);
    // The button came up before the pointer moved on: a click, not a drag.
    act(() => void window.dispatchEvent(new MouseEvent("mouseup", { button: 0 })));
    act(() => void window.dispatchEvent(new MouseEvent("mousemove", { buttons: 1, clientX: 150, clientY: 20 })));
    pressAndMove($("header")!, 0, 40, 0);
    await settle();
    expect(backend.argsOf("plugin:window|start_dragging")).toHaveLength(0);
    // One drag per press, however far the pointer goes.
    pressAndMove($("header")!, 0, 5);
    act(() => void window.dispatchEvent(new MouseEvent("mousemove", { buttons: 1, clientX: 200, clientY: 20 })));
    await settle();
    expect(backend.argsOf("plugin:window|start_dragging")).toHaveLength(1);
  });

  it("a double press on the bar maximizes or restores the window instead of moving it", async () => {
    await shell();
    const press = (selector: string, detail: number) =>
      act(() => void $(selector)!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0, detail })));
    press("header", 1);
    press("header", 2);
    act(() => void window.dispatchEvent(new MouseEvent("mousemove", { buttons: 1, clientX: 300, clientY: 20 })));
    press("nav", 2);
    press('button[aria-label="History"]', 2);
    await settle();
    expect(backend.argsOf("plugin:window|start_dragging")).toHaveLength(0);
    expect(backend.argsOf("plugin:window|internal_toggle_maximize")).toHaveLength(2);
  });

  it("leaves room for the system's buttons when it draws them", async () => {
    await shell({ ...APP_INFO, nativeWindowControls: true });
    expect($("header img")).toBeNull();
    expect([button("Minimize"), button("Hide to tray")]).toEqual([null, null]);
    expect(button("Settings")).not.toBeNull();
    view!.unmount();
    await shell();
    expect($<HTMLImageElement>("header img")!.src).toMatch(/^data:image\/png;base64,/);
  });
});

describe("dictation in the shell", () => {
  const shortcut = () => act(() => window.__kelmorEmit!("dictation://toggle", null));

  it("the shortcut and a finished transcript show Dictation; a consent question opens the dialog", async () => {
    const sent = [deferred<unknown>(), deferred<unknown>()];
    Object.assign(backend.handlers, {
      recording_start: () => null,
      recording_stop: () => ({ id: 7, seconds: 2 }),
      dictation_send: () => sent[backend.argsOf("dictation_send").length - 1]!.promise,
    });
    await shell();
    act(() => button("History")!.click());
    shortcut();
    await until(() => backend.argsOf("recording_start").length === 1, "the recording starts");
    expect(section()).toBe("dictation");

    shortcut();
    await until(() => backend.argsOf("dictation_send").length === 1, "the recording is sent");
    act(() => button("History")!.click());
    sent[0]!.resolve({ kind: "transcribed", text: "Hello there" });
    await until(() => section() === "dictation", "the transcript shows Dictation");
    expect($<HTMLTextAreaElement>("textarea")!.value).toBe("Hello there");
    expect($('[role="dialog"]')).toBeNull();

    shortcut();
    await until(() => backend.argsOf("recording_start").length === 2, "the second recording starts");
    shortcut();
    await until(() => backend.argsOf("dictation_send").length === 2, "the second recording is sent");
    sent[1]!.resolve({ kind: "needsConsent" });
    await until(() => $('[role="dialog"]') !== null, "the consent dialog opens");
    expect(document.activeElement?.textContent).toBe("Don't send");
  });
});

describe("switching asked for by the page", () => {
  let sections: Sections;
  function Frame() {
    const main = useRef<HTMLElement>(null);
    sections = useSections(main);
    return (
      <>
        <button id="outside">outside</button>
        <main ref={main}>
          <input id="inside" />
        </main>
      </>
    );
  }

  it("lets the view take the focus only when the focus was in the main area", () => {
    view = render(<Frame />);
    act(() => $("#inside")!.focus());
    inAct(() => sections.show("history"));
    expect([sections.section, sections.focusView]).toEqual(["history", "history"]);
    act(() => $("#outside")!.focus());
    inAct(() => sections.show("dictation"));
    expect([sections.section, sections.focusView]).toEqual(["dictation", null]);
    act(() => $("#inside")!.focus());
    inAct(() => sections.show("history"));
    inAct(() => sections.select("speech"));
    expect([sections.section, sections.focusView]).toEqual(["speech", null]);
  });
});
