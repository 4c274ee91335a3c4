// RestartCoordinator.tsx — moves a downloaded or installed update on while
// the user is not busy: nothing recording, sending, reading aloud, asking
// for consent, waiting or at work, and no key or pointer press for a minute.
// Before it installs and again before it restarts, both editors' texts are
// saved as the draft and the window is marked for the restart.
// Guarantees: prepare always reads the busy value and the texts of the
// moment, so a change while the draft is saved saves again or waits.
import { useEffect, useLayoutEffect, useRef } from "react";
import { api } from "../api";
import { useBusy } from "../busy";
import { useDictation } from "../dictation/DictationProvider";
import { useSpeech } from "../readaloud/SpeechProvider";
import { EMPTY_DRAFT, useUpdates } from "./UpdatesProvider";
import { useRecentActivity } from "./useRecentActivity";

export const IDLE_MS = 60_000;

export function RestartCoordinator() {
  const dictation = useDictation();
  const speech = useSpeech();
  const held = useBusy();
  const recent = useRecentActivity(IDLE_MS);
  const { status, advance } = useUpdates();
  const busy =
    dictation.phase !== "idle" ||
    dictation.consentNeeded ||
    dictation.waiting.length > 0 ||
    dictation.fieldClear.clearing ||
    speech.phase !== "idle" ||
    speech.consentNeeded ||
    held ||
    recent;

  const now = useRef({ busy, dictation: dictation.text, speech: speech.text });
  useLayoutEffect(() => {
    now.current = { busy, dictation: dictation.text, speech: speech.text };
  });

  useEffect(() => {
    if ((status.kind !== "ready" && status.kind !== "installed") || busy) return;
    const version = status.version;
    const prepare = async () => {
      for (;;) {
        if (now.current.busy) return false;
        await api.windowMarkRestart(version);
        const draft = { dictation: now.current.dictation, speech: now.current.speech };
        await api.draftSave(draft);
        if (now.current.busy) return false;
        if (now.current.dictation === draft.dictation && now.current.speech === draft.speech) return true;
      }
    };
    const discard = async () => {
      const [unmarked, cleared] = await Promise.allSettled([api.windowUnmarkRestart(), api.draftSave(EMPTY_DRAFT)]);
      if (unmarked.status === "rejected") throw unmarked.reason;
      if (cleared.status === "rejected") throw cleared.reason;
    };
    void advance({ prepare, discard });
  }, [status, busy, advance]);

  return null;
}
