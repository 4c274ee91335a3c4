// UnsentList.tsx — the recordings kept unsent, oldest first, each with its
// date, its length and the buttons to send it now or delete it (two presses).
// The list and its operations are the dictation controller's.
import { useState, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { ErrorMessage } from "../components/ErrorMessage";
import { SectionCard } from "../components/SectionCard";
import { useDateTime } from "../components/useDateTime";
import { useDictation } from "../dictation/DictationProvider";
import { useFocusKeeper } from "../focus";
import { SmallButton } from "./SmallButton";

interface Props {
  // Takes the focus when the list goes while it holds it.
  fallback: RefObject<HTMLElement | null>;
  headingRef?: RefObject<HTMLHeadingElement | null>;
}

export function UnsentList({ fallback, headingRef }: Props) {
  const { t } = useTranslation();
  const { unsent, phase, sendUnsent, deleteUnsent, unsentFailure } = useDictation();
  const dateTime = useDateTime();
  const [armed, setArmed] = useState<string | null>(null);
  const rowRef = useFocusKeeper(
    unsent.map((r) => r.id),
    fallback,
  );
  if (unsent.length === 0) return null;

  return (
    <SectionCard title={t("history.unsent")} headingRef={headingRef}>
      <p className="px-4 py-2 text-xs text-muted">{t("history.unsentHint")}</p>
      {unsent.map((recording) => (
        <div key={recording.id} ref={rowRef(recording.id)} className="flex flex-wrap items-center gap-2 px-4 py-2">
          <span className="min-w-0 flex-1 text-sm">
            {dateTime(recording.createdAt)}{" "}
            <span className="text-muted">{t("history.seconds", { seconds: Math.round(recording.seconds) })}</span>
          </span>
          <SmallButton label={t("history.send")} disabled={phase !== "idle"} onClick={() => sendUnsent(recording.id)} />
          <SmallButton
            label={t(armed === recording.id ? "history.deleteConfirm" : "history.delete")}
            confirming={armed === recording.id}
            onClick={() => {
              if (armed !== recording.id) {
                setArmed(recording.id);
                return;
              }
              setArmed(null);
              deleteUnsent(recording.id);
            }}
          />
          {unsentFailure?.id === recording.id && (
            <p role="alert" className="basis-full text-xs text-error">
              <ErrorMessage error={{ ...unsentFailure.error, kept: undefined }} />
            </p>
          )}
        </div>
      ))}
    </SectionCard>
  );
}
