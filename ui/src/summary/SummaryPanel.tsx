// SummaryPanel.tsx — the automatic summary under the text field.
import type { TFunction } from "i18next";
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import type { Summary } from "../api";
import { useDictation } from "../dictation/DictationProvider";
import { useSummary } from "./SummaryProvider";

// The summary as plain lines, ready to be inserted into the field.
export function summaryText(t: TFunction, summary: Summary): string {
  const lines = [summary.summary];
  if (summary.points.length) lines.push("", t("ai.summaryPoints"), ...summary.points.map((p) => `- ${p}`));
  if (summary.todos.length) lines.push("", t("ai.summaryTodos"), ...summary.todos.map((p) => `- ${p}`));
  return lines.join("\n");
}

// Equal entries may repeat: each is told apart by its text and occurrence.
function keyed(items: string[]): [string, string][] {
  const seen = new Map<string, number>();
  return items.map((item) => {
    const n = (seen.get(item) ?? 0) + 1;
    seen.set(item, n);
    return [`${n}:${item}`, item];
  });
}

function List({ title, items }: { title: string; items: string[] }) {
  if (!items.length) return null;
  return (
    <>
      <h3 className="mt-2 font-semibold">{title}</h3>
      <ul className="list-disc pl-5">
        {keyed(items).map(([key, item]) => (
          <li key={key}>{item}</li>
        ))}
      </ul>
    </>
  );
}

export function SummaryPanel({ onClosed }: { onClosed: () => void }) {
  const { t } = useTranslation();
  const { summary, close } = useSummary();
  const { insert } = useDictation();
  const panel = useRef<HTMLElement>(null);
  // It arrives under the field, often below what the view shows.
  useEffect(() => {
    if (summary) panel.current?.scrollIntoView?.({ block: "nearest" });
  }, [summary]);
  if (!summary) return null;
  return (
    <section ref={panel} aria-label={t("ai.summaryTitle")} className="max-h-[45vh] overflow-y-auto rounded-lg border border-control bg-surface p-3 text-[13px]">
      <div className="flex items-center justify-between gap-2">
        <h2 className="font-semibold text-accent">{t("ai.summaryTitle")}</h2>
        <div className="flex gap-3">
          <button type="button" className="text-accent" onClick={() => insert(summaryText(t, summary))}>
            {t("ai.insert")}
          </button>
          <button
            type="button"
            className="text-accent"
            onClick={() => {
              close();
              onClosed();
            }}
          >
            {t("ai.close")}
          </button>
        </div>
      </div>
      <p className="mt-1 whitespace-pre-line">{summary.summary}</p>
      <List title={t("ai.summaryPoints")} items={summary.points} />
      <List title={t("ai.summaryTodos")} items={summary.todos} />
    </section>
  );
}
