// keyringMayOpen.ts — the moments a keyring that was closed may have opened:
// a wait on its prompt ended, or the window got the focus back (the user may
// have unlocked it, or opened a KeePassXC database, in the meantime).
import { useEffect } from "react";
import { api } from "../api";

// Calls back at each such moment while active.
export function useKeyringMayOpen(active: boolean, callback: () => void): void {
  useEffect(() => {
    if (!active) return;
    const prompt = api.onKeychainPrompt((shown) => {
      if (!shown) callback();
    });
    window.addEventListener("focus", callback);
    return () => {
      window.removeEventListener("focus", callback);
      void prompt.then((unlisten) => unlisten());
    };
  }, [active, callback]);
}
