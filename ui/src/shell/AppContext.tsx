// AppContext.tsx — the settings store every view reads and changes the
// settings through.
import { createContext, useContext } from "react";
import type { AppInfo, Settings } from "../api";
import type { CommandError } from "../errors";

export interface AppContextValue {
  settings: Settings;
  appInfo: AppInfo;
  updateSettings: (patch: Partial<Settings>) => Promise<void>;
  setConsent: (consent: boolean | null) => Promise<void>;
  setShortcut: (accelerator: string | null) => Promise<void>;
  settingsError: CommandError | null;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp must be used inside <AppContext>");
  return value;
}
