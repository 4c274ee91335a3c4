// NotKeptNotice.tsx — says at once that the open texts are not being kept as
// the user types, and why, with the step that makes them keepable: unlocking
// the keyring, or a try again that may ask to unlock one or to make one.
// Guarantees: one notice however many hand-overs fail, with the newest
// reason; it goes as soon as texts are kept, and once dismissed it stays away
// until then; while the keyring shows a prompt that another call opened, it
// waits for that prompt's answer (a quiet try follows it) rather than tell of
// a failure the answer may mend; the tries it makes by itself never ask the
// user (draftKeeper.ts).
import { useCallback, useRef, useState, useSyncExternalStore } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api";
import { errorText, toCommandError, type CommandError } from "../errors";
import { SmallButton } from "../history/SmallButton";
import { keyringWaitLine, useApp } from "../shell/AppContext";
import { keepAgain, keepFailure, watchKeepFailure, type KeepFailure } from "./draftKeeper";
import { useKeyringMayOpen } from "./keyringMayOpen";
import { Notice } from "./Notice";

// Where the error's own sentence sends the user to save a key, the try
// again here makes the keyring as well.
const OWN_REASONS: Partial<Record<string, string>> = {
  keychainClosedGnome: "notices.notKeptClosedGnome",
  keychainClosedKWallet: "notices.notKeptClosedKWallet",
};

export function NotKeptNotice() {
  const { t } = useTranslation();
  const failure = useSyncExternalStore(watchKeepFailure, keepFailure);
  const { keyringWaits } = useApp();
  const [dismissed, setDismissed] = useState(0);
  const [trying, setTrying] = useState(false);
  const busy = useRef(false);
  // The unlock's own failure, said for the keep failure it followed.
  const [unlockFailed, setUnlockFailed] = useState<{ error: CommandError; after: KeepFailure } | null>(null);

  const quietly = useCallback(() => {
    if (!busy.current) void keepAgain();
  }, []);
  useKeyringMayOpen(failure !== null, quietly);

  if (!failure || failure.spell === dismissed) return null;
  if (keyringWaits && !trying) return null;

  const unlocks = failure.error.code === "keychainLocked";
  const step = async () => {
    busy.current = true;
    setTrying(true);
    try {
      if (!unlocks) await keepAgain(true);
      else {
        try {
          await api.unlockKeyring();
        } catch (e) {
          setUnlockFailed({ error: toCommandError(e), after: failure });
          return;
        }
        await keepAgain();
      }
    } finally {
      busy.current = false;
      setTrying(false);
    }
  };

  const error = unlockFailed?.after === failure ? unlockFailed.error : failure.error;
  const own = error.code === undefined ? undefined : OWN_REASONS[error.code];
  const reason = own ? t(own) : errorText(t, error);
  return (
    <Notice text={t("notices.notKept", { reason })} onDismiss={() => setDismissed(failure.spell)}>
      <div className="mt-1.5 flex gap-2 text-text">
        {trying && keyringWaits ? (
          <p className="text-muted">{t(keyringWaitLine(keyringWaits))}</p>
        ) : (
          <SmallButton label={t(unlocks ? "keys.unlock" : "keys.retry")} disabled={trying} onClick={() => void step()} />
        )}
      </div>
    </Notice>
  );
}
