// accelerator.ts — the accelerator text of a key press, as the shortcut
// capture sends it. The page applies no rules of its own: the backend checks
// every combination.

// Keys that only modify, alone or as their left or right variant.
export const MODIFIER_CODES = /^(Meta|Control|Alt|Shift|OS|CapsLock)(Left|Right)?$/;

export type KeyPress = Pick<KeyboardEvent, "code" | "ctrlKey" | "altKey" | "shiftKey" | "metaKey">;

// "Control", "Alt", "Shift", "Super" as held, then the physical key; null for
// a press of a modifier alone (or of a key without a code).
export function acceleratorFromEvent(event: KeyPress): string | null {
  if (event.code === "" || MODIFIER_CODES.test(event.code)) return null;
  const parts: string[] = [];
  if (event.ctrlKey) parts.push("Control");
  if (event.altKey) parts.push("Alt");
  if (event.shiftKey) parts.push("Shift");
  if (event.metaKey) parts.push("Super");
  parts.push(event.code);
  return parts.join("+");
}
