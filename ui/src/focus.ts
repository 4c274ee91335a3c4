// focus.ts — programmatic focus moves that keep a held Enter key from
// pressing the control that just got the focus, and the focus keeper that
// moves the focus to a neighbouring row when the focused row of a list goes.
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";

export const FOCUSABLE_SELECTOR = "button, [href], input, select, textarea, [tabindex]:not([tabindex='-1'])";

// Module state shared by every view: an Enter press without Meta is under way
// (down); the page moved the focus while it was (dropping); Meta came up
// since the last fresh Enter press (cmdCameUp).
const enterGuard = { down: false, dropping: false, cmdCameUp: false };

function clearGuard() {
  enterGuard.down = false;
  enterGuard.dropping = false;
  enterGuard.cmdCameUp = false;
}

// Further Enter presses of the key that is down now must not act.
export function guardHeldEnter(): void {
  if (enterGuard.down) enterGuard.dropping = true;
}

// Every programmatic focus move goes through here.
export function moveFocus(element: HTMLElement | null | undefined): void {
  element?.focus();
  guardHeldEnter();
}

function onKeyDown(event: KeyboardEvent) {
  if (event.key !== "Enter" || event.metaKey) return;
  if (enterGuard.dropping) {
    if (!(enterGuard.cmdCameUp && !event.repeat)) {
      // Neither the control's default action nor a view's own Enter handling.
      event.preventDefault();
      event.stopPropagation();
      return;
    }
    enterGuard.dropping = false;
  }
  enterGuard.down = true;
  if (!event.repeat) enterGuard.cmdCameUp = false;
}

function onKeyUp(event: KeyboardEvent) {
  if (event.key === "Enter") clearGuard();
  else if (event.key === "Meta") enterGuard.cmdCameUp = true;
}

// Which device the user last worked with, on the root element: while it is
// the keyboard, the style sheet rings whatever holds the focus, including a
// control the page focused itself in answer to a key.
function markKeyboard() {
  document.documentElement.setAttribute("data-keyboard", "");
}
function markPointer() {
  document.documentElement.removeAttribute("data-keyboard");
}

let installed = false;

// The guard's listeners and the input-device mark, once per page.
export function installEnterGuard(): void {
  if (installed || typeof document === "undefined") return;
  installed = true;
  document.addEventListener("keydown", onKeyDown, true);
  document.addEventListener("keyup", onKeyUp, true);
  window.addEventListener("blur", clearGuard);
  document.addEventListener("keydown", markKeyboard, true);
  document.addEventListener("pointerdown", markPointer, true);
  document.addEventListener("mousedown", markPointer, true);
}

installEnterGuard();

interface Position {
  key: string;
  index: number;
}

const controlsOf = (group: HTMLElement) => Array.from(group.querySelectorAll<HTMLElement>(FOCUSABLE_SELECTOR));

// The focus keeper of one list. Each row (group) registers its element with
// the returned function's ref callback under its key; when the row holding
// the focus disappears, the same control of the next row (else the row
// before) gets it, or the fallback element when no row is left.
export function useFocusKeeper(
  keys: readonly string[],
  fallback: RefObject<HTMLElement | null>,
): (key: string) => (element: HTMLElement | null) => void {
  const groups = useRef(new Map<string, HTMLElement>());
  const refs = useRef(new Map<string, (element: HTMLElement | null) => void>());
  const remembered = useRef<Position | null>(null);
  const previousKeys = useRef<readonly string[]>(keys);

  const locate = useCallback((target: Node | null): Position | null => {
    if (!target) return null;
    for (const [key, group] of groups.current) {
      if (!group.contains(target)) continue;
      const index = controlsOf(group).indexOf(target as HTMLElement);
      return { key, index: Math.max(index, 0) };
    }
    return null;
  }, []);

  useEffect(() => {
    const onFocusIn = (event: FocusEvent) => {
      remembered.current = locate(event.target as Node | null);
    };
    const onFocusOut = (event: FocusEvent) => {
      if (event.relatedTarget) return;
      const left = event.target as Node;
      setTimeout(() => {
        // The user dropped the focus (a click on empty space); a removed
        // element keeps the memory, so its row's neighbour can take over.
        const position = remembered.current;
        if (!position || !left.isConnected) return;
        if (document.activeElement !== document.body && document.activeElement !== null) return;
        if (groups.current.get(position.key)?.contains(left)) remembered.current = null;
      }, 0);
    };
    const onClick = (event: MouseEvent) => {
      if (locate(event.target as Node | null)) guardHeldEnter();
    };
    document.addEventListener("focusin", onFocusIn);
    document.addEventListener("focusout", onFocusOut);
    document.addEventListener("click", onClick, true);
    return () => {
      document.removeEventListener("focusin", onFocusIn);
      document.removeEventListener("focusout", onFocusOut);
      document.removeEventListener("click", onClick, true);
    };
  }, [locate]);

  // After every render, before paint.
  useLayoutEffect(() => {
    const before = previousKeys.current;
    previousKeys.current = keys;
    const focused = document.activeElement;
    if (!remembered.current) remembered.current = locate(focused);
    const position = remembered.current;
    if (!position || keys.includes(position.key)) return;
    remembered.current = null;
    if (focused && focused !== document.body) return;

    const exists = (key: string) => keys.includes(key) && groups.current.has(key);
    const at = before.indexOf(position.key);
    const next =
      before.slice(at + 1).find(exists) ??
      before
        .slice(0, Math.max(at, 0))
        .reverse()
        .find(exists);
    const group = next === undefined ? undefined : groups.current.get(next);
    const controls = group ? controlsOf(group) : [];
    const target = controls.length ? controls[Math.min(position.index, controls.length - 1)] : fallback.current;
    moveFocus(target);
  });

  return useCallback((key: string) => {
    let ref = refs.current.get(key);
    if (!ref) {
      ref = (element: HTMLElement | null) => {
        if (element) {
          groups.current.set(key, element);
        } else {
          groups.current.delete(key);
          refs.current.delete(key);
        }
      };
      refs.current.set(key, ref);
    }
    return ref;
  }, []);
}
