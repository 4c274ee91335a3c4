// KeepDraft.tsx — keeps the editors' texts as they change (draftKeeper.ts),
// at once when the window goes out of sight or loses the focus, and hands
// over what changed since when the program ends by the tray's Quit or a
// logout; says when they are not being kept (NotKeptNotice.tsx).
// Guarantees: the texts are those of the moment, a change not yet drawn and
// a draft still being put back included.
import { useEffect } from "react";
import { api } from "../api";
import { useDictation } from "../dictation/DictationProvider";
import { useSpeech } from "../readaloud/SpeechProvider";
import { follow, handOverAtTheEnd, keepSoon, textsChanged } from "./draftKeeper";
import { NotKeptNotice } from "./NotKeptNotice";

export function KeepDraft() {
  const dictation = useDictation();
  const speech = useSpeech();
  const { textNow: dictationNow } = dictation;
  const { textNow: speechNow } = speech;

  useEffect(() => follow(() => ({ dictation: dictationNow(), speech: speechNow() })), [dictationNow, speechNow]);

  useEffect(() => textsChanged(), [dictation.text, speech.text]);

  useEffect(() => {
    const hidden = () => {
      if (document.visibilityState === "hidden") keepSoon();
    };
    window.addEventListener("blur", keepSoon);
    window.addEventListener("pagehide", keepSoon);
    document.addEventListener("visibilitychange", hidden);
    // Nothing is left to tell of a failure: the program is ending.
    const pending = api.onAppEnding(() => void handOverAtTheEnd().catch(() => {}));
    return () => {
      window.removeEventListener("blur", keepSoon);
      window.removeEventListener("pagehide", keepSoon);
      document.removeEventListener("visibilitychange", hidden);
      void pending.then((unlisten) => unlisten());
    };
  }, []);

  return <NotKeptNotice />;
}
