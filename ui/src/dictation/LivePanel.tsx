// LivePanel.tsx — the running transcript while a recording runs; text of an
// earlier recording never shows.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api";
import { useDictation } from "./DictationProvider";

export function LivePanel() {
  const { t } = useTranslation();
  const { phase, startedAt } = useDictation();
  const [partial, setPartial] = useState<{ text: string; startedAt: number | null } | null>(null);

  useEffect(() => {
    let active = true;
    const unlisten = api.onLivePartial((text) => {
      if (active) setPartial({ text, startedAt });
    });
    return () => {
      active = false;
      void unlisten.then((stop) => stop());
    };
  }, [startedAt]);

  const text = phase === "recording" && partial && partial.startedAt === startedAt ? partial.text : "";
  if (text === "") return null;
  return (
    <section
      aria-label={t("dictation.liveLabel")}
      className="max-h-24 overflow-y-auto rounded-lg border border-dashed border-accent px-3 py-2 text-sm text-muted"
    >
      {text}
    </section>
  );
}
