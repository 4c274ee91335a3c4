// DictationProvider.tsx — the page's owner of a dictation: the field's text
// and caret, the recording's phase, the consent prompt, kept and waiting
// recordings, opened and dropped audio files, and clearing into the history.
// Guarantees: every guard reads synchronously kept mirrors, so two quick
// events never both start or both send; a failed send never drops the id of
// a recording the backend still holds.
import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, type KeyringPrompt, type SendSource, type StoppedRecording } from "../api";
import { toCommandError, type CommandError, type UnsentRecording } from "../errors";
import { useApp } from "../shell/AppContext";
import { insertAtSelection, joinTexts, type Selection } from "./text";

export type Phase = "idle" | "starting" | "recording" | "stopping" | "sending" | "opening";
export type Notice = { kind: "nothingHeard" } | { kind: "held" } | { kind: "keptLater" };

export interface FieldClear {
  run: () => void;
  clearing: boolean;
  error: CommandError | null;
  dismiss: () => void;
}

export interface DictationValue {
  text: string;
  // The text as it is this moment, changes not yet rendered included.
  textNow: () => string;
  setText: (text: string) => void;
  replaceText: (text: string) => void;
  rememberSelection: (selection: { start: number; end: number }) => void;
  selection: { current: Selection | null };
  phase: Phase;
  level: number;
  startedAt: number | null;
  error: CommandError | null;
  notice: Notice | null;
  dismiss: () => void;
  consentNeeded: boolean;
  answerConsent: (allow: boolean) => void;
  toggle: () => void;
  unsent: UnsentRecording[];
  sendUnsent: (id: string) => void;
  deleteUnsent: (id: string) => void;
  // The last failed send or delete of a kept recording, shown beside it.
  unsentFailure: { id: string; error: CommandError } | null;
  fieldClear: FieldClear;
  retryPending: (id: number) => void;
  discardPending: (id: number) => void;
  pickFile: (title: string) => void;
  dropActive: boolean;
  waiting: number[];
  // The prompt the keyring shows while the call waits for the user, if any.
  keyringWaits: KeyringPrompt | null;
  lastTranscript: { text: string; at: number } | null;
  insert: (text: string) => void;
}

const DictationContext = createContext<DictationValue | null>(null);

export function useDictation(): DictationValue {
  const value = useContext(DictationContext);
  if (!value) throw new Error("useDictation must be used inside <DictationProvider>");
  return value;
}

// Empties the field into the history; a failed save puts the text back.
export function useFieldClear(
  textRef: { current: string },
  replaceText: (text: string) => void,
  phase: Phase,
): FieldClear {
  const [clearing, setClearing] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const running = useRef(false);
  useEffect(() => {
    if (phase !== "idle") setError(null);
  }, [phase]);
  const run = useCallback(() => {
    if (running.current) return;
    running.current = true;
    setClearing(true);
    setError(null);
    const old = textRef.current;
    replaceText("");
    api.historyAdd(old).then(
      () => undefined,
      (e: unknown) => {
        replaceText(joinTexts(old, textRef.current));
        setError(toCommandError(e));
      },
    ).finally(() => {
      running.current = false;
      setClearing(false);
    });
  }, [textRef, replaceText]);
  const dismiss = useCallback(() => setError(null), []);
  return useMemo(() => ({ run, clearing, error, dismiss }), [run, clearing, error, dismiss]);
}

interface Props {
  onShortcut: () => void;
  onTranscribed: () => void;
  children: ReactNode;
}

export function DictationProvider({ onShortcut, onTranscribed, children }: Props) {
  const { setConsent, keyringWaits } = useApp();
  const [text, setTextState] = useState("");
  const textRef = useRef("");
  const selection = useRef<Selection | null>(null);
  const [phase, setPhaseState] = useState<Phase>("idle");
  const phaseRef = useRef<Phase>("idle");
  const [level, setLevel] = useState(0);
  const [startedAt, setStartedAt] = useState<number | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const [consentNeeded, setConsentNeeded] = useState(false);
  const [unsent, setUnsent] = useState<UnsentRecording[]>([]);
  const [unsentFailure, setUnsentFailure] = useState<{ id: string; error: CommandError } | null>(null);
  const [dropActive, setDropActive] = useState(false);
  const [waiting, setWaiting] = useState<number[]>([]);
  const [lastTranscript, setLastTranscript] = useState<{ text: string; at: number } | null>(null);
  const awaitingConsent = useRef<SendSource | null>(null);
  const stopRequested = useRef(false);
  const mounted = useRef(true);

  const setPhase = useCallback((next: Phase) => {
    phaseRef.current = next;
    setPhaseState(next);
  }, []);
  const writeText = useCallback((next: string) => {
    textRef.current = next;
    setTextState(next);
  }, []);
  const fail = useCallback((e: unknown) => setError(toCommandError(e)), []);
  const textNow = useCallback(() => textRef.current, []);

  const setText = writeText;
  const replaceText = useCallback(
    (next: string) => {
      if (next === textRef.current) return;
      selection.current = null;
      writeText(next);
    },
    [writeText],
  );
  const rememberSelection = useCallback((s: { start: number; end: number }) => {
    selection.current = { start: s.start, end: s.end };
  }, []);
  const insert = useCallback(
    (transcript: string) => {
      const done = insertAtSelection(textRef.current, transcript, selection.current);
      selection.current = { start: done.caret, end: done.caret };
      writeText(done.text);
    },
    [writeText],
  );
  const dismiss = useCallback(() => {
    setError(null);
    setNotice(null);
    setUnsentFailure(null);
  }, []);

  const refreshUnsent = useCallback(() => {
    api.unsentList().then(
      (list) => {
        if (mounted.current) setUnsent(list);
      },
      (e: unknown) => {
        if (mounted.current) fail(e);
      },
    );
  }, [fail]);

  const transcribed = useCallback(
    (words: string) => {
      insert(words);
      setLastTranscript({ text: words, at: Date.now() });
      onTranscribed();
    },
    [insert, onTranscribed],
  );

  const sendSource = useCallback(
    async (source: SendSource) => {
      setPhase("sending");
      try {
        const outcome = await api.sendDictation(source);
        if (outcome.kind === "transcribed") {
          if (outcome.text.trim() === "") setNotice({ kind: "nothingHeard" });
          else transcribed(outcome.text);
          if (source.kind === "unsent") refreshUnsent();
        } else if (outcome.kind === "needsConsent") {
          awaitingConsent.current = source;
          setConsentNeeded(true);
        } else {
          setNotice({ kind: "held" });
          refreshUnsent();
        }
      } catch (e) {
        const failure = toCommandError(e);
        setError(failure);
        if (source.kind === "unsent") setUnsentFailure({ id: source.id, error: failure });
        const pending = failure.pending;
        if (pending !== undefined) setWaiting((list) => (list.includes(pending) ? list : [...list, pending]));
        if (failure.kept || source.kind === "unsent") refreshUnsent();
      } finally {
        setPhase("idle");
      }
    },
    [setPhase, transcribed, refreshUnsent],
  );

  const stopAndSend = useCallback(async () => {
    setPhase("stopping");
    setStartedAt(null);
    setLevel(0);
    let stopped: StoppedRecording;
    try {
      stopped = await api.stopRecording();
    } catch (e) {
      fail(e);
      setPhase("idle");
      return;
    }
    // The microphone failed and ended the recording: what was recorded is
    // handled as after any stop, and the user reads why it stopped. A failed
    // send that follows takes its place.
    if (stopped.failure !== undefined) fail(stopped.failure);
    if (stopped.liveText === undefined) {
      await sendSource({ kind: "pending", id: stopped.id });
      return;
    }
    transcribed(stopped.liveText);
    setPhase("idle");
    api.discardDictation(stopped.id).catch(fail);
  }, [setPhase, fail, sendSource, transcribed]);

  const beginRecording = useCallback(async () => {
    setPhase("starting");
    stopRequested.current = false;
    setError(null);
    setNotice(null);
    try {
      await api.startRecording();
    } catch (e) {
      fail(e);
      setPhase("idle");
      return;
    }
    setStartedAt(Date.now());
    setPhase("recording");
    if (stopRequested.current) {
      stopRequested.current = false;
      await stopAndSend();
    }
  }, [setPhase, fail, stopAndSend]);

  const requestStop = useCallback(() => {
    if (phaseRef.current === "recording") void stopAndSend();
    else if (phaseRef.current === "starting") stopRequested.current = true;
  }, [stopAndSend]);

  const toggle = useCallback(() => {
    if (phaseRef.current === "idle" && !awaitingConsent.current) void beginRecording();
    else requestStop();
  }, [beginRecording, requestStop]);

  const answerConsent = useCallback(
    async (allow: boolean) => {
      const source = awaitingConsent.current;
      setConsentNeeded(false);
      try {
        await setConsent(allow);
      } catch (e) {
        fail(e);
        if (source) setConsentNeeded(true);
        return;
      }
      awaitingConsent.current = null;
      if (source && (allow || source.kind === "pending")) await sendSource(source);
    },
    [setConsent, fail, sendSource],
  );

  const sendUnsent = useCallback(
    (id: string) => {
      if (phaseRef.current !== "idle") return;
      dismiss();
      void sendSource({ kind: "unsent", id });
    },
    [dismiss, sendSource],
  );
  const deleteUnsent = useCallback(
    (id: string) => {
      setUnsentFailure(null);
      api
        .unsentDelete(id)
        .catch((e: unknown) => {
          const failure = toCommandError(e);
          setError(failure);
          setUnsentFailure({ id, error: failure });
        })
        .finally(refreshUnsent);
    },
    [refreshUnsent],
  );
  const retryPending = useCallback(
    (id: number) => {
      if (phaseRef.current !== "idle") return;
      setError(null);
      setWaiting((list) => list.filter((w) => w !== id));
      void sendSource({ kind: "pending", id });
    },
    [sendSource],
  );
  const discardPending = useCallback(
    (id: number) => {
      setError(null);
      api.discardDictation(id).then(() => setWaiting((list) => list.filter((w) => w !== id)), fail);
    },
    [fail],
  );

  const openFile = useCallback(
    async (run: () => Promise<StoppedRecording | null>) => {
      if (phaseRef.current !== "idle" || awaitingConsent.current) return;
      setPhase("opening");
      setError(null);
      setNotice(null);
      let held: StoppedRecording | null;
      try {
        held = await run();
      } catch (e) {
        fail(e);
        setPhase("idle");
        return;
      }
      if (held) await sendSource({ kind: "pending", id: held.id });
      else setPhase("idle");
    },
    [setPhase, fail, sendSource],
  );
  const pickFile = useCallback((title: string) => void openFile(() => api.pickFile(title)), [openFile]);

  const fieldClear = useFieldClear(textRef, replaceText, phase);

  // The listeners are registered once and act through the current handlers.
  const handlers = useRef({ toggle, requestStop, onShortcut, openFile, refreshUnsent });
  useLayoutEffect(() => {
    handlers.current = { toggle, requestStop, onShortcut, openFile, refreshUnsent };
  });

  useEffect(() => {
    mounted.current = true;
    refreshUnsent();
    const pending = [
      api.onDictationToggle(() => {
        handlers.current.onShortcut();
        handlers.current.toggle();
      }),
      api.onDictationStop(() => handlers.current.requestStop()),
      api.onRecordingLevel((value) => {
        if (phaseRef.current === "recording") setLevel(value);
      }),
      api.onDictationKept((kept) => {
        setWaiting((list) => list.filter((w) => w !== kept.id));
        setError((shown) => (shown?.pending === kept.id ? null : shown));
        setNotice({ kind: "keptLater" });
        handlers.current.refreshUnsent();
      }),
      api.onFileDrag((drag) => {
        setDropActive(drag.kind === "over" && phaseRef.current === "idle" && !awaitingConsent.current);
        if (drag.kind === "drop" && drag.paths.length > 0) {
          const path = drag.paths[0];
          void handlers.current.openFile(() => api.openFile(path));
        }
      }),
    ];
    return () => {
      mounted.current = false;
      for (const p of pending) void p.then((unlisten) => unlisten());
    };
  }, [refreshUnsent]);

  const value = useMemo<DictationValue>(
    () => ({
      text,
      textNow,
      setText,
      replaceText,
      rememberSelection,
      selection,
      phase,
      level,
      startedAt,
      error,
      notice,
      dismiss,
      consentNeeded,
      answerConsent: (allow: boolean) => void answerConsent(allow),
      toggle,
      unsent,
      sendUnsent,
      deleteUnsent,
      unsentFailure,
      fieldClear,
      retryPending,
      discardPending,
      pickFile,
      dropActive,
      waiting,
      keyringWaits,
      lastTranscript,
      insert,
    }),
    [
      text,
      textNow,
      setText,
      replaceText,
      rememberSelection,
      phase,
      level,
      startedAt,
      error,
      notice,
      dismiss,
      consentNeeded,
      answerConsent,
      toggle,
      unsent,
      sendUnsent,
      deleteUnsent,
      unsentFailure,
      fieldClear,
      retryPending,
      discardPending,
      pickFile,
      dropActive,
      waiting,
      keyringWaits,
      lastTranscript,
      insert,
    ],
  );
  return <DictationContext.Provider value={value}>{children}</DictationContext.Provider>;
}
