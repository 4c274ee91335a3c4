import { describe, expect, it } from "vitest";
import { acceleratorFromEvent, type KeyPress } from "./accelerator";

const press = (code: string, held: Partial<Omit<KeyPress, "code">> = {}): KeyPress => ({
  code,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...held,
});

describe("acceleratorFromEvent", () => {
  it.each([
    ["Ctrl+Shift+K", press("KeyK", { ctrlKey: true, shiftKey: true }), "Control+Shift+KeyK"],
    ["F8 alone", press("F8"), "F8"],
    ["every modifier, in a fixed order", press("Digit1", { metaKey: true, shiftKey: true, altKey: true, ctrlKey: true }), "Control+Alt+Shift+Super+Digit1"],
    ["the physical key, not the character", press("Space", { altKey: true }), "Alt+Space"],
    ["Enter without a modifier (the backend decides)", press("Enter"), "Enter"],
    ["Shift+Escape", press("Escape", { shiftKey: true }), "Shift+Escape"],
    ["a key whose name merely begins like a modifier", press("AltGraph"), "AltGraph"],
    ["a press without a code", press("", { ctrlKey: true }), null],
  ])("%s", (_, event, want) => {
    expect(acceleratorFromEvent(event)).toBe(want);
  });

  it.each(["Meta", "Control", "Alt", "Shift", "OS", "CapsLock"].flatMap((m) => [m, `${m}Left`, `${m}Right`]))(
    "a press of %s alone gives nothing, whatever is held",
    (code) => {
      expect(acceleratorFromEvent(press(code, { ctrlKey: true, altKey: true }))).toBeNull();
    },
  );
});
