// UpdatesProvider.tsx — the update status the Settings view shows and the
// step the restart coordinator takes. Until the updater is wired in, nothing
// is ever found.
import { createContext, useContext, useMemo, type ReactNode } from "react";
import type { CommandError } from "../errors";

export type UpdateStatus =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "upToDate" }
  | { kind: "failed"; message: string }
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

const UpdatesContext = createContext<UpdatesValue | null>(null);

export function useUpdates(): UpdatesValue {
  const value = useContext(UpdatesContext);
  if (!value) throw new Error("useUpdates must be used inside <UpdatesProvider>");
  return value;
}

export function UpdatesProvider({ children }: { children: ReactNode }) {
  const value = useMemo<UpdatesValue>(
    () => ({ status: { kind: "idle" }, checkNow: () => {}, advance: async () => "later" }),
    [],
  );
  return <UpdatesContext.Provider value={value}>{children}</UpdatesContext.Provider>;
}
