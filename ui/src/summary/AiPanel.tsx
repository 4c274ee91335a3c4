// AiPanel.tsx — runs one of the fixed AI actions or the user's own
// instruction on the whole dictation text, and lets the user replace the
// text with the answer, insert it or copy it.
// Guarantees: a failure never changes the text; "Replace" is offered only
// while the text is still the one the AI got, so nothing typed meanwhile is
// lost; Escape closes the panel wherever the focus is.
import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, type AiAction } from "../api";
import { useBusyHold } from "../busy";
import { ErrorMessage } from "../components/ErrorMessage";
import { AI_ACTIONS } from "../constants";
import { writeClipboard } from "../dictation/clipboard";
import { useDictation } from "../dictation/DictationProvider";
import { failureAs, toCommandError, type CommandError } from "../errors";
import { moveFocus } from "../focus";
import { keyringWaitLine, useApp } from "../shell/AppContext";

type PanelState =
  | { state: "idle" }
  | { state: "running" }
  | { state: "done"; text: string; source: string; taken: boolean }
  | { state: "consent"; action: AiAction }
  | { state: "failed"; error: CommandError };

const link = "text-accent disabled:opacity-50";
const chip = "rounded-full border border-control px-3 py-1 text-[13px] aria-disabled:opacity-50";

// hadFocus: whether the focus was in the panel (or nowhere), so that it
// goes back to where the panel was opened from.
export function AiPanel({ onClose }: { onClose: (hadFocus: boolean) => void }) {
  const { t } = useTranslation();
  const { settings, setConsent, keyringWaits } = useApp();
  const { text, replaceText, insert } = useDictation();
  const [panel, setPanel] = useState<PanelState>({ state: "idle" });
  const [instruction, setInstruction] = useState("");
  const [copyError, setCopyError] = useState<CommandError | null>(null);
  const inFlight = useRef(false);
  const panelRef = useRef<HTMLElement>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const outcome = useRef<HTMLDivElement>(null);
  const textRef = useRef(text);
  textRef.current = text;
  const mounted = useRef(true);
  const instructionId = useId();
  const blank = text.trim() === "";
  const running = panel.state === "running";

  useEffect(() => {
    mounted.current = true;
    moveFocus(heading.current);
    return () => {
      mounted.current = false;
    };
  }, []);

  const close = useRef(() => {});
  close.current = () => {
    const focused = document.activeElement;
    onClose(!focused || focused === document.body || panelRef.current?.contains(focused) === true);
  };
  // On the window, after the document's listeners: a dialog that answers
  // Escape itself (the consent question) takes it first.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape" || event.defaultPrevented || event.isComposing) return;
      event.preventDefault();
      close.current();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useBusyHold(running || panel.state === "consent" || (panel.state === "done" && !panel.taken));

  // The outcome lands under the actions, often below what the panel and the
  // view show: scrolled into sight when it arrives (the focus stays put), and
  // so is the line that says the AI is working. Every run passes through
  // "running", so each run scrolls once for it and once for its outcome.
  useEffect(() => {
    if (panel.state !== "idle") outcome.current?.scrollIntoView?.({ block: "nearest" });
  }, [panel.state]);

  const run = async (action: AiAction) => {
    const source = textRef.current;
    if (inFlight.current || source.trim() === "") return;
    inFlight.current = true;
    setPanel({ state: "running" });
    setCopyError(null);
    try {
      const outcome = await api.aiRun(action, source);
      if (!mounted.current) return;
      setPanel(
        outcome.kind === "done" ? { state: "done", text: outcome.text, source, taken: false } : { state: "consent", action },
      );
    } catch (e) {
      if (mounted.current) setPanel({ state: "failed", error: toCommandError(e) });
    } finally {
      inFlight.current = false;
    }
  };

  const answer = async (allow: boolean, action: AiAction) => {
    moveFocus(heading.current);
    try {
      await setConsent(allow);
    } catch (e) {
      if (mounted.current) setPanel({ state: "failed", error: toCommandError(e) });
      return;
    }
    if (!mounted.current) return;
    if (allow && textRef.current.trim() !== "") await run(action);
    else setPanel({ state: "idle" });
  };

  const take = (source?: string) =>
    setPanel((p) => (p.state === "done" ? { ...p, source: source ?? p.source, taken: true } : p));

  const changed = panel.state === "done" && panel.source !== text;
  const provider = t(`llmProviders.${settings.ai.provider}`);

  // Where the view has little room (a small window, a notice above it) the
  // panel gives way to the field only down to its title and first actions;
  // the view scrolls instead.
  return (
    <section
      ref={panelRef}
      aria-label={t("ai.title")}
      className="flex max-h-[55vh] min-h-[min(10rem,55vh)] flex-col gap-2 overflow-y-auto rounded-lg border border-control bg-surface p-3"
    >
      <div className="flex items-center justify-between">
        <h2 ref={heading} tabIndex={-1} className="text-[13px] font-semibold text-accent">
          {t("ai.title")}
        </h2>
        <button type="button" className={link} onClick={() => close.current()}>
          {t("ai.close")}
        </button>
      </div>
      {blank && <p className="text-xs text-muted">{t("ai.needsText")}</p>}
      <div className="flex flex-wrap gap-1.5">
        {AI_ACTIONS.map((kind) => (
          <button
            key={kind}
            type="button"
            className={chip}
            aria-disabled={running || blank || undefined}
            onClick={() => {
              if (!running && !blank) void run({ kind });
            }}
          >
            {t(`ai.actions.${kind}`)}
          </button>
        ))}
      </div>
      <form
        className="flex flex-wrap gap-2"
        onSubmit={(event) => {
          event.preventDefault();
          const trimmed = instruction.trim();
          if (trimmed !== "" && !running && !blank) void run({ kind: "custom", instruction: trimmed });
        }}
      >
        <label htmlFor={instructionId} className="sr-only">
          {t("ai.instruction")}
        </label>
        <input
          id={instructionId}
          className="min-w-0 flex-[1_1_14rem] rounded-lg border border-control px-2 py-1 text-[13px]"
          placeholder={t("ai.instructionPlaceholder")}
          value={instruction}
          onChange={(event) => setInstruction(event.target.value)}
        />
        <button type="submit" className={chip} disabled={running || blank || instruction.trim() === ""}>
          {t("ai.run")}
        </button>
      </form>
      <div ref={outcome} aria-live="polite" className="text-[13px]">
        {running && <p>{t(keyringWaits ? keyringWaitLine(keyringWaits) : "ai.running")}</p>}
        {panel.state === "failed" && (
          <p className="text-error">
            <ErrorMessage error={panel.error} />
          </p>
        )}
        {panel.state === "consent" && (
          <div className="rounded-lg border border-control p-3">
            <h3 className="font-semibold">{t("ai.consentTitle")}</h3>
            <p className="mt-1 text-muted">{t("ai.consentBody", { provider })}</p>
            <div className="mt-2 flex justify-end gap-2">
              <button type="button" className="rounded-lg border border-control px-3 py-1" onClick={() => void answer(false, panel.action)}>
                {t("consent.decline")}
              </button>
              <button type="button" className="rounded-lg bg-primary px-3 py-1 text-white" onClick={() => void answer(true, panel.action)}>
                {t("consent.allow")}
              </button>
            </div>
          </div>
        )}
        {panel.state === "done" && (
          <div className="flex flex-col gap-2">
            <p className="whitespace-pre-wrap rounded-lg bg-sunken p-2" data-testid="ai-answer">
              {panel.text}
            </p>
            {changed && <p className="text-muted">{t("ai.textChanged")}</p>}
            <div className="flex gap-3">
              {!changed && (
                <button
                  type="button"
                  className={link}
                  onClick={() => {
                    replaceText(panel.text);
                    take(panel.text);
                  }}
                >
                  {t("ai.replace")}
                </button>
              )}
              <button
                type="button"
                className={link}
                onClick={() => {
                  insert(panel.text);
                  take();
                }}
              >
                {t("ai.insert")}
              </button>
              <button
                type="button"
                className={link}
                onClick={() => {
                  const answerText = panel.text;
                  writeClipboard(answerText).then(
                    () => {
                      if (!mounted.current) return;
                      setCopyError(null);
                      take();
                    },
                    (e: unknown) => {
                      if (mounted.current) setCopyError(failureAs("clipboard", e));
                    },
                  );
                }}
              >
                {t("dictation.copy")}
              </button>
            </div>
            {copyError && (
              <p className="text-error">
                <ErrorMessage error={copyError} />
              </p>
            )}
          </div>
        )}
      </div>
    </section>
  );
}
