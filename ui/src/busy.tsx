// busy.tsx — the busy hold: features that must not be interrupted (a summary
// in flight, the AI panel at work) hold it, and the update coordinator waits
// while anyone does.
import { createContext, useCallback, useContext, useEffect, useMemo, useState, type ReactNode } from "react";

interface BusyValue {
  active: boolean;
  // Adds one holder; the returned function removes it again.
  hold: () => () => void;
}

const BusyContext = createContext<BusyValue | null>(null);
// The raw hold, for tests that release one hold more than once.
export const BusyContextForTesting = BusyContext;

export function BusyProvider({ children }: { children: ReactNode }) {
  const [count, setCount] = useState(0);
  const hold = useCallback(() => {
    setCount((c) => c + 1);
    let released = false;
    return () => {
      // A second release of the same hold must not free someone else's.
      if (released) return;
      released = true;
      setCount((c) => c - 1);
    };
  }, []);
  const value = useMemo(() => ({ active: count > 0, hold }), [count, hold]);
  return <BusyContext.Provider value={value}>{children}</BusyContext.Provider>;
}

// Whether any hold is held; false outside a provider.
export function useBusy(): boolean {
  return useContext(BusyContext)?.active ?? false;
}

// Holds busy while the flag is true, and releases it on unmount.
export function useBusyHold(flag: boolean): void {
  const hold = useContext(BusyContext)?.hold;
  useEffect(() => {
    if (!flag || !hold) return;
    return hold();
  }, [flag, hold]);
}
