// The update provider and the restart coordinator on the page clock (fake
// timers), over a scripted backend at the bridge; the dictation and
// read-aloud controllers are stand-ins the tests set.
import { act, useSyncExternalStore, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Settings } from "../api";
import { BusyProvider, useBusyHold } from "../busy";
import { draftsRestored } from "../drafts/draftKeeper";
import { deferred, installBackend, removeBackend, type Backend, type Deferred } from "../testing/backend";
import { TestApp, testSettings } from "../testing/app";
import { render } from "../testing/render";
import { IDLE_MS, RestartCoordinator } from "./RestartCoordinator";
import {
  CHECK_INTERVAL_SECONDS,
  CHECK_TIMER_MS,
  isCheckDue,
  UpdatesProvider,
  useUpdates,
  type AdvanceHooks,
  type UpdatesValue,
} from "./UpdatesProvider";

// What the coordinator reads of the two controllers, set by the tests.
const controllers = vi.hoisted(() => {
  const state = {
    dictation: { phase: "idle", consentNeeded: false, waiting: [] as number[], clearing: false, text: "" },
    speech: { phase: "idle", consentNeeded: false, text: "" },
  };
  const listeners = new Set<() => void>();
  let version = 0;
  return {
    state,
    subscribe: (listener: () => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    version: () => version,
    changed: () => {
      version += 1;
      listeners.forEach((l) => l());
    },
  };
});

vi.mock("../dictation/DictationProvider", () => ({
  useDictation: () => {
    useSyncExternalStore(controllers.subscribe, controllers.version);
    const d = controllers.state.dictation;
    return { ...d, fieldClear: { clearing: d.clearing } };
  },
}));
vi.mock("../readaloud/SpeechProvider", () => ({
  useSpeech: () => {
    useSyncExternalStore(controllers.subscribe, controllers.version);
    return { ...controllers.state.speech };
  },
}));

const T0 = 1_800_000_000; // the page clock at the start of each test, in unix seconds

let backend: Backend;
let held: Record<string, Deferred<unknown>[]>;
let saved: Partial<Settings>[];
let updates: UpdatesValue;
let view: ReturnType<typeof render> | undefined;

// The commands named answer only when the test settles them.
function hold(...cmds: string[]) {
  for (const cmd of cmds)
    backend.handlers[cmd] = () => {
      const d = deferred<unknown>();
      (held[cmd] ??= []).push(d);
      return d.promise;
    };
}

// Lets the answers under way reach the page, without moving the clock.
async function flush() {
  for (let i = 0; i < 8; i++) await act(() => vi.advanceTimersByTimeAsync(0));
}
async function pass(ms: number) {
  await act(() => vi.advanceTimersByTimeAsync(ms));
  await flush();
}
async function answer(cmd: string, value: unknown = null) {
  const d = held[cmd]?.shift();
  if (!d) throw new Error(`no call of ${cmd} is waiting`);
  d.resolve(value);
  await flush();
}
async function fail(cmd: string, error: unknown) {
  const d = held[cmd]?.shift();
  if (!d) throw new Error(`no call of ${cmd} is waiting`);
  d.reject(error);
  await flush();
}
const waitingCalls = (cmd: string) => held[cmd]?.length ?? 0;
const cmds = () => backend.calls.map((c) => c.cmd);
const count = (cmd: string) => backend.argsOf(cmd).length;
const release = (rid: number, version = "1.0.2") => ({ rid, currentVersion: "1.0.1", version, date: null, body: null });

function Probe() {
  updates = useUpdates();
  return null;
}

function BusyHold({ on }: { on: boolean }) {
  useBusyHold(on);
  return null;
}

async function mount({
  last = null,
  coordinator = false,
  extra,
}: { last?: number | null; coordinator?: boolean; extra?: ReactNode } = {}) {
  const settings = { ...testSettings(), lastUpdateCheck: last };
  view = render(
    <TestApp settings={settings} onUpdate={(patch) => saved.push(patch)}>
      <BusyProvider>
        <UpdatesProvider>
          <Probe />
          {extra}
          {coordinator && <RestartCoordinator />}
        </UpdatesProvider>
      </BusyProvider>
    </TestApp>,
  );
  await flush();
}

function setControllers(change: (s: typeof controllers.state) => void) {
  act(() => {
    change(controllers.state);
    controllers.changed();
  });
}

// A mounted provider whose start-up check found the release and downloaded it.
async function readyRelease(options: { coordinator?: boolean; extra?: ReactNode } = {}) {
  await mount(options);
  await answer("plugin:updater|check", release(7));
  await answer("plugin:updater|download");
}

const hooks = (prepare: () => Promise<boolean> = async () => true) => {
  const discard = vi.fn(async () => {});
  return { prepare: vi.fn(prepare), discard } satisfies AdvanceHooks;
};

async function advance(h: AdvanceHooks) {
  let result: string | undefined;
  await act(async () => {
    void updates.advance(h).then((r) => (result = r));
  });
  await flush();
  return () => result;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0 * 1000);
  held = {};
  saved = [];
  controllers.state.dictation = { phase: "idle", consentNeeded: false, waiting: [], clearing: false, text: "" };
  controllers.state.speech = { phase: "idle", consentNeeded: false, text: "" };
  backend = installBackend({});
  // The restart comes long after the page took its drafts.
  draftsRestored();
  hold(
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|install",
    "plugin:process|restart",
  );
  for (const cmd of ["plugin:resources|close", "window_mark_restart", "window_unmark_restart", "draft_keep"])
    backend.handlers[cmd] = () => null;
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  removeBackend();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("when a check is due", () => {
  it.each([
    ["never checked", null, true],
    ["the clock went back", T0 + 10, true],
    ["exactly a day ago", T0 - CHECK_INTERVAL_SECONDS, true],
    ["a second less than a day ago", T0 - CHECK_INTERVAL_SECONDS + 1, false],
    ["an hour ago", T0 - 3_600, false],
  ])("%s", (_, last, due) => {
    expect(isCheckDue(last, T0)).toBe(due);
  });

  it.each([
    ["null", null, 1],
    ["later than now", T0 + 3_600, 1],
    ["exactly 86,400 s old", T0 - 86_400, 1],
    ["86,399 s old", T0 - 86_399, 0],
  ])("lastUpdateCheck %s: checks at start or not", async (_, last, atStart) => {
    await mount({ last });
    expect(count("plugin:updater|check")).toBe(atStart);
    expect(backend.argsOf("plugin:updater|check")).toEqual(atStart ? [{ timeout: 30_000 }] : []);
  });

  it("86,399 s old: the next hourly tick finds it due, stores the time and shows nothing", async () => {
    await mount({ last: T0 - 86_399 });
    await pass(CHECK_TIMER_MS - 1);
    expect(count("plugin:updater|check")).toBe(0);
    await pass(1);
    expect(count("plugin:updater|check")).toBe(1);
    await answer("plugin:updater|check", null);
    expect(saved).toEqual([{ lastUpdateCheck: T0 + 3_600 }]);
    expect(updates.status).toEqual({ kind: "idle" });
    // Checked now: the following ticks of the day do not check.
    await pass(CHECK_TIMER_MS * 23);
    expect(count("plugin:updater|check")).toBe(1);
    await pass(CHECK_TIMER_MS);
    expect(count("plugin:updater|check")).toBe(2);
  });

  it("a failing automatic check leaves the status, stores no time and runs again at the next tick", async () => {
    await mount({ last: T0 - 60 });
    // The status of an earlier check asked for stays.
    act(() => updates.checkNow());
    await answer("plugin:updater|check", null);
    expect(updates.status).toEqual({ kind: "upToDate" });
    saved = [];
    // A day later the next tick is due.
    await act(async () => vi.setSystemTime((T0 + CHECK_INTERVAL_SECONDS) * 1000));
    await pass(CHECK_TIMER_MS);
    expect(count("plugin:updater|check")).toBe(2);
    await fail("plugin:updater|check", "could not reach the update host");
    expect(updates.status).toEqual({ kind: "upToDate" });
    expect(saved).toEqual([]);
    await pass(CHECK_TIMER_MS);
    expect(count("plugin:updater|check")).toBe(3);
  });

  it("an automatic tick is skipped while a check runs", async () => {
    await mount();
    await pass(CHECK_TIMER_MS);
    expect(count("plugin:updater|check")).toBe(1);
    await fail("plugin:updater|check", "timed out");
    await pass(CHECK_TIMER_MS);
    expect(count("plugin:updater|check")).toBe(2);
  });
});

describe("checks the user asks for", () => {
  it.each([
    ["none offered", (a: typeof answer) => a("plugin:updater|check", null), { kind: "upToDate" }],
    [
      "a failure",
      () => fail("plugin:updater|check", "the manifest is not valid JSON"),
      { kind: "failed", error: { kind: "app", message: "the manifest is not valid JSON" } },
    ],
    [
      "a release",
      (a: typeof answer) => a("plugin:updater|check", release(3)),
      { kind: "downloading", version: "1.0.2" },
    ],
  ])("show checking, then the outcome of %s", async (_, outcome, shown) => {
    await mount({ last: T0 - 60 });
    act(() => updates.checkNow());
    expect(updates.status).toEqual({ kind: "checking" });
    await outcome(answer);
    expect(updates.status).toEqual(shown);
    expect(saved).toEqual(shown.kind === "failed" ? [] : [{ lastUpdateCheck: T0 }]);
  });

  it.each(["downloading", "ready", "installed"] as const)(
    "while a release is %s show no checking and change only the stored time",
    async (stage) => {
      await mount();
      await answer("plugin:updater|check", release(7));
      if (stage !== "downloading") await answer("plugin:updater|download");
      if (stage === "installed") {
        const result = await advance(hooks());
        await answer("plugin:updater|install");
        expect(result()).toBe("installed");
      }
      const before = updates.status;
      const closes = count("plugin:resources|close");
      saved = [];
      await act(async () => vi.setSystemTime((T0 + 90) * 1000));
      act(() => updates.checkNow());
      expect(updates.status).toBe(before);
      await answer("plugin:updater|check", release(8));
      expect(updates.status).toBe(before);
      expect(saved).toEqual([{ lastUpdateCheck: T0 + 90 }]);
      // The new handle is closed; the one held stays.
      expect(backend.argsOf("plugin:resources|close").slice(closes)).toEqual([{ rid: 8 }]);
      expect(count("plugin:updater|download")).toBe(1);
    },
  );

  it.each([
    ["one after the other", false],
    ["both before either time is saved", true],
  ])("when an automatic and an asked check both find the release (%s), the second only stores its time", async (_, together) => {
    await mount();
    act(() => updates.checkNow());
    if (together) {
      const [first, second] = held["plugin:updater|check"].splice(0, 2);
      first.resolve(release(1));
      second.resolve(release(2));
      await flush();
    } else {
      await answer("plugin:updater|check", release(1));
      await answer("plugin:updater|check", release(2));
    }
    expect(backend.argsOf("plugin:updater|download")).toEqual([{ rid: 1, timeout: 1_800_000 }]);
    expect(backend.argsOf("plugin:resources|close")).toEqual([{ rid: 2 }]);
    expect(updates.status).toEqual({ kind: "downloading", version: "1.0.2" });
    expect(saved).toEqual([{ lastUpdateCheck: T0 }, { lastUpdateCheck: T0 }]);
  });
});

describe("the phases", () => {
  type Row = [string, (h: ReturnType<typeof hooks>) => Promise<void>, string, object, number];
  const ready: Row[] = [
    ["prepare true, installed", () => answer("plugin:updater|install"), "installed", { kind: "installed", version: "1.0.2" }, 1],
    ["prepare false", async () => {}, "later", { kind: "ready", version: "1.0.2" }, 1],
    [
      "the installation fails",
      () => fail("plugin:updater|install", "the program file cannot be replaced"),
      "failed",
      { kind: "installFailed", error: { kind: "app", message: "the program file cannot be replaced" } },
      1,
    ],
    [
      "prepare fails",
      async () => {},
      "failed",
      { kind: "installFailed", error: { kind: "app", message: "draft store locked" } },
      1,
    ],
  ];
  it.each(ready)("ready, advance: %s", async (name, settle, result, shown, discards) => {
    await readyRelease();
    expect(updates.status).toEqual({ kind: "ready", version: "1.0.2" });
    const h = hooks(async () => {
      if (name === "prepare fails") throw { kind: "app", message: "draft store locked" };
      return name !== "prepare false";
    });
    h.discard.mockRejectedValue(new Error("discard failures are ignored"));
    const done = await advance(h);
    if (name === "prepare true, installed" || name === "the installation fails") {
      expect(updates.status).toEqual({ kind: "installing" });
      // A second advance while installing waits.
      await expect(updates.advance(hooks())).resolves.toBe("later");
    }
    await settle(h);
    expect(done()).toBe(result);
    expect(updates.status).toEqual(shown);
    expect(h.discard).toHaveBeenCalledTimes(discards);
    // The handle is closed once it is installed or failed, and kept otherwise.
    expect(backend.argsOf("plugin:resources|close")).toEqual(result === "later" ? [] : [{ rid: 7 }]);
    expect(count("plugin:updater|install")).toBe(name === "prepare false" || name === "prepare fails" ? 0 : 1);
  });

  it("a failed download shows the install failure, closes the handle, and a later check finds it again", async () => {
    await mount();
    await answer("plugin:updater|check", release(7));
    expect(updates.status).toEqual({ kind: "downloading", version: "1.0.2" });
    await fail("plugin:updater|download", "the signature does not match");
    expect(updates.status).toEqual({
      kind: "installFailed",
      error: { kind: "app", message: "the signature does not match" },
    });
    expect(backend.argsOf("plugin:resources|close")).toEqual([{ rid: 7 }]);
    await expect(updates.advance(hooks())).resolves.toBe("later");
    act(() => updates.checkNow());
    expect(updates.status).toEqual({ kind: "checking" });
    await answer("plugin:updater|check", release(9));
    expect(updates.status).toEqual({ kind: "downloading", version: "1.0.2" });
  });

  const installed: Row[] = [
    ["prepare true, restart asked", async () => {}, "restarting", { kind: "installed", version: "1.0.2" }, 0],
    ["prepare false", async () => {}, "later", { kind: "installed", version: "1.0.2" }, 1],
    [
      "the restart fails",
      () => fail("plugin:process|restart", "could not restart /home/u/kelmor: Permission denied"),
      "held",
      {
        kind: "restartHeld",
        version: "1.0.2",
        error: { kind: "app", message: "could not restart /home/u/kelmor: Permission denied" },
      },
      1,
    ],
    [
      "prepare fails",
      async () => {},
      "held",
      { kind: "restartHeld", version: "1.0.2", error: { kind: "app", message: "draft store locked" } },
      1,
    ],
  ];
  it.each(installed)("installed, advance: %s", async (name, settle, result, shown, discards) => {
    await readyRelease();
    const install = await advance(hooks());
    await answer("plugin:updater|install");
    expect(install()).toBe("installed");
    const h = hooks(async () => {
      if (name === "prepare fails") throw { kind: "app", message: "draft store locked" };
      return name !== "prepare false";
    });
    const done = await advance(h);
    await settle(h);
    if (name === "prepare true, restart asked") {
      // The restart answers only when it failed; the process ends otherwise.
      expect(waitingCalls("plugin:process|restart")).toBe(1);
      expect(updates.status).toEqual(shown);
      await expect(updates.advance(hooks())).resolves.toBe("later");
      await answer("plugin:process|restart");
    }
    expect(done()).toBe(result);
    expect(updates.status).toEqual(shown);
    expect(h.discard).toHaveBeenCalledTimes(discards);
    // Nothing moves on from held.
    if (result === "held") await expect(updates.advance(hooks())).resolves.toBe("later");
  });
});

describe("the coordinator", () => {
  const marks = () => cmds().filter((c) => /window_(un)?mark_restart|draft_keep|plugin:updater\|install|plugin:process/.test(c));

  it("keeps the draft and saves the mark, installs, removes the mark, writes both again and restarts", async () => {
    setControllers((s) => {
      s.dictation.text = "Liebe Grüße";
      s.speech.text = "Kapitel eins";
    });
    await readyRelease({ coordinator: true });
    expect(updates.status).toEqual({ kind: "installing" });
    await answer("plugin:updater|install");
    const draft = { draft: { dictation: "Liebe Grüße", speech: "Kapitel eins" } };
    expect(marks()).toEqual([
      "window_mark_restart",
      "draft_keep",
      "plugin:updater|install",
      "window_unmark_restart",
      "window_mark_restart",
      "draft_keep",
      "plugin:process|restart",
    ]);
    expect(backend.argsOf("window_mark_restart")).toEqual([{ version: "1.0.2" }, { version: "1.0.2" }]);
    // The draft is the editors' texts, kept as they change: removing the mark leaves it.
    expect(backend.argsOf("draft_keep")).toEqual([draft, draft]);
  });

  it.each<[string, (s: typeof controllers.state) => void, (s: typeof controllers.state) => void]>([
    ["dictation records", (s) => (s.dictation.phase = "recording"), (s) => (s.dictation.phase = "idle")],
    ["dictation asks for consent", (s) => (s.dictation.consentNeeded = true), (s) => (s.dictation.consentNeeded = false)],
    ["a recording waits", (s) => (s.dictation.waiting = [4]), (s) => (s.dictation.waiting = [])],
    ["the field is cleared", (s) => (s.dictation.clearing = true), (s) => (s.dictation.clearing = false)],
    ["reading aloud", (s) => (s.speech.phase = "paused"), (s) => (s.speech.phase = "idle")],
    ["read-aloud asks for consent", (s) => (s.speech.consentNeeded = true), (s) => (s.speech.consentNeeded = false)],
  ])("waits while %s", async (_, busy, idle) => {
    setControllers(busy);
    await readyRelease({ coordinator: true });
    await pass(IDLE_MS * 5);
    expect(count("window_mark_restart")).toBe(0);
    expect(updates.status).toEqual({ kind: "ready", version: "1.0.2" });
    setControllers(idle);
    await flush();
    expect(updates.status).toEqual({ kind: "installing" });
  });

  it("waits while a busy hold is held", async () => {
    await readyRelease({ coordinator: true, extra: <BusyHold on /> });
    await pass(IDLE_MS * 5);
    expect(count("window_mark_restart")).toBe(0);
    view?.rerender(
      <TestApp settings={testSettings()} onUpdate={(patch) => saved.push(patch)}>
        <BusyProvider>
          <UpdatesProvider>
            <Probe />
            <BusyHold on={false} />
            <RestartCoordinator />
          </UpdatesProvider>
        </BusyProvider>
      </TestApp>,
    );
    await flush();
    expect(updates.status).toEqual({ kind: "installing" });
  });

  it("a key press 59 s before the download finishes delays installing until 60 s after it", async () => {
    await mount({ coordinator: true });
    await answer("plugin:updater|check", release(7));
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "a" })));
    await pass(59_000);
    await answer("plugin:updater|download");
    expect(updates.status).toEqual({ kind: "ready", version: "1.0.2" });
    await pass(999);
    expect(count("window_mark_restart")).toBe(0);
    await pass(1);
    expect(count("window_mark_restart")).toBe(1);
    expect(updates.status).toEqual({ kind: "installing" });
  });

  it("a key press that a control stops from bubbling counts too", async () => {
    await mount({ coordinator: true });
    await answer("plugin:updater|check", release(7));
    const control = document.createElement("input");
    control.addEventListener("keydown", (event) => event.stopPropagation());
    document.body.append(control);
    act(() => void control.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true })));
    control.remove();
    await answer("plugin:updater|download");
    await pass(IDLE_MS - 1);
    expect(count("window_mark_restart")).toBe(0);
    await pass(1);
    expect(count("window_mark_restart")).toBe(1);
  });

  it("a pointer press counts like a key press, and each press starts the minute again", async () => {
    await mount({ coordinator: true });
    await answer("plugin:updater|check", release(7));
    act(() => void window.dispatchEvent(new Event("pointerdown")));
    await answer("plugin:updater|download");
    await pass(30_000);
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "b" })));
    await pass(IDLE_MS - 1);
    expect(count("window_mark_restart")).toBe(0);
    await pass(1);
    expect(count("window_mark_restart")).toBe(1);
  });

  it("text typed while the draft is kept is kept again; a key press makes the install wait", async () => {
    hold("draft_keep");
    setControllers((s) => (s.dictation.text = "eins"));
    await readyRelease({ coordinator: true });
    // The text changes (a transcript came in) while the draft is kept: kept again.
    setControllers((s) => (s.dictation.text = "eins zwei"));
    await answer("draft_keep");
    expect(backend.argsOf("draft_keep").map((a) => a.draft)).toEqual([
      { dictation: "eins", speech: "" },
      { dictation: "eins zwei", speech: "" },
    ]);
    // Now a key press during the second one: the install waits, and the
    // mark is removed again; the draft stays.
    act(() => void window.dispatchEvent(new KeyboardEvent("keydown", { key: "x" })));
    await answer("draft_keep");
    expect(count("plugin:updater|install")).toBe(0);
    expect(count("window_unmark_restart")).toBe(1);
    expect(count("draft_keep")).toBe(2);
    expect(updates.status).toEqual({ kind: "ready", version: "1.0.2" });
    await pass(IDLE_MS);
    expect(count("window_mark_restart")).toBe(3);
    await answer("draft_keep");
    expect(updates.status).toEqual({ kind: "installing" });
  });
});
