// draftKeeper.ts — hands the editors' texts to the backend as they change, so
// that a logout, a crash, SIGKILL or a display that goes away loses at most
// the last second of typing, whatever the texts' size.
// Guarantees: one hand-over at a time, each with the texts of its own
// moment, so the newest wins and the changes in between are skipped; a
// change is handed over KEEP_DELAY_MS after the last one, at once on
// keepSoon (the window hidden or unfocused), for the first texts of a page
// load and once the drafts of this page load are back in the editors; texts
// typed while those are still on their way (a take waiting on the keyring's
// unlock prompt) are handed over too, marked so that the backend sets a
// draft not yet taken aside rather than write over it; texts already handed
// over are not sent again, not even as the program ends. Why the last
// hand-over failed is known until texts are kept (keepFailure), so that the
// page can say at once that they are not; a try again is quiet unless the
// user asked for it.
import { api, type Draft } from "../api";
import { toCommandError, type CommandError } from "../errors";

export const KEEP_DELAY_MS = 1000;

// Until the drafts of this page load are back in the editors (or failed).
let taking = true;

let editors: (() => Draft) | null = null;
// The texts last handed over, under way or kept; null before the first.
let handed: Draft | null = null;
let underWay: Promise<void> | null = null;
let again = false;
let timer: ReturnType<typeof setTimeout> | null = null;
let first = true;
// The next hand-over is the user's own try: the keyring may ask them.
let asked = false;

// Why the texts were not kept, since when: a new spell begins with the
// first failure after texts were kept.
export interface KeepFailure {
  error: CommandError;
  spell: number;
}
let failure: KeepFailure | null = null;
let spells = 0;
const watchers = new Set<() => void>();

function settle(error: CommandError | null) {
  if (error === null && failure === null) return;
  failure = error && { error, spell: failure?.spell ?? ++spells };
  for (const watcher of watchers) watcher();
}

// The failure of the last hand-over; null once texts are kept.
export const keepFailure = (): KeepFailure | null => failure;

// Calls the watcher whenever keepFailure changes; the function undoes it.
export function watchKeepFailure(watcher: () => void): () => void {
  watchers.add(watcher);
  return () => void watchers.delete(watcher);
}

const same = (a: Draft | null, b: Draft | null) =>
  a !== null && b !== null && a.dictation === b.dictation && a.speech === b.speech;
const blank = (d: Draft) => d.dictation.trim() === "" && d.speech.trim() === "";
// Texts worth handing over: new ones, and no empty editors before anything
// of this page load was kept and while a draft may still be on its way.
const fresh = (d: Draft | null): d is Draft => d !== null && !same(d, handed) && !(taking && handed === null && blank(d));

function stopTimer() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

// One hand-over of the texts of its moment.
async function handOver(): Promise<void> {
  const draft = editors ? editors() : null;
  const asking = asked;
  asked = false;
  if (!fresh(draft)) {
    // The editors hold the texts kept, or nothing to keep yet: none is lost.
    if (draft) settle(null);
    return;
  }
  const before = handed;
  handed = draft;
  try {
    await api.draftKeep(draft, false, taking, asking);
  } catch (e) {
    // Handed over again at the next change, or as the program ends.
    if (same(handed, draft)) handed = before;
    settle(toCommandError(e));
    throw e;
  }
  settle(null);
}

function pump() {
  if (underWay) {
    again = true;
    return;
  }
  again = false;
  underWay = handOver()
    .then(
      () => true,
      () => false,
    )
    .then((kept) => {
      underWay = null;
      if (kept && again) pump();
    });
}

// The editors whose texts are kept; the function undoes it.
export function follow(texts: () => Draft): () => void {
  editors = texts;
  return () => {
    if (editors === texts) editors = null;
  };
}

// The texts changed: handed over a moment after the last change.
export function textsChanged(): void {
  if (first) {
    first = false;
    pump();
    return;
  }
  stopTimer();
  timer = setTimeout(() => {
    timer = null;
    pump();
  }, KEEP_DELAY_MS);
}

// Handed over now: the window is going out of sight or out of focus.
export function keepSoon(): void {
  stopTimer();
  pump();
}

// The drafts of this page load are in the editors, or none came: the
// editors' texts are handed over at once, since taking them removed them.
export function draftsRestored(): void {
  taking = false;
  keepSoon();
}

// The editors' texts handed over again now, after the hand-over under way:
// quietly where the keyring may have opened meanwhile, or as the user's own
// try, which may show the keyring's prompt; settles once that one is done.
export async function keepAgain(asking = false): Promise<void> {
  stopTimer();
  if (asking) asked = true;
  while (underWay) await underWay;
  pump();
  await underWay;
}

// The given texts handed over after the hand-over under way; settles with
// that hand-over (an update's restart waits for it).
export async function keepNow(draft: Draft): Promise<void> {
  stopTimer();
  while (underWay) await underWay;
  const before = handed;
  handed = draft;
  const keeping = api.draftKeep(draft, false, taking);
  underWay = keeping.then(
    () => {
      underWay = null;
      settle(null);
    },
    (e: unknown) => {
      underWay = null;
      if (same(handed, draft)) handed = before;
      settle(toCommandError(e));
    },
  );
  await keeping;
}

// The program ends: what changed since the last hand-over, or word that
// nothing did, once the hand-over under way is done; a draft still on its
// way is not waited for (it may wait on a prompt nobody answers).
export async function handOverAtTheEnd(): Promise<void> {
  stopTimer();
  // After the hand-over under way: the backend keeps them in their order.
  while (underWay) await underWay;
  const draft = editors ? editors() : null;
  const kept = fresh(draft) ? draft : null;
  if (kept) handed = kept;
  await api.draftKeep(kept, true, kept !== null && taking);
}
