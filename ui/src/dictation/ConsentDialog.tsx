// ConsentDialog.tsx — asks once before a recording leaves the computer. It is
// open exactly while the controller waits for the answer; Escape answers
// "Don't send".
import { useEffect, useId, useRef } from "react";
import { useTranslation } from "react-i18next";
import { guardHeldEnter, moveFocus } from "../focus";
import { useApp } from "../shell/AppContext";
import { useDictation } from "./DictationProvider";

export function ConsentDialog() {
  const { t } = useTranslation();
  const { settings } = useApp();
  const { consentNeeded, answerConsent } = useDictation();
  const title = useId();
  const body = useId();
  const decline = useRef<HTMLButtonElement>(null);
  const allow = useRef<HTMLButtonElement>(null);

  const answer = useRef(answerConsent);
  answer.current = answerConsent;

  useEffect(() => {
    if (!consentNeeded) return;
    guardHeldEnter();
    // Wherever the focus is, Escape answers rather than just closing.
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") {
        event.preventDefault();
        answer.current(false);
      } else if (event.key === "Tab") {
        // The page behind is inert while the dialog is open.
        const buttons = [decline.current, allow.current];
        event.preventDefault();
        moveFocus(buttons[document.activeElement === decline.current ? 1 : 0]);
      }
    };
    document.addEventListener("keydown", onKey);
    const before = document.activeElement as HTMLElement | null;
    moveFocus(decline.current);
    return () => {
      document.removeEventListener("keydown", onKey);
      if (before?.isConnected && before !== document.body) moveFocus(before);
    };
  }, [consentNeeded]);

  if (!consentNeeded) return null;
  return (
    <div className="fixed inset-0 z-50 flex items-center justify-center bg-black/40">
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby={title}
        aria-describedby={body}
        className="w-[min(360px,calc(100vw-32px))] rounded-xl bg-surface p-5 shadow-lg"
      >
        <h2 id={title} className="text-base font-semibold">
          {t("consent.title")}
        </h2>
        <p id={body} className="mt-2 text-[13px] text-muted">
          {t("consent.body", { provider: t(`providers.${settings.dictation.provider}`) })}
        </p>
        <div className="mt-4 flex justify-end gap-2">
          <button ref={decline} type="button" className="rounded-lg border border-control px-3 py-1.5" onClick={() => answerConsent(false)}>
            {t("consent.decline")}
          </button>
          <button ref={allow} type="button" className="rounded-lg bg-primary px-3 py-1.5 text-white" onClick={() => answerConsent(true)}>
            {t("consent.allow")}
          </button>
        </div>
      </div>
    </div>
  );
}
