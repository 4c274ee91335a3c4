// DictationView.tsx — the Dictation section: the text field that receives
// transcripts at the caret, the live transcript, the AI or summary panel, one
// status line, the waiting recordings and the row of controls.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ControlRow } from "../components/ControlRow";
import { ErrorMessage } from "../components/ErrorMessage";
import { IconButton } from "../components/IconButton";
import { CheckIcon, ClearIcon, CopyIcon, OpenFileIcon, SparklesIcon } from "../components/icons";
import { failureAs, type CommandError } from "../errors";
import { moveFocus, useFocusKeeper } from "../focus";
import { useApp } from "../shell/AppContext";
import { useKeysBeforeAPress } from "../shell/keysBeforeAPress";
import { dictationPlaceholder } from "../shortcut";
import { AiPanel } from "../summary/AiPanel";
import { SummaryPanel } from "../summary/SummaryPanel";
import { useSummary } from "../summary/SummaryProvider";
import { writeClipboard } from "./clipboard";
import { COPIED_MS, useCopyAfter } from "./CopyAfterProvider";
import { useDictation, type Notice } from "./DictationProvider";
import { LivePanel } from "./LivePanel";
import { RecordButton } from "./RecordButton";

const linkClass = "text-accent aria-disabled:opacity-50";

const NOTICES: Record<Notice["kind"], string> = {
  held: "dictation.held",
  nothingHeard: "dictation.nothingHeard",
  keptLater: "dictation.keptLater",
};

export function DictationView({ onShowHistory, takeFocus = false }: { onShowHistory: () => void; takeFocus?: boolean }) {
  const { t } = useTranslation();
  const { appInfo } = useApp();
  const dictation = useDictation();
  const copyAfter = useCopyAfter();
  const { summary } = useSummary();
  const { text, textNow, setText, rememberSelection, selection, phase, error, notice, dismiss, fieldClear, waiting, unsent } = dictation;
  const [aiOpen, setAiOpen] = useState(false);
  const [justCopied, setJustCopied] = useState(0);
  const [copyError, setCopyError] = useState<CommandError | null>(null);
  const field = useRef<HTMLTextAreaElement>(null);
  const aiButton = useRef<HTMLButtonElement>(null);
  const dismissLink = useRef<HTMLButtonElement>(null);
  const typed = useRef<string | null>(null);
  const keyOf = (id: number) => String(id);
  const rowRef = useFocusKeeper(waiting.map(keyOf), field);
  const typedLate = useCallback(
    (next: string, caret: number) => {
      rememberSelection({ start: caret, end: caret });
      setText(next);
    },
    [rememberSelection, setText],
  );
  useKeysBeforeAPress(field, { textNow, typed: typedLate });

  useEffect(() => {
    if (phase !== "idle") setCopyError(null);
  }, [phase]);

  useEffect(() => {
    if (justCopied === 0) return;
    const timer = setTimeout(() => setJustCopied(0), COPIED_MS);
    return () => clearTimeout(timer);
  }, [justCopied]);

  // Changes made by the controller put the caret where it remembers it;
  // typing leaves the field's own caret alone.
  useLayoutEffect(() => {
    const element = field.current;
    if (!element || typed.current === text) return;
    typed.current = null;
    const at = selection.current;
    const clamp = (n: number) => Math.min(Math.max(n, 0), text.length);
    const start = at ? clamp(at.start) : text.length;
    const end = at ? clamp(at.end ?? text.length) : text.length;
    element.setSelectionRange(start, Math.max(start, end));
  }, [text, selection]);

  // When the view is shown, or asked again while it is (the focused control
  // may have just gone), the field takes the focus if nothing holds it.
  useEffect(() => {
    if (takeFocus && (document.activeElement === null || document.activeElement === document.body)) moveFocus(field.current);
  }, [takeFocus]);

  const status = fieldClear.error ?? error ?? copyError ?? copyAfter.error;
  const noticeText = notice ? t(NOTICES[notice.kind]) : "";
  const message = status !== null || noticeText !== "";
  const showCheck = justCopied !== 0 || copyAfter.copied;

  const dismissAll = () => {
    const hadFocus = document.activeElement === dismissLink.current;
    setCopyError(null);
    copyAfter.dismissError();
    fieldClear.dismiss();
    dismiss();
    if (hadFocus) moveFocus(field.current);
  };

  const copy = () => {
    writeClipboard(text).then(
      () => {
        setCopyError(null);
        copyAfter.dismissError();
        setJustCopied((n) => n + 1);
      },
      (e: unknown) => setCopyError(failureAs("clipboard", e)),
    );
  };

  return (
    <div className="relative flex h-full flex-col gap-3 overflow-y-auto px-4 py-3">
      {dictation.dropActive && (
        <div className="pointer-events-none absolute inset-2 z-40 flex items-center justify-center rounded-xl border-2 border-dashed border-accent bg-surface/90 text-[15px] font-semibold text-accent">
          {t("dictation.dropHere")}
        </div>
      )}
      <textarea
        ref={field}
        aria-label={t("dictation.textLabel")}
        className="min-h-24 flex-1 resize-none rounded-xl border border-control p-4 text-[15px]"
        placeholder={dictationPlaceholder(t, appInfo)}
        value={text}
        onChange={(event) => {
          typed.current = event.target.value;
          setText(event.target.value);
          rememberSelection({ start: event.target.selectionStart, end: event.target.selectionEnd });
        }}
        onSelect={(event) =>
          rememberSelection({ start: event.currentTarget.selectionStart, end: event.currentTarget.selectionEnd })
        }
      />
      <LivePanel />
      {aiOpen ? (
        <AiPanel
          onClose={(hadFocus) => {
            setAiOpen(false);
            if (hadFocus) moveFocus(aiButton.current);
          }}
        />
      ) : (
        <SummaryPanel onClosed={() => moveFocus(field.current)} />
      )}
      <div className="sr-only" aria-live="polite">
        {summary ? t("ai.summaryReady") : ""}
      </div>
      <div aria-live="polite" className={message ? "flex items-start gap-2 text-xs" : "hidden"}>
        <span className={status ? "text-error" : "text-muted"} data-testid="status">
          {status ? <ErrorMessage error={status} /> : noticeText}
        </span>
        {message && (
          <button
            ref={dismissLink}
            type="button"
            className={linkClass}
            onMouseDown={(event) => event.preventDefault()}
            onClick={dismissAll}
          >
            {t("notices.dismiss")}
          </button>
        )}
      </div>
      {waiting.map((id, index) => (
        <fieldset key={id} ref={rowRef(keyOf(id))} className="flex items-center gap-3 text-xs">
          <legend className="sr-only">{t("dictation.waitingLabel", { number: index + 1 })}</legend>
          <span className="flex-1">{t("dictation.waitingRecording")}</span>
          <button
            type="button"
            className={linkClass}
            aria-disabled={phase !== "idle" || undefined}
            onClick={() => {
              if (phase === "idle") dictation.retryPending(id);
            }}
          >
            {t("dictation.retry")}
          </button>
          <button type="button" className={linkClass} onClick={() => dictation.discardPending(id)}>
            {t("dictation.discard")}
          </button>
        </fieldset>
      ))}
      {unsent.length > 0 && (
        <button type="button" className={`${linkClass} self-start text-xs`} onClick={onShowHistory}>
          {t("dictation.unsentWaiting", { count: unsent.length })}
        </button>
      )}
      <ControlRow
        start={
          <>
            <IconButton
              label={t("dictation.clear")}
              icon={<ClearIcon />}
              disabled={text === "" || fieldClear.clearing}
              onClick={() => {
                setCopyError(null);
                copyAfter.dismissError();
                fieldClear.run();
              }}
            />
            <IconButton
              label={t("dictation.openFile")}
              icon={<OpenFileIcon />}
              disabled={phase !== "idle"}
              onClick={() => dictation.pickFile(t("dictation.pickTitle"))}
            />
          </>
        }
        main={<RecordButton />}
        end={
          <>
            <IconButton
              label={t("ai.title")}
              icon={<SparklesIcon />}
              expanded={aiOpen}
              buttonRef={aiButton}
              onClick={() => setAiOpen((open) => !open)}
            />
            <IconButton
              label={showCheck ? t("dictation.copied") : t("dictation.copy")}
              icon={showCheck ? <CheckIcon /> : <CopyIcon />}
              disabled={text === ""}
              onClick={copy}
            />
          </>
        }
      />
      <div className="sr-only" aria-live="polite">
        {showCheck ? t("dictation.copied") : ""}
      </div>
    </div>
  );
}
