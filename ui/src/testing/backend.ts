// A scripted backend behind the real command client: each command is
// answered by its handler (a value, a promise, or a throw for the backend's
// error), exactly as the bridge answers, and every call is recorded.
import { act } from "react";
import type { AppInfo, Settings } from "../api";

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Backend {
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  // The arguments of each call of one command, in order.
  argsOf: (cmd: string) => Record<string, unknown>[];
}

export function installBackend(handlers: Record<string, Handler>): Backend {
  const backend: Backend = {
    calls: [],
    handlers,
    argsOf: (cmd) => backend.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
  };
  window.webkit = {
    messageHandlers: {
      kelmor: {
        postMessage: async (message: unknown) => {
          const { cmd, args } = message as { cmd: string; args: Record<string, unknown> };
          backend.calls.push({ cmd, args });
          const handler = backend.handlers[cmd];
          if (!handler) return JSON.stringify({ ok: false, error: `Command ${cmd} not found` });
          try {
            return JSON.stringify({ ok: true, value: (await handler(args)) ?? null });
          } catch (error) {
            return JSON.stringify({ ok: false, error });
          }
        },
      },
    },
  };
  return backend;
}

export function removeBackend(): void {
  delete window.webkit;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// Lets every answer under way reach the page, inside act().
export async function settle(): Promise<void> {
  await act(() => new Promise<void>((done) => setTimeout(done, 0)));
}

// Settles until the check holds, bounded by the time-out.
export async function until(check: () => boolean, what: string, timeoutMs = 10_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`never came: ${what}`);
    await settle();
  }
}

export const SETTINGS: Settings = {
  uiLanguage: null,
  theme: "system",
  historyEnabled: true,
  historyLimit: 25,
  lastUpdateCheck: null,
  dictation: {
    provider: "mistral",
    models: {},
    language: "auto",
    inputDevice: null,
    inputDeviceName: null,
    vocabulary: [],
    speakers: false,
    shortcut: null,
    copyAfter: "off",
  },
  ai: { provider: "mistral", models: {}, responseLanguage: "auto", autoSummary: false },
  speech: { provider: "mistral", voices: {}, speed: 1 },
  liveTranscript: false,
  dataProcessingConsent: null,
};

export const APP_INFO: AppInfo = {
  version: "1.0.1",
  shortcutLabel: "Ctrl+D",
  shortcutRegistered: true,
  settingsRecoveredFrom: null,
  loginItems: false,
  nativeWindowControls: false,
  shortcutReach: "everywhere",
  trayHost: true,
};

// The system's colour preference as the page's media queries see it.
export class ColourScheme {
  dark = false;
  private listeners = new Set<() => void>();

  install(): void {
    window.matchMedia = (query: string) => {
      const isDark = query.includes("prefers-color-scheme: dark");
      const dark = () => this.dark;
      return {
        media: query,
        get matches() {
          return isDark && dark();
        },
        onchange: null,
        addEventListener: (_: string, listener: () => void) => isDark && this.listeners.add(listener),
        removeEventListener: (_: string, listener: () => void) => this.listeners.delete(listener),
        addListener: () => {},
        removeListener: () => {},
        dispatchEvent: () => false,
      } as unknown as MediaQueryList;
    };
  }

  set(dark: boolean): void {
    this.dark = dark;
    act(() => this.listeners.forEach((listener) => listener()));
  }

  get listening(): number {
    return this.listeners.size;
  }
}

// Runs a step that changes the page's state (a call of the store) inside act().
export function inAct<T>(step: () => T): T {
  let out!: T;
  act(() => {
    out = step();
  });
  return out;
}
