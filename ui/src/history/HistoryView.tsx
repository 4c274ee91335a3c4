// HistoryView.tsx — the History section: the kept recordings on top, then the
// texts cleared from the dictation field, newest first, each to use again or
// delete, and a two-step "Clear history".
// Guarantees: an answer that comes after the view was left, or after a newer
// load began, is dropped; a failed operation's error wins over the reload
// that follows it; a history that cannot be opened can still be cleared.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from "react";
import { useTranslation } from "react-i18next";
import { api, type HistoryEntry } from "../api";
import { ErrorMessage } from "../components/ErrorMessage";
import { SectionCard } from "../components/SectionCard";
import { useDateTime } from "../components/useDateTime";
import { useDictation } from "../dictation/DictationProvider";
import { toCommandError, type CommandError } from "../errors";
import { moveFocus, useFocusKeeper } from "../focus";
import { useApp } from "../shell/AppContext";
import { SmallButton } from "./SmallButton";
import { UnsentList } from "./UnsentList";

const CLEAR_ROW = "clear";

// The clear row stays for a history that cannot be opened: clearing it
// starts a new one. Its texts never advise that while the key may only be
// out of sight; the row is there for a user who knows it is lost.
const clearable = (error: CommandError | null) =>
  error?.code === "locked" || error?.code === "storage" || error?.code === "dataKeyHidden";

interface Props {
  // Called once an entry's text is in the dictation field.
  onRestore: () => void;
  takeFocus?: boolean;
}

export function HistoryView({ onRestore, takeFocus = false }: Props) {
  const { t } = useTranslation();
  const { settings } = useApp();
  const { unsent, replaceText } = useDictation();
  const dateTime = useDateTime();
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const [error, setError] = useState<CommandError | null>(null);
  const [confirmClear, setConfirmClear] = useState(false);
  // The clear-row button that takes the focus once it is drawn.
  const focusNext = useRef<"cancel" | "clear" | null>(null);
  const historyHeading = useRef<HTMLHeadingElement>(null);
  const unsentHeading = useRef<HTMLHeadingElement>(null);
  const clearButton = useRef<HTMLButtonElement>(null);
  const cancelButton = useRef<HTMLButtonElement>(null);
  const loads = useRef(0);
  const mounted = useRef(true);

  // The list again; `failure` is the error of the operation before it, if any.
  const load = useCallback(async (failure: CommandError | null) => {
    if (!mounted.current) return;
    const mine = ++loads.current;
    let list: HistoryEntry[] = [];
    let problem = failure;
    try {
      list = await api.historyList();
    } catch (e) {
      problem ??= toCommandError(e);
    }
    if (!mounted.current || mine !== loads.current) return;
    setEntries(list);
    setError(problem);
  }, []);

  const run = useCallback(
    (operation: () => Promise<unknown>) => {
      operation().then(
        () => load(null),
        (e: unknown) => load(toCommandError(e)),
      );
    },
    [load],
  );

  useEffect(() => {
    mounted.current = true;
    void load(null);
    return () => {
      mounted.current = false;
    };
  }, [load]);

  const showClear = (entries !== null && entries.length > 0) || clearable(error);
  const keys = [...(entries ?? []).map((e) => String(e.id)), ...(showClear ? [CLEAR_ROW] : [])];
  const groupRef = useFocusKeeper(keys, historyHeading);

  useLayoutEffect(() => {
    const target = focusNext.current === "cancel" ? cancelButton.current : focusNext.current === "clear" ? clearButton.current : null;
    if (!target) return;
    focusNext.current = null;
    moveFocus(target);
  });

  useEffect(() => {
    if (!takeFocus) return;
    if (document.activeElement !== null && document.activeElement !== document.body) return;
    moveFocus(unsent.length > 0 ? unsentHeading.current : historyHeading.current);
    // Only when the view is shown: a later change of the list must not move the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- runs once, when the view is shown
  }, []);

  // Moves the focus along only when the pressed button had it.
  const switchClear = (event: MouseEvent<HTMLButtonElement>, armed: boolean) => {
    if (document.activeElement === event.currentTarget) focusNext.current = armed ? "cancel" : "clear";
    setConfirmClear(armed);
  };

  return (
    <div className="flex h-full flex-col gap-3 overflow-y-auto p-3">
      <UnsentList fallback={historyHeading} headingRef={unsentHeading} />
      <SectionCard title={t("history.title")} headingRef={historyHeading}>
        {!settings.historyEnabled && <p className="px-4 py-2 text-xs text-muted">{t("history.off")}</p>}
        {error && (
          <p role="alert" className="px-4 py-2 text-sm text-error">
            <ErrorMessage error={error} />
          </p>
        )}
        {entries !== null && entries.length === 0 && !error && (
          <p className="px-4 py-3 text-sm text-muted">{t("history.empty")}</p>
        )}
        {(entries ?? []).map((entry) => (
          <div key={entry.id} ref={groupRef(String(entry.id))} className="flex flex-col gap-1 px-4 py-2">
            <p className="line-clamp-3 text-sm break-words whitespace-pre-wrap">{entry.text}</p>
            <div className="flex items-center gap-2">
              <span className="flex-1 text-xs text-muted">{dateTime(entry.createdAt)}</span>
              <SmallButton
                label={t("history.restore")}
                onClick={() => {
                  replaceText(entry.text);
                  onRestore();
                }}
              />
              <SmallButton label={t("history.delete")} onClick={() => run(() => api.historyDelete(entry.id))} />
            </div>
          </div>
        ))}
        {showClear && (
          <div ref={groupRef(CLEAR_ROW)} className="flex justify-end gap-2 px-4 py-2">
            {confirmClear ? (
              <>
                <SmallButton buttonRef={cancelButton} label={t("history.cancel")} onClick={(e) => switchClear(e, false)} />
                <SmallButton
                  label={t("history.clearConfirm")}
                  confirming
                  onClick={(e) => {
                    switchClear(e, false);
                    run(() => api.historyClear());
                  }}
                />
              </>
            ) : (
              <SmallButton buttonRef={clearButton} label={t("history.clear")} onClick={(e) => switchClear(e, true)} />
            )}
          </div>
        )}
      </SectionCard>
    </div>
  );
}
