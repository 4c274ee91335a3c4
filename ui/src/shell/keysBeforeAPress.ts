// keysBeforeAPress.ts — keys typed into an editor just before a pointer press
// elsewhere still edit that editor. A busy page gets a press from the web
// engine ahead of keys the engine still holds for it; those keys then reach
// whatever the press focused (a section button, whose view takes the editor
// away): their characters were lost, and a Space pressed the button again.
// Each event keeps the time it was typed, which tells them apart.
// Guarantees: only text keys (characters, Enter, Backspace, Delete, no Ctrl,
// Alt or Meta) typed before the press and landing outside the editor are
// taken, in their order at the caret the editor had; a key typed after the
// press acts as always.
import { useEffect, type RefObject } from "react";

export interface Editor {
  // The editor's text this moment, changes not yet drawn included.
  textNow: () => string;
  // The text changed by typing, the caret after the change.
  typed: (text: string, caret: number) => void;
}

interface Press {
  at: number;
  field: HTMLTextAreaElement;
  editor: Editor;
  start: number;
  end: number;
}

const editors = new Map<HTMLTextAreaElement, Editor>();
let press: Press | null = null;

// A press away from an editor; another one from elsewhere while keys are
// still on their way leaves them to the editor.
function pressed(event: MouseEvent) {
  const focused = document.activeElement;
  if (!(focused instanceof HTMLTextAreaElement) || focused.readOnly || event.target === focused) return;
  const editor = editors.get(focused);
  if (editor) press = { at: event.timeStamp, field: focused, editor, start: focused.selectionStart, end: focused.selectionEnd };
}

const textKey = (event: KeyboardEvent) =>
  !event.ctrlKey &&
  !event.altKey &&
  !event.metaKey &&
  ([...event.key].length === 1 || event.key === "Enter" || event.key === "Backspace" || event.key === "Delete");

// The text with the key typed at the selection, and the caret after it.
function edit(text: string, key: string, start: number, end: number): [string, number] {
  if (start === end && key === "Backspace") start = Math.max(0, start - ([...text.slice(0, start)].at(-1)?.length ?? 0));
  if (start === end && key === "Delete") end = Math.min(text.length, end + ([...text.slice(end)][0]?.length ?? 0));
  const inserted = key === "Enter" ? "\n" : key === "Backspace" || key === "Delete" ? "" : key;
  return [text.slice(0, start) + inserted + text.slice(end), start + inserted.length];
}

function key(event: KeyboardEvent) {
  if (!press) return;
  if (event.timeStamp >= press.at) {
    if (event.type === "keydown") press = null;
    return;
  }
  if (event.target === press.field || !textKey(event)) return;
  // Neither the focused control's action nor a view's own handling.
  event.preventDefault();
  event.stopImmediatePropagation();
  if (event.type !== "keydown") return;
  const text = press.editor.textNow();
  const [changed, caret] = edit(text, event.key, Math.min(press.start, text.length), Math.min(press.end, text.length));
  press.start = press.end = caret;
  press.editor.typed(changed, caret);
}

let installed = false;

function install() {
  if (installed) return;
  installed = true;
  // On the window, ahead of every listener of the document.
  window.addEventListener("mousedown", pressed, true);
  for (const type of ["keydown", "keypress", "keyup"] as const) window.addEventListener(type, key, true);
}

// The field as an editor whose keys typed before a press are not lost.
export function useKeysBeforeAPress(field: RefObject<HTMLTextAreaElement | null>, editor: Editor): void {
  const { textNow, typed } = editor;
  useEffect(() => {
    const element = field.current;
    if (!element) return;
    install();
    editors.set(element, { textNow, typed });
    return () => void editors.delete(element);
  }, [field, textNow, typed]);
}
