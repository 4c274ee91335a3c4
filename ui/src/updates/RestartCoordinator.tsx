// RestartCoordinator.tsx — moves a downloaded or installed update on while
// the user is not busy: nothing recording, sending, reading aloud, asking
// for consent, waiting or at work, and no key or pointer press for a minute.
// Before it installs and again before it restarts, both editors' texts are
// kept as the draft (through the draft keeper, after the hand-over under
// way) and the window is marked for the restart.
// Guarantees: prepare always reads the busy value and the texts of the
// moment, so a change while the draft is kept keeps it again or waits; a
// restart given up leaves the draft, which holds the editors' texts.
import { useEffect, useLayoutEffect, useRef } from "react";
import { api } from "../api";
import { useBusy } from "../busy";
import { useDictation } from "../dictation/DictationProvider";
import { keepNow } from "../drafts/draftKeeper";
import { useSpeech } from "../readaloud/SpeechProvider";
import { useUpdates } from "./UpdatesProvider";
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
        await keepNow(draft);
        if (now.current.busy) return false;
        if (now.current.dictation === draft.dictation && now.current.speech === draft.speech) return true;
      }
    };
    // The draft stays: it is the editors' texts, kept as they change.
    const discard = async () => {
      await api.windowUnmarkRestart();
    };
    void advance({ prepare, discard });
  }, [status, busy, advance]);

  return null;
}
