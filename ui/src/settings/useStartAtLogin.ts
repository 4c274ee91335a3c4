// useStartAtLogin.ts — the platform's start-at-login entry as the General
// card shows it. Not a setting: it is read from and written to the entry
// itself, and the answer is dropped once the card has gone.
import { useCallback, useEffect, useRef, useState } from "react";
import { startAtLogin } from "../api";
import { failureAs, type CommandError } from "../errors";

export interface StartAtLogin {
  enabled: boolean | null; // null until the entry was read
  setEnabled: (on: boolean) => Promise<void>;
  error: CommandError | null;
}

export function useStartAtLogin(): StartAtLogin {
  const [enabled, setState] = useState<boolean | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const mounted = useRef(false);

  useEffect(() => {
    mounted.current = true;
    let current = true;
    startAtLogin.isEnabled().then(
      (on) => {
        if (current) setState(on === true);
      },
      (e: unknown) => {
        if (current) setError(failureAs("startAtLogin", e));
      },
    );
    return () => {
      current = false;
      mounted.current = false;
    };
  }, []);

  const setEnabled = useCallback(async (on: boolean) => {
    try {
      await (on ? startAtLogin.enable() : startAtLogin.disable());
      if (!mounted.current) return;
      setState(on);
      setError(null);
    } catch (e) {
      if (mounted.current) setError(failureAs("startAtLogin", e));
    }
  }, []);

  return { enabled, setEnabled, error };
}
