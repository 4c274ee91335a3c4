// The dictation tests' settings and app information, and a stand-in settings
// store that shows a patch at once and calls the (faked) command client like
// the real one.
import { useCallback, useMemo, useRef, useState, type ReactNode } from "react";
import { api, type AppInfo, type Settings } from "../api";
import { AppContext, useKeyringPrompt, type AppContextValue } from "../shell/AppContext";
import { APP_INFO, SETTINGS } from "./backend";

// The shell's first-start settings, with an English page and the automatic
// summary on, as the dictation tests expect; a fresh copy each time.
export function testSettings(): Settings {
  const settings = structuredClone(SETTINGS);
  settings.uiLanguage = "en";
  settings.ai.autoSummary = true;
  return settings;
}

export const testAppInfo: AppInfo = APP_INFO;

export function TestApp({
  settings: initial,
  appInfo = testAppInfo,
  onUpdate,
  children,
}: {
  settings?: Settings;
  appInfo?: AppInfo;
  // "refused": the save fails, and the settings go back as the real store puts them back.
  onUpdate?: (patch: Partial<Settings>) => unknown;
  children: ReactNode;
}) {
  const [settings, setSettings] = useState(initial ?? testSettings());
  const current = useRef(settings);
  current.current = settings;
  const updateSettings = useCallback(
    async (patch: Partial<Settings>) => {
      const refused = onUpdate?.(patch) === "refused";
      const before = current.current;
      setSettings((s) => ({ ...s, ...patch }));
      if (!refused) return;
      await Promise.resolve();
      setSettings(before);
    },
    [onUpdate],
  );
  const setConsent = useCallback(async (consent: boolean | null) => {
    const saved = await api.setConsent(consent);
    setSettings((s) => ({ ...s, dataProcessingConsent: saved.dataProcessingConsent }));
  }, []);
  const keyringWaits = useKeyringPrompt();
  const value = useMemo<AppContextValue>(
    () => ({ settings, appInfo, updateSettings, setConsent, setShortcut: async () => {}, settingsError: null, keyringWaits }),
    [settings, appInfo, updateSettings, setConsent, keyringWaits],
  );
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
