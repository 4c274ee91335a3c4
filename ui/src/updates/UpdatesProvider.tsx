// UpdatesProvider.tsx — keeps the application up to date: checks for a newer
// signed release at start and hourly (once a day at most), downloads one it
// finds at once, and installs it and restarts when the coordinator advances.
// Guarantees: at most one release is handled at a time and every other
// release handle is closed; an automatic check shows nothing unless it finds
// a release; a failed check stores no check time, so it is due again at the
// next hourly tick; only one advance runs at a time.
// Not here: when the user is idle enough to install (RestartCoordinator), the
// signature check and the replacement of the program (the platform's updater).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { processControl, updater, type UpdateHandle } from "../api";
import { toCommandError, type CommandError } from "../errors";
import { useApp } from "../shell/AppContext";

export type UpdateStatus =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "failed"; error: CommandError }
  | { kind: "downloading"; version: string }
  | { kind: "ready"; version: string }
  | { kind: "installing" }
  | { kind: "installed"; version: string }
  | { kind: "installFailed"; error: CommandError }
  | { kind: "restartHeld"; version: string; error: CommandError };

export interface AdvanceHooks {
  prepare: () => Promise<boolean>;
  discard: () => Promise<void>;
}

export type AdvanceResult = "later" | "failed" | "installed" | "restarting" | "held";

export interface UpdatesValue {
  status: UpdateStatus;
  checkNow: () => void;
  advance: (hooks: AdvanceHooks) => Promise<AdvanceResult>;
}

export const CHECK_INTERVAL_SECONDS = 86_400;
export const CHECK_TIMER_MS = 3_600_000;
export const CHECK_TIMEOUT_MS = 30_000;
export const DOWNLOAD_TIMEOUT_MS = 1_800_000;

// A check is due when none was made yet, when the clock went back, or when
// the last one is a day old.
export function isCheckDue(last: number | null, now: number): boolean {
  return last === null || last > now || now - last >= CHECK_INTERVAL_SECONDS;
}

type Phase = "downloading" | "ready" | "installing" | "installed" | "restarting" | "held" | null;

const nowSeconds = () => Math.floor(Date.now() / 1000);

const close = (handle: UpdateHandle) => {
  updater.close(handle.rid).catch(() => {});
};

const UpdatesContext = createContext<UpdatesValue | null>(null);

export function useUpdates(): UpdatesValue {
  const value = useContext(UpdatesContext);
  if (!value) throw new Error("useUpdates must be used inside <UpdatesProvider>");
  return value;
}

export function UpdatesProvider({ children }: { children: ReactNode }) {
  const { settings, updateSettings } = useApp();
  const [status, setStatus] = useState<UpdateStatus>({ kind: "idle" });
  const phase = useRef<Phase>(null);
  const handle = useRef<UpdateHandle | null>(null);
  const installedVersion = useRef("");
  const running = useRef(0);
  const lastCheck = useRef<number | null>(settings.lastUpdateCheck);

  useEffect(() => {
    lastCheck.current = settings.lastUpdateCheck;
  }, [settings.lastUpdateCheck]);

  // The handle goes with the page.
  useEffect(
    () => () => {
      if (handle.current) close(handle.current);
      handle.current = null;
    },
    [],
  );

  const installFailed = useCallback((error: unknown) => {
    if (handle.current) close(handle.current);
    handle.current = null;
    phase.current = null;
    setStatus({ kind: "installFailed", error: toCommandError(error) });
  }, []);

  const check = useCallback(
    async (asked: boolean) => {
      running.current += 1;
      try {
        if (asked && !phase.current) setStatus({ kind: "checking" });
        let found: UpdateHandle | null;
        try {
          found = await updater.check(CHECK_TIMEOUT_MS);
        } catch (e) {
          if (asked && !phase.current) setStatus({ kind: "failed", error: toCommandError(e) });
          return;
        }
        // A release already being handled wins; this check only counts as made.
        const handled = () => {
          if (!phase.current) return false;
          if (found && found.rid !== handle.current?.rid) close(found);
          return true;
        };
        const now = nowSeconds();
        const wasHandled = handled();
        lastCheck.current = now;
        await updateSettings({ lastUpdateCheck: now });
        // Another check may have taken a release while the time was saved.
        if (wasHandled || handled()) return;
        if (!found) {
          if (asked) setStatus({ kind: "upToDate" });
          return;
        }
        const release = found;
        handle.current = release;
        phase.current = "downloading";
        setStatus({ kind: "downloading", version: release.version });
        try {
          await updater.download(release.rid, DOWNLOAD_TIMEOUT_MS);
        } catch (e) {
          installFailed(e);
          return;
        }
        phase.current = "ready";
        setStatus({ kind: "ready", version: release.version });
      } finally {
        running.current -= 1;
      }
    },
    [updateSettings, installFailed],
  );

  // At start and hourly; a check already running makes the tick skip.
  useEffect(() => {
    const tick = () => {
      if (running.current === 0 && isCheckDue(lastCheck.current, nowSeconds())) void check(false);
    };
    tick();
    const timer = setInterval(tick, CHECK_TIMER_MS);
    return () => clearInterval(timer);
  }, [check]);

  const checkNow = useCallback(() => void check(true), [check]);

  const advance = useCallback(
    async ({ prepare, discard: undo }: AdvanceHooks): Promise<AdvanceResult> => {
      const discard = () => undo().catch(() => {});
      if (phase.current === "ready" && handle.current) {
        const release = handle.current;
        phase.current = "installing";
        try {
          if (!(await prepare())) {
            await discard();
            phase.current = "ready";
            setStatus({ kind: "ready", version: release.version });
            return "later";
          }
          setStatus({ kind: "installing" });
          await updater.install(release.rid);
        } catch (e) {
          await discard();
          installFailed(e);
          return "failed";
        }
        await discard();
        handle.current = null;
        phase.current = "installed";
        installedVersion.current = release.version;
        close(release);
        setStatus({ kind: "installed", version: release.version });
        return "installed";
      }
      if (phase.current === "installed") {
        const version = installedVersion.current;
        phase.current = "restarting";
        try {
          if (!(await prepare())) {
            await discard();
            phase.current = "installed";
            setStatus({ kind: "installed", version });
            return "later";
          }
          await processControl.restart();
        } catch (e) {
          await discard();
          phase.current = "held";
          setStatus({ kind: "restartHeld", version, error: toCommandError(e) });
          return "held";
        }
        return "restarting";
      }
      return "later";
    },
    [installFailed],
  );

  const value = useMemo<UpdatesValue>(() => ({ status, checkNow, advance }), [status, checkNow, advance]);
  return <UpdatesContext.Provider value={value}>{children}</UpdatesContext.Provider>;
}
