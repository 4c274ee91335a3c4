// Settings and app information as the backend gives them at first start, and
// a stand-in settings store that shows a patch at once and calls the
// (faked) command client like the real one.
import { useCallback, useMemo, useState, type ReactNode } from "react";
import { api, type AppInfo, type Settings } from "../api";
import { AppContext, type AppContextValue } from "../shell/AppContext";

export function testSettings(): Settings {
  return {
    uiLanguage: "en",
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
    ai: { provider: "mistral", models: {}, responseLanguage: "auto", autoSummary: true },
    speech: { provider: "mistral", voices: {}, speed: 1 },
    liveTranscript: false,
    dataProcessingConsent: null,
  };
}

export const testAppInfo: AppInfo = {
  version: "1.0.1",
  shortcutLabel: "Ctrl+D",
  shortcutRegistered: true,
  settingsRecoveredFrom: null,
  loginItems: false,
  nativeWindowControls: false,
};

export function TestApp({
  settings: initial,
  appInfo = testAppInfo,
  onUpdate,
  children,
}: {
  settings?: Settings;
  appInfo?: AppInfo;
  onUpdate?: (patch: Partial<Settings>) => void;
  children: ReactNode;
}) {
  const [settings, setSettings] = useState(initial ?? testSettings());
  const updateSettings = useCallback(
    async (patch: Partial<Settings>) => {
      onUpdate?.(patch);
      setSettings((s) => ({ ...s, ...patch }));
    },
    [onUpdate],
  );
  const setConsent = useCallback(async (consent: boolean | null) => {
    const saved = await api.setConsent(consent);
    setSettings((s) => ({ ...s, dataProcessingConsent: saved.dataProcessingConsent }));
  }, []);
  const value = useMemo<AppContextValue>(
    () => ({ settings, appInfo, updateSettings, setConsent, setShortcut: async () => {}, settingsError: null }),
    [settings, appInfo, updateSettings, setConsent],
  );
  return <AppContext.Provider value={value}>{children}</AppContext.Provider>;
}
