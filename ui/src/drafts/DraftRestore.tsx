// DraftRestore.tsx — puts back the editors' texts kept while the program last
// ran or saved before an update's restart, and those set aside at an earlier
// start that open now, each joined with whatever the editors hold when it
// arrives.
// Guarantees: the drafts are taken once per page load (each is read-once,
// and StrictMode runs effects twice), one per call until none is left; a
// draft that cannot be read leaves the editors as they are and says so until
// dismissed: kept where the backend says it set it aside, with the choice to
// discard it, lost otherwise. A set-aside draft is taken again, without a
// prompt, when a wait on the keyring's prompt ends or the window gets the
// focus back (the keyring may be open now), and with one when the user asks;
// its notice goes once none is left. Nothing here holds up the keeping of
// the editors' texts (draftKeeper.ts): a draft not yet taken is safe on disk.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, type Draft } from "../api";
import { ErrorMessage } from "../components/ErrorMessage";
import { errorText, toCommandError, type CommandError } from "../errors";
import { useDictation } from "../dictation/DictationProvider";
import { joinTexts } from "../dictation/text";
import { SmallButton } from "../history/SmallButton";
import { useSpeech } from "../readaloud/SpeechProvider";
import { draftsRestored, keepSoon } from "./draftKeeper";
import { useKeyringMayOpen } from "./keyringMayOpen";
import { Notice } from "./Notice";

let taken = false;

export function DraftRestore() {
  const { t } = useTranslation();
  const dictation = useDictation();
  const speech = useSpeech();
  const [failure, setFailure] = useState<CommandError | null>(null);
  const editors = useRef({ dictation, speech });
  useLayoutEffect(() => {
    editors.current = { dictation, speech };
  });

  const put = useCallback((draft: Draft) => {
    const { dictation: field, speech: reader } = editors.current;
    if (draft.dictation !== "") field.replaceText(joinTexts(draft.dictation, field.textNow()));
    if (draft.speech !== "") reader.setText(joinTexts(draft.speech, reader.textNow()));
  }, []);

  useEffect(() => {
    if (taken) return;
    taken = true;
    const takeAll = async () => {
      let again = true;
      for (;;) {
        let draft: Draft | null;
        try {
          draft = await api.draftTake();
        } catch (e) {
          const error = toCommandError(e);
          setFailure(error);
          // A draft set aside is tried again later; a file that could not be
          // read may be readable a moment later: once more.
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
    void takeAll().finally(draftsRestored);
  }, [put]);

  // The drafts set aside, taken again: those that open now come back (and are
  // kept at once, since taking them removed them); the notice goes when none
  // is left, and stays with the newest reason otherwise.
  const trying = useRef(false);
  const takeAgain = useCallback(
    async (quiet: boolean) => {
      if (trying.current) return;
      trying.current = true;
      try {
        for (;;) {
          let draft: Draft | null;
          try {
            draft = await api.draftTake({ again: true, quiet });
          } catch (e) {
            const error = toCommandError(e);
            if (error.setAside) setFailure(error);
            return;
          }
          if (!draft) return setFailure(null);
          put(draft);
          keepSoon();
        }
      } finally {
        trying.current = false;
      }
    },
    [put],
  );

  const quietly = useCallback(() => void takeAgain(true), [takeAgain]);
  useKeyringMayOpen(failure?.setAside === true, quietly);

  if (!failure) return null;
  if (!failure.setAside) return <Notice text={t("notices.draftLost")} onDismiss={() => setFailure(null)} />;
  return <KeptAside failure={failure} onOpen={() => void takeAgain(false)} onDone={() => setFailure(null)} />;
}

// A draft kept aside, and the way out where its key is lost for good: it is
// discarded only on the user's second, explicit step.
function KeptAside({ failure, onOpen, onDone }: { failure: CommandError; onOpen: () => void; onDone: () => void }) {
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
          <>
            <SmallButton label={t("notices.draftOpenNow")} onClick={onOpen} />
            <SmallButton label={t("notices.draftDiscard")} onClick={() => setConfirming(true)} />
          </>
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
