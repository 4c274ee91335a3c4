// DraftRestore.tsx — puts back the editors' texts kept while the program last
// ran or saved before an update's restart, and those set aside at an earlier
// start that open now, each joined with whatever the editors hold when it
// arrives.
// Guarantees: the drafts are taken once per page load (each is read-once,
// and StrictMode runs effects twice), one per call until none is left; a
// draft that cannot be read leaves the editors as they are and says so until
// dismissed: kept and tried again at the next start where the backend says
// it set it aside, with the choice to discard it, lost otherwise. Nothing
// here holds up the keeping of the editors' texts beyond the drafts of this
// load being put back (draftRestored): a set-aside draft is safe on disk.
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, type Draft } from "../api";
import { ErrorMessage } from "../components/ErrorMessage";
import { errorText, toCommandError, type CommandError } from "../errors";
import { useDictation } from "../dictation/DictationProvider";
import { joinTexts } from "../dictation/text";
import { SmallButton } from "../history/SmallButton";
import { useSpeech } from "../readaloud/SpeechProvider";
import { Notice } from "./Notice";

let taken = false;
// Settles once the drafts taken at this load are in the editors (or failed).
let restoring: Promise<void> = Promise.resolve();

// Waits until the drafts of this page load, if any are on their way, are in
// the editors: a text handed over before then would leave them out.
export const draftRestored = (): Promise<void> => restoring;

export function DraftRestore() {
  const { t } = useTranslation();
  const dictation = useDictation();
  const speech = useSpeech();
  const [failure, setFailure] = useState<CommandError | null>(null);
  const editors = useRef({ dictation, speech });
  useLayoutEffect(() => {
    editors.current = { dictation, speech };
  });

  useEffect(() => {
    if (taken) return;
    taken = true;
    const put = (draft: Draft) => {
      const { dictation: field, speech: reader } = editors.current;
      if (draft.dictation !== "") field.replaceText(joinTexts(draft.dictation, field.textNow()));
      if (draft.speech !== "") reader.setText(joinTexts(draft.speech, reader.textNow()));
    };
    const takeAll = async () => {
      let again = true;
      for (;;) {
        let draft: Draft | null;
        try {
          draft = await api.draftTake();
        } catch (e) {
          const error = toCommandError(e);
          setFailure(error);
          // A draft set aside is tried again at the next start; a file that
          // could not be read may be readable a moment later: once more.
          if (error.setAside || !again) return;
          again = false;
          continue;
        }
        if (!draft) return;
        put(draft);
        // What failed before came back after all.
        if (!again) setFailure(null);
      }
    };
    restoring = takeAll();
  }, []);

  if (!failure) return null;
  if (!failure.setAside) return <Notice text={t("notices.draftLost")} onDismiss={() => setFailure(null)} />;
  return <KeptAside failure={failure} onDone={() => setFailure(null)} />;
}

// A draft kept aside, and the way out where its key is lost for good: it is
// discarded only on the user's second, explicit step.
function KeptAside({ failure, onDone }: { failure: CommandError; onDone: () => void }) {
  const { t } = useTranslation();
  const [confirming, setConfirming] = useState(false);
  const [discardFailed, setDiscardFailed] = useState<CommandError | null>(null);
  const discard = () => {
    setConfirming(false);
    api.draftDiscard().then(onDone, (e: unknown) => setDiscardFailed(toCommandError(e)));
  };
  return (
    <Notice
      text={`${t("notices.draftKept", { reason: errorText(t, failure) })} ${t("notices.draftDiscardHint")}`}
      onDismiss={onDone}
    >
      <div className="mt-1.5 flex gap-2 text-text">
        {confirming ? (
          <>
            <SmallButton label={t("notices.draftKeep")} onClick={() => setConfirming(false)} />
            <SmallButton label={t("notices.draftDiscardConfirm")} confirming onClick={discard} />
          </>
        ) : (
          <SmallButton label={t("notices.draftDiscard")} onClick={() => setConfirming(true)} />
        )}
      </div>
      {discardFailed && (
        <p className="mt-1">
          <ErrorMessage error={discardFailed} />
        </p>
      )}
    </Notice>
  );
}
