// placeholders.tsx — stand-ins with the properties of the providers, views
// and notices the shell mounts that are not built yet; each is replaced by
// the real one as it lands.
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

type Children = { children: ReactNode };

export function UpdatesProvider({ children }: Children) {
  return children;
}

export function SpeechProvider({ children }: Children) {
  return children;
}

export function SettingsSetAsideNotice() {
  return null;
}

export function DraftRestore() {
  return null;
}

export function RestartCoordinator() {
  return null;
}

export const SETTINGS_PANES = ["general", "dictation", "ai", "speech", "keys", "privacy"] as const;
export type SettingsPane = (typeof SETTINGS_PANES)[number];

function Named({ name }: { name: "dictation" | "speech" | "history" | "settings" }) {
  const { t } = useTranslation();
  return <h1 className="px-4 py-3 text-base font-semibold">{t(`nav.${name}`)}</h1>;
}

export function ReadAloudView() {
  return <Named name="speech" />;
}

export function HistoryView(_: { onRestore: () => void; takeFocus?: boolean }) {
  return <Named name="history" />;
}

export function SettingsView(_: { pane: SettingsPane; onPane: (pane: SettingsPane) => void }) {
  return <Named name="settings" />;
}
