// AppContext.tsx — the page's settings store: the settings as shown, the
// application information, which prompt the keyring shows, and the one way
// every view changes them.
// Guarantees: saves reach the backend one after another in the order they
// were asked for; a newer change always wins over the outcome of an older
// save; a failed save shows the last confirmed settings again unless a newer
// change is pending. Consent and the dictation shortcut change only through
// setConsent and setShortcut.
// Not here: drawing any of it (the views), the theme and language rules
// (theme.ts, language.ts).
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, type AppInfo, type KeyringPrompt, type Settings } from "../api";
import { toCommandError, type CommandError } from "../errors";
import { useUiLanguage } from "./language";
import { useTheme } from "./theme";

export interface AppContextValue {
  settings: Settings; // optimistic: a change shows at once
  appInfo: AppInfo;
  // Merges the patch's top-level members into the settings and saves them;
  // settles when this save has, and never rejects.
  updateSettings: (patch: Partial<Settings>) => Promise<void>;
  // Rejects with the failure as a CommandError.
  setConsent: (consent: boolean | null) => Promise<void>;
  setShortcut: (accelerator: string | null) => Promise<void>;
  settingsError: CommandError | null; // the last save's failure
  // The prompt the keyring shows on our behalf, null for none: whatever reads
  // a key (dictation, read-aloud, an AI action, the Keys pane) waits for the
  // user, and says what for with keyringWaitLine.
  keyringWaits: KeyringPrompt | null;
}

export const AppContext = createContext<AppContextValue | null>(null);

export function useApp(): AppContextValue {
  const value = useContext(AppContext);
  if (!value) throw new Error("useApp must be used inside <AppContext>");
  return value;
}

// The line that says what the keyring's prompt waits for.
const WAIT_LINES = {
  unlock: "keys.keyringWaits",
  unlockKeePassXc: "keys.keyringWaitsKeePassXc",
  create: "keys.keyringWaitsCreate",
  access: "keys.keyringWaitsAccess",
} as const satisfies Record<KeyringPrompt, string>;
export const keyringWaitLine = (prompt: KeyringPrompt) => WAIT_LINES[prompt];

// Which prompt the keyring shows; one listener for the page.
export function useKeyringPrompt(): KeyringPrompt | null {
  const [shown, setShown] = useState<KeyringPrompt | null>(null);
  useEffect(() => {
    const listening = api.onKeychainPrompt(setShown);
    return () => void listening.then((unlisten) => unlisten());
  }, []);
  return shown;
}

// The members only their own commands change, taken from the store's copy:
// the backend keeps its own when it saves, so a save's answer (or a patch
// made from a section read before) must not bring back an older value.
function withOwnMembers(next: Settings, own: Settings): Settings {
  return {
    ...next,
    dataProcessingConsent: own.dataProcessingConsent,
    dictation: { ...next.dictation, shortcut: own.dictation.shortcut },
  };
}

export function AppProvider({
  initialSettings,
  initialAppInfo,
  children,
}: {
  initialSettings: Settings;
  initialAppInfo: AppInfo;
  children: ReactNode;
}) {
  const [shown, setShown] = useState(initialSettings);
  const [appInfo, setAppInfo] = useState(initialAppInfo);
  const [settingsError, setSettingsError] = useState<CommandError | null>(null);
  // The latest requested settings (saves under way included) and the ones the
  // backend last returned; the shown settings always equal the first.
  const latest = useRef(initialSettings);
  const confirmed = useRef(initialSettings);
  const chain = useRef<Promise<void>>(Promise.resolve());
  const requests = useRef(0);

  const request = useCallback((next: Settings) => {
    latest.current = next;
    setShown(next);
  }, []);

  const updateSettings = useCallback(
    (patch: Partial<Settings>) => {
      const next = withOwnMembers({ ...latest.current, ...patch }, latest.current);
      const number = ++requests.current;
      request(next);
      const newest = () => requests.current === number;
      // An answer that cannot be taken counts as a failed save; nothing
      // rejects, so the chain goes on after any failure.
      const save = chain.current
        .then(() => api.setSettings(next))
        .then((saved) => {
          confirmed.current = withOwnMembers(saved, latest.current);
          setSettingsError(null);
          if (newest()) request(confirmed.current);
        })
        .catch((e: unknown) => {
          setSettingsError(toCommandError(e));
          if (newest()) request(confirmed.current);
        });
      chain.current = save;
      return save;
    },
    [request],
  );

  // Takes one member into all three copies.
  const adopt = useCallback(
    (change: (s: Settings) => Settings) => {
      confirmed.current = change(confirmed.current);
      request(change(latest.current));
    },
    [request],
  );

  const setConsent = useCallback(
    async (consent: boolean | null) => {
      let saved: Settings;
      try {
        saved = await api.setConsent(consent);
      } catch (e) {
        throw toCommandError(e);
      }
      adopt((s) => ({ ...s, dataProcessingConsent: saved.dataProcessingConsent }));
    },
    [adopt],
  );

  const setShortcut = useCallback(
    async (accelerator: string | null) => {
      let info: AppInfo;
      try {
        info = await api.setShortcut(accelerator);
      } catch (e) {
        // Whatever the backend registered is what the page shows.
        api.appInfo().then(setAppInfo, () => {});
        throw toCommandError(e);
      }
      setAppInfo(info);
      // The change stands even when the settings cannot be read back; the
      // label shown comes from the application information.
      const read = await api.getSettings().catch(() => null);
      if (read) adopt((s) => ({ ...s, dictation: { ...s.dictation, shortcut: read.dictation.shortcut } }));
    },
    [adopt],
  );

  // The desktop's tray may come or go while the program runs, also between
  // the start's read of the application information and this listener: it
  // is read once more when the listener is in place. An event that came
  // meanwhile is at least as new as that answer.
  useEffect(() => {
    let live = true;
    let events = 0;
    const listening = api.onTrayHost((trayHost) => {
      events += 1;
      setAppInfo((info) => ({ ...info, trayHost }));
    });
    void listening.then(() => {
      const before = events;
      api.appInfo().then(
        ({ trayHost }) => {
          if (live && events === before && typeof trayHost === "boolean") setAppInfo((info) => ({ ...info, trayHost }));
        },
        () => {},
      );
    });
    return () => {
      live = false;
      void listening.then((unlisten) => unlisten());
    };
  }, []);

  const keyringWaits = useKeyringPrompt();

  useTheme(shown.theme);
  useUiLanguage(shown.uiLanguage);

  const value = useMemo<AppContextValue>(
    () => ({ settings: shown, appInfo, updateSettings, setConsent, setShortcut, settingsError, keyringWaits }),
    [shown, appInfo, updateSettings, setConsent, setShortcut, settingsError, keyringWaits],
  );
  return <AppContext value={value}>{children}</AppContext>;
}
