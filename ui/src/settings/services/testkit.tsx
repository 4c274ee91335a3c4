// The service cards' test helpers: the cards over the stand-in settings store
// with every saved patch recorded, and the DOM steps the tests take.
import { act, type ReactNode } from "react";
import type { Settings } from "../../api";
import { TestApp, testSettings } from "../../testing/app";
import { flush } from "../../testing/fakeApi";
import { render } from "../../testing/render";

export async function renderCard(card: ReactNode, change: (s: Settings) => void = () => {}) {
  const settings = testSettings();
  change(settings);
  const patches: Partial<Settings>[] = [];
  const view = render(
    <TestApp settings={settings} onUpdate={(p) => patches.push(structuredClone(p))}>
      {card}
    </TestApp>,
  );
  await flush();
  return { ...view, patches, last: () => patches[patches.length - 1] };
}

// The control a visible label names.
export function control<T extends HTMLElement = HTMLSelectElement>(label: string): T {
  const found = [...document.querySelectorAll("label")].find((l) => l.textContent === label);
  const element = found?.htmlFor ? document.getElementById(found.htmlFor) : null;
  if (!element) throw new Error(`no control labelled ${label}`);
  return element as T;
}

export const optionTexts = (select: HTMLSelectElement) => [...select.options].map((o) => o.text);
export const optionValues = (select: HTMLSelectElement) => [...select.options].map((o) => o.value);
export const selectedText = (select: HTMLSelectElement) => select.options[select.selectedIndex]?.text;

export function choose(select: HTMLSelectElement, value: string) {
  act(() => {
    select.value = value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

export function typeInto(element: HTMLInputElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")?.set?.call(element, value);
    element.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export const focus = (element: HTMLElement) => act(() => element.focus());
export const leave = (element: HTMLElement) => act(() => element.blur());
export const press = (element: HTMLElement) => act(() => element.click());

export function buttons(name: string, within: ParentNode = document): HTMLButtonElement[] {
  return [...within.querySelectorAll<HTMLButtonElement>("button")].filter(
    (b) => (b.getAttribute("aria-label") ?? b.textContent) === name,
  );
}

export function button(name: string, within: ParentNode = document): HTMLButtonElement {
  const found = buttons(name, within);
  if (found.length !== 1) throw new Error(`${found.length} buttons named ${name}`);
  return found[0];
}

export const switchNamed = (name: string) => button(name);
