// SpeechProvider.tsx — the read-aloud text, phase, progress and consent
// prompt for the whole life of the page. Until reading is wired in, it holds
// the text and stays idle.
import { createContext, useContext, useMemo, useState, type ReactNode } from "react";
import type { SpeechProgress } from "../api";
import type { CommandError } from "../errors";

export type SpeechPhase = "idle" | "reading" | "paused";

export interface SpeechValue {
  text: string;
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

const SpeechContext = createContext<SpeechValue | null>(null);

export function useSpeech(): SpeechValue {
  const value = useContext(SpeechContext);
  if (!value) throw new Error("useSpeech must be used inside <SpeechProvider>");
  return value;
}

export function SpeechProvider({ children }: { children: ReactNode }) {
  const [text, setText] = useState("");
  const value = useMemo<SpeechValue>(
    () => ({
      text,
      setText,
      phase: "idle",
      progress: null,
      error: null,
      dismiss: () => {},
      consentNeeded: false,
      answerConsent: async () => {},
      read: async () => {},
      stop: async () => {},
      pause: async () => {},
      resume: async () => {},
      openFile: async () => false,
    }),
    [text],
  );
  return <SpeechContext.Provider value={value}>{children}</SpeechContext.Provider>;
}
