// CopyAfterProvider.tsx — puts each new transcript (or the whole field) on the
// clipboard when the user asked for it.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { failureAs, type CommandError } from "../errors";
import { useApp } from "../shell/AppContext";
import { writeClipboard } from "./clipboard";
import { useDictation } from "./DictationProvider";

export const COPIED_MS = 1500;

interface CopyAfterValue {
  copied: boolean;
  error: CommandError | null;
  dismissError: () => void;
}

const CopyAfterContext = createContext<CopyAfterValue | null>(null);

export function useCopyAfter(): CopyAfterValue {
  const value = useContext(CopyAfterContext);
  if (!value) throw new Error("useCopyAfter must be used inside <CopyAfterProvider>");
  return value;
}

export function CopyAfterProvider({ children }: { children: ReactNode }) {
  const { settings } = useApp();
  const { lastTranscript, text, phase } = useDictation();
  // A new stamp per copy, so a second copy restarts the 1.5 s.
  const [copiedStamp, setCopiedStamp] = useState(0);
  const copied = copiedStamp !== 0;
  const [error, setError] = useState<CommandError | null>(null);
  const handled = useRef<number | null>(lastTranscript?.at ?? null);
  const mode = settings.dictation.copyAfter;

  useEffect(() => {
    if (phase !== "idle") setError(null);
  }, [phase]);

  useEffect(() => {
    // Only a new transcript copies; a change of the setting alone does not.
    if (!lastTranscript || lastTranscript.at === handled.current) return;
    handled.current = lastTranscript.at;
    if (mode === "off") return;
    const content = mode === "field" ? text : lastTranscript.text;
    writeClipboard(content).then(
      () => {
        setError(null);
        setCopiedStamp((n) => n + 1);
      },
      (e: unknown) => setError(failureAs("clipboard", e)),
    );
  }, [lastTranscript, mode, text]);

  useEffect(() => {
    if (copiedStamp === 0) return;
    const timer = setTimeout(() => setCopiedStamp(0), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copiedStamp]);

  const dismissError = useCallback(() => setError(null), []);
  const value = useMemo(() => ({ copied, error, dismissError }), [copied, error, dismissError]);
  return <CopyAfterContext.Provider value={value}>{children}</CopyAfterContext.Provider>;
}
