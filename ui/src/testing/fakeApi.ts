// A scripted stand-in for the command client: each command either answers at
// once through a script the test sets, or waits until the test settles it.
// The event listeners stay the real ones; emit() sends an event as the
// backend would.
import { act } from "react";
import { vi } from "vitest";
import { api, clipboard } from "../api";

type Commands = {
  [K in keyof typeof api as K extends `on${string}` ? never : K]: (typeof api)[K];
} & { writeClipboardText: typeof clipboard.writeText };
export type Command = keyof Commands;
type Answer<C extends Command> = Awaited<ReturnType<Commands[C]>>;

interface Waiting {
  resolve: (value: unknown) => void;
  reject: (error: unknown) => void;
}

export interface FakeApi {
  calls: { command: Command; args: unknown[] }[];
  // Later calls of the command answer through this function (a throw rejects).
  script<C extends Command>(command: C, answer: (...args: Parameters<Commands[C]>) => Answer<C>): void;
  // The oldest waiting call of the command gets this answer.
  resolve<C extends Command>(command: C, value: Answer<C>): Promise<void>;
  reject(command: Command, error: unknown): Promise<void>;
  waitingCount(command: Command): number;
  callsOf(command: Command): unknown[][];
  emit(name: string, payload?: unknown): void;
}

export function fakeApi(): FakeApi {
  const scripts = new Map<Command, (...args: unknown[]) => unknown>();
  const waiting = new Map<Command, Waiting[]>();
  const calls: FakeApi["calls"] = [];
  const fakeOf = (command: Command): ((...args: unknown[]) => Promise<unknown>) =>
    (...args: unknown[]) => {
      calls.push({ command, args });
      const scripted = scripts.get(command);
      if (scripted) {
        try {
          return Promise.resolve(scripted(...args));
        } catch (e) {
          return Promise.reject(e);
        }
      }
      return new Promise((resolve, reject) => {
        const list = waiting.get(command) ?? [];
        list.push({ resolve, reject });
        waiting.set(command, list);
      });
    };
  const spies = [api, clipboard] as unknown as Record<string, (...args: unknown[]) => Promise<unknown>>[];
  for (const name of Object.keys(api) as (keyof typeof api)[]) {
    if (name.startsWith("on")) continue;
    vi.spyOn(spies[0], name).mockImplementation(fakeOf(name as Command));
  }
  vi.spyOn(spies[1], "writeText").mockImplementation(fakeOf("writeClipboardText"));
  const settle = async (command: Command, how: (w: Waiting) => void) => {
    const next = waiting.get(command)?.shift();
    if (!next) throw new Error(`no call of ${command} is waiting`);
    await act(async () => {
      how(next);
    });
  };
  return {
    calls,
    script: (command, answer) => scripts.set(command, answer as (...args: unknown[]) => unknown),
    resolve: (command, value) => settle(command, (w) => w.resolve(value)),
    reject: (command, error) => settle(command, (w) => w.reject(error)),
    waitingCount: (command) => waiting.get(command)?.length ?? 0,
    callsOf: (command) => calls.filter((c) => c.command === command).map((c) => c.args),
    emit: (name, payload) => act(() => window.__kelmorEmit?.(name, payload)),
  };
}

// Lets pending promise callbacks run, inside act.
export const flush = () => act(async () => {});
