import { act, StrictMode, useRef, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { moveFocus, useFocusKeeper } from "./focus";
import { render } from "./testing/render";

// A key press as the browser makes it: the event goes to the focused
// element, and Enter on a button presses it unless the default is cancelled.
function key(type: "keydown" | "keyup", init: KeyboardEventInit) {
  const target = document.activeElement ?? document.body;
  act(() => {
    const event = new KeyboardEvent(type, { bubbles: true, cancelable: true, ...init });
    if (target.dispatchEvent(event) && type === "keydown" && init.key === "Enter" && target instanceof HTMLButtonElement)
      target.click();
  });
}

function clearGuard() {
  key("keyup", { key: "Enter" });
  window.dispatchEvent(new Event("blur"));
}

beforeEach(clearGuard);
afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

const button = (text: string) =>
  [...document.querySelectorAll("button")].find((b) => b.textContent === text) ?? null;

describe("Enter guard", () => {
  const steps = {
    down: () => key("keydown", { key: "Enter" }),
    repeat: () => key("keydown", { key: "Enter", repeat: true }),
    up: () => key("keyup", { key: "Enter" }),
    metaUp: () => key("keyup", { key: "Meta" }),
    metaEnter: () => key("keydown", { key: "Enter", metaKey: true }),
    move: () => moveFocus(document.getElementById("b")),
    blur: () => window.dispatchEvent(new Event("blur")),
  };
  type Step = keyof typeof steps;

  it.each<[string, Step[], [number, number]]>([
    ["a fresh Enter presses the focused control", ["down"], [1, 0]],
    ["a held Enter does not press the control the page focused", ["down", "move", "repeat", "repeat"], [1, 0]],
    ["Enter works again once it came up", ["down", "move", "repeat", "up", "down"], [1, 1]],
    ["a second press while Enter never came up is dropped too", ["down", "move", "down"], [1, 0]],
    ["a fresh press after Meta came up works", ["down", "move", "metaUp", "down"], [1, 1]],
    ["a repeat after Meta came up is still dropped", ["down", "move", "metaUp", "repeat"], [1, 0]],
    ["the window losing focus ends the guard", ["down", "move", "blur", "repeat"], [1, 1]],
    ["Meta+Enter is not guarded", ["down", "move", "metaEnter"], [1, 1]],
    ["a focus move without Enter down guards nothing", ["move", "down"], [0, 1]],
  ])("%s", (_, sequence, want) => {
    const presses = { a: 0, b: 0 };
    const view = render(
      <>
        <button id="a" onClick={() => presses.a++}>A</button>
        <button id="b" onClick={() => presses.b++}>B</button>
      </>,
    );
    document.getElementById("a")!.focus();
    sequence.forEach((step) => steps[step]());
    expect([presses.a, presses.b]).toEqual(want);
    view.unmount();
  });
});

let setRows: (rows: string[]) => void = () => {};

function List({ initial }: { initial: string[] }) {
  const [rows, set] = useState(initial);
  setRows = set;
  const fallback = useRef<HTMLButtonElement>(null);
  const keep = useFocusKeeper(rows, fallback);
  return (
    <div>
      <button ref={fallback}>Add</button>
      <ul>
        {rows.map((row) => (
          <li key={row} ref={keep(row)}>
            <span>{row}</span>
            <button>Use {row}</button>
            <button onClick={() => set((all) => all.filter((r) => r !== row))}>Delete {row}</button>
          </li>
        ))}
      </ul>
    </div>
  );
}

const showList = (rows: string[]) =>
  render(
    <StrictMode>
      <List initial={rows} />
    </StrictMode>,
  );

describe("focus keeper", () => {
  it.each<[string, string[], string, string]>([
    ["a removed row hands the focus to the same control of the next row", ["a", "b", "c"], "Delete b", "Delete c"],
    ["the first control keeps its place too", ["a", "b", "c"], "Use a", "Use b"],
    ["the last row hands it to the row before", ["a", "b", "c"], "Delete c", "Delete b"],
    ["the only row hands it to the fallback", ["a"], "Delete a", "Add"],
  ])("%s", (_, rows, focused, want) => {
    const view = showList(rows);
    button(focused)!.focus();
    const row = focused.split(" ")[1];
    act(() => setRows(rows.filter((r) => r !== row)));
    expect(document.activeElement).toBe(button(want));
    view.unmount();
  });

  it("an index beyond the next row's controls takes its last control", () => {
    const view = showList(["a", "b"]);
    const extra = document.createElement("input");
    button("Delete a")!.after(extra);
    extra.focus();
    act(() => setRows(["b"]));
    expect(document.activeElement).toBe(button("Delete b"));
    view.unmount();
  });

  it("a focus the page holds elsewhere is left alone", () => {
    const view = showList(["a", "b"]);
    button("Delete a")!.focus();
    button("Add")!.focus();
    act(() => setRows(["b"]));
    expect(document.activeElement).toBe(button("Add"));
    view.unmount();
  });

  it("holding Enter on Delete removes one row, not the next whose Delete gets the focus", () => {
    const view = showList(["a", "b", "c"]);
    button("Delete a")!.focus();
    key("keydown", { key: "Enter" });
    expect(document.activeElement).toBe(button("Delete b"));
    key("keydown", { key: "Enter", repeat: true });
    key("keydown", { key: "Enter", repeat: true });
    expect(button("Delete b")).not.toBeNull();
    key("keyup", { key: "Enter" });
    key("keydown", { key: "Enter" });
    expect(button("Delete b")).toBeNull();
    expect(document.activeElement).toBe(button("Delete c"));
    view.unmount();
  });

  it("a click inside a row while Enter is held guards the Enter", () => {
    const view = showList(["a", "b"]);
    button("Use a")!.focus();
    key("keydown", { key: "Enter" });
    act(() => {
      button("Delete b")!.focus();
      button("Use b")!.click();
    });
    key("keydown", { key: "Enter", repeat: true });
    expect(button("Delete b")).not.toBeNull();
    view.unmount();
  });

  it("forgets the row once the user drops the focus, so its removal pulls no focus back", () => {
    vi.useFakeTimers();
    const view = showList(["a", "b"]);
    button("Delete a")!.focus();
    // A click on empty space: the focus goes to the page body.
    act(() => button("Delete a")!.blur());
    act(() => vi.runAllTimers());
    act(() => setRows(["b"]));
    expect(document.activeElement).toBe(document.body);
    view.unmount();
  });
});

describe("input-device mark", () => {
  it("marks the root while the keyboard was used last, and clears it on a pointer press", () => {
    const root = document.documentElement;
    const events: [Event, boolean][] = [
      [new KeyboardEvent("keydown", { key: "Tab", bubbles: true }), true],
      [new MouseEvent("mousedown", { bubbles: true }), false],
      [new KeyboardEvent("keydown", { key: "ArrowRight", bubbles: true }), true],
      [new Event("pointerdown", { bubbles: true }), false],
    ];
    for (const [event, keyboard] of events) {
      document.body.dispatchEvent(event);
      expect([event.type, root.hasAttribute("data-keyboard")]).toEqual([event.type, keyboard]);
    }
  });
});
