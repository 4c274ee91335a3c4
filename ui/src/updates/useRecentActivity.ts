// useRecentActivity.ts — whether the user pressed a key or a pointer button
// in the window lately.
import { useEffect, useState } from "react";

// True from any key or pointer press until `ms` after the last one. The
// capture phase sees presses a control stops from bubbling.
export function useRecentActivity(ms: number): boolean {
  const [recent, setRecent] = useState(false);
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const pressed = () => {
      setRecent(true);
      clearTimeout(timer);
      timer = setTimeout(() => setRecent(false), ms);
    };
    window.addEventListener("keydown", pressed, true);
    window.addEventListener("pointerdown", pressed, true);
    return () => {
      window.removeEventListener("keydown", pressed, true);
      window.removeEventListener("pointerdown", pressed, true);
      clearTimeout(timer);
    };
  }, [ms]);
  return recent;
}
