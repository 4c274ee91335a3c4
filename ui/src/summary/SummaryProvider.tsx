// SummaryProvider.tsx — asks for a summary of every new transcript once, and
// shows it only while its transcript is the newest and it was not closed.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { api, type Summary } from "../api";
import { useBusyHold } from "../busy";
import { useDictation } from "../dictation/DictationProvider";

interface SummaryValue {
  summary: Summary | null;
  close: () => void;
}

const SummaryContext = createContext<SummaryValue | null>(null);

export function useSummary(): SummaryValue {
  const value = useContext(SummaryContext);
  if (!value) throw new Error("useSummary must be used inside <SummaryProvider>");
  return value;
}

export function SummaryProvider({ children }: { children: ReactNode }) {
  const { lastTranscript } = useDictation();
  const [stored, setStored] = useState<{ at: number; summary: Summary } | null>(null);
  const [closedAt, setClosedAt] = useState<number | null>(null);
  const [inFlight, setInFlight] = useState(0);
  const requestedAt = useRef<number | null>(null);
  const newestAt = useRef<number | null>(null);
  const newest = lastTranscript?.at ?? null;

  useEffect(() => {
    newestAt.current = lastTranscript?.at ?? null;
    if (!lastTranscript || lastTranscript.at === requestedAt.current) return;
    const at = lastTranscript.at;
    requestedAt.current = at;
    setInFlight((n) => n + 1);
    api
      .aiSummary(lastTranscript.text)
      .then(
        (summary) => {
          if (summary && newestAt.current === at) setStored({ at, summary });
        },
        () => undefined,
      )
      .finally(() => setInFlight((n) => n - 1));
  }, [lastTranscript]);

  useBusyHold(inFlight > 0);

  const shown = stored && stored.at === newest && stored.at !== closedAt ? stored : null;
  const close = useCallback(() => {
    if (shown) setClosedAt(shown.at);
  }, [shown]);
  const value = useMemo(() => ({ summary: shown?.summary ?? null, close }), [shown, close]);
  return <SummaryContext.Provider value={value}>{children}</SummaryContext.Provider>;
}
