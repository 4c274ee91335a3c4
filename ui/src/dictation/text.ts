// text.ts — the pure steps of putting a transcript into the field.

export interface Selection {
  start: number;
  end?: number;
}

const startsWithSpace = (s: string) => /^\s/u.test(s);
const endsWithSpace = (s: string) => /\s$/u.test(s);

// The text with the transcript in place of the selection (at the end when
// there is none), one space between it and its neighbours where needed; the
// caret stands right after the inserted words.
export function insertAtSelection(
  text: string,
  transcript: string,
  selection: Selection | null,
): { text: string; caret: number } {
  const insertion = transcript.trim();
  const clamp = (n: number | undefined) => (n === undefined || Number.isNaN(n) ? text.length : Math.min(Math.max(n, 0), text.length));
  const start = selection ? clamp(selection.start) : text.length;
  const end = Math.max(selection ? clamp(selection.end) : text.length, start);
  const before = text.slice(0, start);
  const after = text.slice(end);
  const lead = before !== "" && !endsWithSpace(before) ? " " : "";
  const trail = after !== "" && !startsWithSpace(after) ? " " : "";
  return { text: before + lead + insertion + trail + after, caret: before.length + lead.length + insertion.length };
}

// a and b with one space between them unless either side already has one.
export function joinTexts(a: string, b: string): string {
  if (a === "" || b === "") return a + b;
  return endsWithSpace(a) || startsWithSpace(b) ? a + b : `${a} ${b}`;
}
