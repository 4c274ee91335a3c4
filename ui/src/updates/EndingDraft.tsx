// EndingDraft.tsx — hands the editors' texts to the backend when the program
// ends by the tray's Quit or a logout, so that the next start puts them back
// as after an update's restart.
// Guarantees: the texts are those of the moment, a draft still being put back
// included; the backend keeps nothing for two blank editors and ends the
// program within a second of asking whether or not this answers.
import { useEffect, useLayoutEffect, useRef } from "react";
import { api } from "../api";
import { useDictation } from "../dictation/DictationProvider";
import { useSpeech } from "../readaloud/SpeechProvider";
import { draftRestored } from "./DraftRestore";

export function EndingDraft() {
  const dictation = useDictation();
  const speech = useSpeech();
  const editors = useRef({ dictation, speech });
  useLayoutEffect(() => {
    editors.current = { dictation, speech };
  });

  useEffect(() => {
    const pending = api.onAppEnding(() => {
      void draftRestored().then(() => {
        const { dictation: field, speech: reader } = editors.current;
        // Nothing is left to tell of a failure: the program is ending.
        api.draftKeep({ dictation: field.textNow(), speech: reader.textNow() }).catch(() => {});
      });
    });
    return () => void pending.then((unlisten) => unlisten());
  }, []);

  return null;
}
