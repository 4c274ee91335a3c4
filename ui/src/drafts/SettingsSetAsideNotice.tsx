// SettingsSetAsideNotice.tsx — tells the user that the settings file could
// not be read at start and where it was set aside.
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { useApp } from "../shell/AppContext";
import { Notice } from "./Notice";

export function SettingsSetAsideNotice() {
  const { t } = useTranslation();
  const path = useApp().appInfo.settingsRecoveredFrom;
  const [dismissed, setDismissed] = useState(false);
  if (!path || dismissed) return null;
  return <Notice text={t("notices.settingsRecovered", { path })} onDismiss={() => setDismissed(true)} />;
}
