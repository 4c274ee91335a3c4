// DraftRestore.tsx — puts back the editors' texts saved before an update's
// restart or before the program last ended, joined with whatever the editors
// hold when the draft arrives.
// Guarantees: the draft is taken once per page load (the draft is read-once,
// and StrictMode runs effects twice); a draft that cannot be read leaves the
// editors as they are and says so until dismissed: kept for the next start
// where only its key failed, lost where it was damaged.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api";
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

// Waits until the draft of this page load, if one is on its way, is in the
// editors: a text handed over before then would leave it out.
export const draftRestored = (): Promise<void> => restoring;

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
    restoring = api.draftTake().then(
      (draft) => {
        if (!draft) return;
        const { dictation: field, speech: reader } = editors.current;
        if (draft.dictation !== "") field.replaceText(joinTexts(draft.dictation, field.text));
        if (draft.speech !== "") reader.setText(joinTexts(draft.speech, reader.text));
      },
      (e: unknown) => setLost(toCommandError(e)),
    );
  }, []);

  if (!lost) return null;
  const text = keptAside(lost) ? t("notices.draftKept", { reason: errorText(t, lost) }) : t("notices.draftLost");
  return <Notice text={text} onDismiss={() => setLost(null)} />;
}
