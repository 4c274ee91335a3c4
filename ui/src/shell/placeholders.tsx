// placeholders.tsx — stand-ins with the properties of the providers, views
// and notices the shell mounts that are not built yet; each is replaced by
// the real one as it lands.
import { useTranslation } from "react-i18next";

export function SettingsSetAsideNotice() {
  return null;
}

export function DraftRestore() {
  return null;
}

export function RestartCoordinator() {
  return null;
}

function Named({ name }: { name: "speech" | "history" }) {
  const { t } = useTranslation();
  return <h1 className="px-4 py-3 text-base font-semibold">{t(`nav.${name}`)}</h1>;
}

export function HistoryView(_: { onRestore: () => void; takeFocus?: boolean }) {
  return <Named name="history" />;
}
