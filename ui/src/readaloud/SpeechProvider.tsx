// SpeechProvider.tsx — the read-aloud text, phase, progress and consent
// prompt for the whole life of the page; the backend does the reading.
// Guarantees: only the answer of the newest read is acted on, so a stopped
// or replaced reading never changes what the page shows; a pause or resume
// answer applies only to the reading it was asked for; a read starts only
// after the stop, pause or resume asked before it, so none of them lands on
// the new reading; a reading the page did not stop never ends in silence.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, type SpeechProgress } from "../api";
import { toCommandError, type CommandError } from "../errors";
import { useApp } from "../shell/AppContext";

export type SpeechPhase = "idle" | "reading" | "paused";

export interface SpeechValue {
  text: string;
  // The text as it is this moment, changes not yet rendered included.
  textNow: () => string;
  setText: (text: string) => void;
  phase: SpeechPhase;
  progress: SpeechProgress | null;
  error: CommandError | null;
  dismiss: () => void;
  consentNeeded: boolean;
  answerConsent: (allow: boolean) => Promise<void>;
  read: () => Promise<void>;
  stop: () => Promise<void>;
  pause: () => Promise<void>;
  resume: () => Promise<void>;
  openFile: (title: string) => Promise<boolean>;
}

// A reading this page neither stopped nor replaced that still came back
// stopped: whatever ended it, the rest went unheard, and the user must learn it.
const interrupted: CommandError = {
  kind: "speech",
  code: "interrupted",
  message: "the reading was stopped before its end",
};

const SpeechContext = createContext<SpeechValue | null>(null);

export function useSpeech(): SpeechValue {
  const value = useContext(SpeechContext);
  if (!value) throw new Error("useSpeech must be used inside <SpeechProvider>");
  return value;
}

export function SpeechProvider({ children }: { children: ReactNode }) {
  const { setConsent } = useApp();
  const [text, setTextState] = useState("");
  const textRef = useRef("");
  const [phase, setPhaseState] = useState<SpeechPhase>("idle");
  const phaseRef = useRef<SpeechPhase>("idle");
  const [progress, setProgress] = useState<SpeechProgress | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [consentNeeded, setConsentNeeded] = useState(false);
  // Raised by every read and every stop.
  const run = useRef(0);
  const answering = useRef(false);
  // The last stop, pause or resume still on its way, as a promise that
  // settles with it and never rejects; null once it has been answered.
  const controlPending = useRef<Promise<void> | null>(null);
  const sendControl = useCallback((command: () => Promise<null>) => {
    const sent = command();
    const settled = sent.then(
      () => {},
      () => {},
    );
    controlPending.current = settled;
    void settled.then(() => {
      if (controlPending.current === settled) controlPending.current = null;
    });
    return sent;
  }, []);

  const setPhase = useCallback((next: SpeechPhase) => {
    phaseRef.current = next;
    setPhaseState(next);
  }, []);
  const setText = useCallback((next: string) => {
    textRef.current = next;
    setTextState(next);
  }, []);
  const fail = useCallback((e: unknown) => setError(toCommandError(e)), []);
  const textNow = useCallback(() => textRef.current, []);
  const dismiss = useCallback(() => setError(null), []);

  useEffect(() => {
    // A payload that comes in after a stop belongs to the stopped reading.
    const listening = api.onSpeechProgress((payload) => {
      if (phaseRef.current !== "idle") setProgress(payload);
    });
    return () => void listening.then((unlisten) => unlisten());
  }, []);

  const read = useCallback(async () => {
    const mine = ++run.current;
    setError(null);
    setConsentNeeded(false);
    setProgress(null);
    setPhase("reading");
    try {
      // The backend runs controls and reads on different workers: a stop
      // still on its way would otherwise end this reading before it is heard.
      const pending = controlPending.current;
      if (pending) {
        await pending;
        if (run.current !== mine) return;
      }
      const outcome = await api.speechRead(textRef.current);
      if (run.current !== mine) return;
      if (outcome.kind === "needsConsent") setConsentNeeded(true);
      else if (outcome.kind === "stopped") setError(interrupted);
    } catch (e) {
      if (run.current !== mine) return;
      fail(e);
    }
    setPhase("idle");
    setProgress(null);
  }, [setPhase, fail]);

  const stop = useCallback(async () => {
    ++run.current;
    setPhase("idle");
    setProgress(null);
    try {
      await sendControl(api.speechStop);
    } catch (e) {
      fail(e);
    }
  }, [setPhase, fail, sendControl]);

  // Moves the phase from one state to the other once the backend has done
  // it, unless the reading it was asked for has ended or been replaced.
  const control = useCallback(
    async (command: () => Promise<null>, from: SpeechPhase, to: SpeechPhase) => {
      const mine = run.current;
      try {
        await sendControl(command);
      } catch (e) {
        fail(e);
        return;
      }
      if (run.current === mine && phaseRef.current === from) setPhase(to);
    },
    [fail, setPhase, sendControl],
  );
  const pause = useCallback(() => control(api.speechPause, "reading", "paused"), [control]);
  const resume = useCallback(() => control(api.speechResume, "paused", "reading"), [control]);

  const answerConsent = useCallback(
    async (allow: boolean) => {
      // A second press while the first answer is stored would read twice.
      if (answering.current) return;
      answering.current = true;
      try {
        await setConsent(allow);
      } catch (e) {
        fail(e);
        return;
      } finally {
        answering.current = false;
      }
      setConsentNeeded(false);
      if (allow) await read();
    },
    [setConsent, fail, read],
  );

  const openFile = useCallback(
    async (title: string) => {
      let picked: string | null;
      try {
        picked = await api.pickTextFile(title);
      } catch (e) {
        fail(e);
        return false;
      }
      if (picked === null) return false;
      setText(picked);
      setError(null);
      return true;
    },
    [fail, setText],
  );

  const value = useMemo<SpeechValue>(
    () => ({
      text,
      textNow,
      setText,
      phase,
      progress,
      error,
      dismiss,
      consentNeeded,
      answerConsent,
      read,
      stop,
      pause,
      resume,
      openFile,
    }),
    [text, textNow, setText, phase, progress, error, dismiss, consentNeeded, answerConsent, read, stop, pause, resume, openFile],
  );
  return <SpeechContext.Provider value={value}>{children}</SpeechContext.Provider>;
}
