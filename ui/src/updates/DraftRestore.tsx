// DraftRestore.tsx — puts back the editors' texts saved before an update's
// restart or kept while the program last ran, joined with whatever the
// editors hold when the draft arrives.
// Guarantees: the draft is taken once per page load (the draft is read-once,
// and StrictMode runs effects twice); a draft that cannot be read leaves the
// editors as they are and says so until dismissed (kept for the next start
// where only its key failed, lost where it was damaged), and is taken again
// before the editors' texts are kept over it (draftRestored): until it opens
// when the keyring could not open it, once more after any other failure.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, type Draft } from "../api";
import { errorText, toCommandError, type CommandError } from "../errors";
import { useDictation } from "../dictation/DictationProvider";
import { joinTexts } from "../dictation/text";
import { useSpeech } from "../readaloud/SpeechProvider";
import { Notice } from "./Notice";

let taken = false;

// A draft that did not open for its key (the keyring, a key out of sight or
// another one) is set aside and offered again at the next start.
const keptAside = (error: CommandError) =>
  error.code !== undefined && (error.code.startsWith("keychain") || ["dataKeyHidden", "undecryptable", "noKeyring"].includes(error.code));
// Settles once a draft taken at this load is in the editors (or failed).
let restoring: Promise<void> = Promise.resolve();
// Set while the draft is still on disk because the keyring could not open it.
let takeAgain: (() => Promise<void>) | null = null;

// Waits until the draft of this page load, if one is on its way, is in the
// editors: a text handed over before then would leave it out. Fails while a
// draft the keyring could not open is still unread (it is tried again).
export const draftRestored = (): Promise<void> => restoring.then(() => (takeAgain ? takeAgain() : undefined));

export function DraftRestore() {
  const { t } = useTranslation();
  const dictation = useDictation();
  const speech = useSpeech();
  const [lost, setLost] = useState<CommandError | null>(null);
  const editors = useRef({ dictation, speech });
  useLayoutEffect(() => {
    editors.current = { dictation, speech };
  });

  useEffect(() => {
    if (taken) return;
    taken = true;
    const put = (draft: Draft | null) => {
      if (!draft) return;
      const { dictation: field, speech: reader } = editors.current;
      if (draft.dictation !== "") field.replaceText(joinTexts(draft.dictation, field.textNow()));
      if (draft.speech !== "") reader.setText(joinTexts(draft.speech, reader.textNow()));
    };
    const failed = (e: unknown) => {
      setLost(toCommandError(e));
      // A draft the keyring could not open is still there, and taken again
      // until it opens; after any other failure it is tried once more (a
      // file that could not be read may be readable now), then given up.
      let trying: Promise<void> | null = null;
      takeAgain = () =>
        (trying ??= api.draftTake().then(
          (draft) => {
            takeAgain = null;
            if (!draft) return;
            put(draft);
            setLost(null);
          },
          (again: unknown) => {
            trying = null;
            if (!keptAside(toCommandError(again))) {
              takeAgain = null;
              return;
            }
            throw again;
          },
        ));
    };
    restoring = api.draftTake().then(put, failed);
  }, []);

  if (!lost) return null;
  const text = keptAside(lost) ? t("notices.draftKept", { reason: errorText(t, lost) }) : t("notices.draftLost");
  return <Notice text={text} onDismiss={() => setLost(null)} />;
}
