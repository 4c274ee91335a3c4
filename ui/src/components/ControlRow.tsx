// ControlRow.tsx — three columns: the sides share the free width and lean
// towards the middle, which takes its content's width.
import type { ReactNode } from "react";

export function ControlRow({ start, main, end }: { start: ReactNode; main: ReactNode; end: ReactNode }) {
  return (
    <div className="grid grid-cols-[1fr_auto_1fr] items-start gap-3">
      <div className="mt-1 flex justify-end gap-1">{start}</div>
      <div>{main}</div>
      <div className="mt-1 flex justify-start gap-1">{end}</div>
    </div>
  );
}
