// ErrorMessage.tsx — how a failure reads wherever the page shows one: its
// whole sentence in the UI language, and under it, smaller and selectable for
// a report, the failure's own words after "Details:".
import { useTranslation } from "react-i18next";
import { errorDetail, errorText, type CommandError } from "../errors";

// The "Details:" line alone, for a text that is not a CommandError's.
export function ErrorDetail({ text }: { text: string }) {
  const { t } = useTranslation();
  return (
    <span data-selectable data-error-detail className="mt-0.5 block break-words text-xs text-muted">
      {t("errors.details", { message: text })}
    </span>
  );
}

// Inline content: the caller's element gives the role and the colour.
export function ErrorMessage({ error }: { error: CommandError }) {
  const { t } = useTranslation();
  const detail = errorDetail(error);
  return (
    <>
      {errorText(t, error)}
      {detail !== undefined && <ErrorDetail text={detail} />}
    </>
  );
}
