// Notice.tsx — a notice between the title bar and the view that stays until
// the user dismisses it, with the choices it offers under its text.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { CrossIcon } from "../components/icons";

export function Notice({ text, onDismiss, children }: { text: string; onDismiss: () => void; children?: ReactNode }) {
  const { t } = useTranslation();
  const dismiss = t("notices.dismiss");
  return (
    <div
      role="alert"
      className="mx-3 mt-2 flex items-start gap-2 rounded-lg border border-line bg-surface px-3 py-2 text-[12px] text-error"
    >
      <div className="min-w-0 flex-1">
        <p data-selectable className="[overflow-wrap:anywhere]">
          {text}
        </p>
        {children}
      </div>
      <button
        type="button"
        aria-label={dismiss}
        title={dismiss}
        onClick={onDismiss}
        className="inline-flex h-5 w-5 shrink-0 items-center justify-center rounded text-muted hover:text-text"
      >
        <CrossIcon size={14} />
      </button>
    </div>
  );
}
