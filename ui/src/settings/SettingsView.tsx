// SettingsView.tsx — the Settings section: the pane row and the cards of the
// chosen pane. Every card saves at once through the settings store.
import { useEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import {
  KeyIcon,
  MicrophoneIcon,
  ShieldIcon,
  SlidersIcon,
  SparklesIcon,
  SpeakerIcon,
  type IconComponent,
} from "../components/icons";
import { ErrorMessage } from "../components/ErrorMessage";
import { moveFocus } from "../focus";
import { useApp } from "../shell/AppContext";
import { GeneralPane, HistoryPane, PrivacyPane, ShortcutPane, UpdatesPane } from "./GeneralPanes";
import { AiPane, DictationPane, KeysPane, SpeechPane, VocabularyPane } from "./ServicePanes";

export const SETTINGS_PANES = ["general", "dictation", "ai", "speech", "keys", "privacy"] as const;
export type SettingsPane = (typeof SETTINGS_PANES)[number];

const PANE_ICONS: Record<SettingsPane, IconComponent> = {
  general: SlidersIcon,
  dictation: MicrophoneIcon,
  ai: SparklesIcon,
  speech: SpeakerIcon,
  keys: KeyIcon,
  privacy: ShieldIcon,
};

export function PaneNav({ current, onSelect }: { current: SettingsPane; onSelect: (pane: SettingsPane) => void }) {
  const { t } = useTranslation();
  return (
    <nav aria-label={t("settings.panesLabel")} className="flex gap-1 border-b border-line px-3 py-2">
      {SETTINGS_PANES.map((pane) => {
        const Icon = PANE_ICONS[pane];
        const name = t(`settings.panes.${pane}`);
        return (
          <button
            key={pane}
            type="button"
            aria-label={name}
            title={name}
            aria-current={pane === current ? "page" : undefined}
            onClick={() => onSelect(pane)}
            className={[
              "flex flex-1 basis-0 flex-col items-center gap-1 rounded-lg px-1 py-1.5 text-xs hover:bg-sunken",
              pane === current ? "text-accent" : "text-muted",
            ].join(" ")}
          >
            <Icon size={18} />
            <span aria-hidden="true" className="hidden truncate min-[420px]:block">
              {name}
            </span>
          </button>
        );
      })}
    </nav>
  );
}

function PaneCards({ pane }: { pane: SettingsPane }) {
  const { appInfo } = useApp();
  switch (pane) {
    case "general":
      return (
        <>
          <GeneralPane />
          <ShortcutPane />
          <UpdatesPane version={appInfo.version} />
        </>
      );
    case "dictation":
      return (
        <>
          <DictationPane />
          <VocabularyPane />
        </>
      );
    case "ai":
      return <AiPane />;
    case "speech":
      return <SpeechPane />;
    case "keys":
      return <KeysPane />;
    case "privacy":
      return (
        <>
          <PrivacyPane />
          <HistoryPane />
        </>
      );
  }
}

interface Props {
  pane: SettingsPane;
  onPane: (pane: SettingsPane) => void;
  // Shown by the keyboard while the focus would be lost: the pane's button takes it.
  takeFocus?: boolean;
}

export function SettingsView({ pane, onPane, takeFocus = false }: Props) {
  const { settingsError } = useApp();
  const view = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!takeFocus) return;
    if (document.activeElement !== null && document.activeElement !== document.body) return;
    moveFocus(view.current?.querySelector<HTMLElement>("nav button[aria-current='page']"));
  }, [takeFocus]);

  return (
    <div ref={view} className="flex h-full flex-col">
      <PaneNav current={pane} onSelect={onPane} />
      {/* Keyed by the pane: another pane's cards start afresh, scrolled to the top. */}
      <div key={pane} className="flex min-h-0 flex-1 flex-col gap-5 overflow-y-auto p-4">
        {settingsError ? (
          <p role="alert" className="text-sm text-error">
            <ErrorMessage error={settingsError} />
          </p>
        ) : null}
        <PaneCards pane={pane} />
      </div>
    </div>
  );
}
