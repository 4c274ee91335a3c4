// GeneralPanes.tsx — the cards of the panes "general" and "privacy": language,
// appearance and start at login, the dictation shortcut and its capture, the
// update status, the consent and the history. Each change is saved at once
// through the settings store; a card keeps only its transient state.
import { useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { api } from "../api";
import { ErrorDetail, ErrorMessage } from "../components/ErrorMessage";
import { SectionCard } from "../components/SectionCard";
import { HISTORY_LIMITS } from "../constants";
import { errorDetail, errorText, isKnownCode, toCommandError, type CommandError } from "../errors";
import { moveFocus } from "../focus";
import { isUiLanguage, UI_LANGUAGE_NAMES, UI_LANGUAGES } from "../i18n";
import { useApp } from "../shell/AppContext";
import { shortcutHint, shortcutPossible } from "../shortcut";
import { useUpdates, type UpdateStatus } from "../updates/UpdatesProvider";
import { acceleratorFromEvent } from "./accelerator";
import { SegmentedChoice, SettingRow, Toggle } from "./controls";
import { useStartAtLogin } from "./useStartAtLogin";

const buttonClass =
  "rounded-lg border border-control px-3 py-1 text-sm hover:bg-sunken aria-disabled:cursor-default aria-disabled:opacity-50 aria-disabled:hover:bg-transparent";
const selectClass = "rounded-lg border border-control bg-surface px-2 py-1 text-sm";

function Alert({ children }: { children: ReactNode }) {
  return (
    <p role="alert" className="px-4 py-3 text-sm text-error">
      {children}
    </p>
  );
}

export function GeneralPane() {
  const { t } = useTranslation();
  const { settings, updateSettings, appInfo } = useApp();
  const startAtLogin = useStartAtLogin();
  const [error, setError] = useState<CommandError | null>(null);
  const languageId = useId();
  const autostartId = useId();

  const openLoginItems = () => {
    setError(null);
    api.openLoginItems().catch((e: unknown) => setError(toCommandError(e)));
  };

  return (
    <SectionCard title={t("settings.general")}>
      <SettingRow
        label={t("settings.language")}
        htmlFor={languageId}
        control={
          <select
            id={languageId}
            className={selectClass}
            value={settings.uiLanguage ?? "system"}
            onChange={(event) => {
              const value = event.target.value;
              if (value === "system") void updateSettings({ uiLanguage: null });
              else if (isUiLanguage(value)) void updateSettings({ uiLanguage: value });
            }}
          >
            <option value="system">{t("settings.languageSystem")}</option>
            {UI_LANGUAGES.map((language) => (
              <option key={language} value={language}>
                {UI_LANGUAGE_NAMES[language]}
              </option>
            ))}
          </select>
        }
      />
      <SettingRow
        label={t("settings.theme")}
        control={
          <SegmentedChoice
            label={t("settings.theme")}
            value={settings.theme}
            options={[
              { value: "system", label: t("settings.themeSystem") },
              { value: "light", label: t("settings.themeLight") },
              { value: "dark", label: t("settings.themeDark") },
            ]}
            onChange={(theme) => void updateSettings({ theme })}
          />
        }
      />
      <SettingRow
        label={t("settings.autostart")}
        hint={t(appInfo.trayHost ? "settings.autostartHint" : "settings.autostartHintNoTray")}
        htmlFor={autostartId}
        control={
          <Toggle
            id={autostartId}
            label={t("settings.autostart")}
            checked={startAtLogin.enabled === true}
            disabled={startAtLogin.enabled === null}
            onChange={(on) => void startAtLogin.setEnabled(on)}
          />
        }
      />
      {appInfo.loginItems ? (
        <SettingRow
          label={t("settings.loginItems")}
          hint={t("settings.loginItemsHint")}
          control={
            <button type="button" className={buttonClass} onClick={openLoginItems}>
              {t("settings.loginItemsOpen")}
            </button>
          }
        />
      ) : null}
      {error ? (
        <Alert>
          <ErrorMessage error={error} />
        </Alert>
      ) : null}
      {startAtLogin.error !== null ? (
        <Alert>
          <ErrorMessage error={startAtLogin.error} />
        </Alert>
      ) : null}
    </SectionCard>
  );
}

const heldOnly = (event: KeyboardEvent, ...allowed: ("shiftKey" | "ctrlKey" | "altKey" | "metaKey")[]) =>
  (["shiftKey", "ctrlKey", "altKey", "metaKey"] as const).every((m) => !event[m] || allowed.includes(m));

export function ShortcutPane() {
  const { t } = useTranslation();
  const { settings, appInfo, setShortcut } = useApp();
  const [capturing, setCapturing] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [announcement, setAnnouncement] = useState("");
  const captureButton = useRef<HTMLButtonElement>(null);
  const captureId = useId();
  const shortcut = appInfo.shortcutLabel;
  const hint = shortcutHint(t, appInfo);
  const possible = shortcutPossible(appInfo);

  const save = async (accelerator: string | null) => {
    setCapturing(false);
    setBusy(true);
    setError(null);
    setAnnouncement("");
    try {
      await setShortcut(accelerator);
      setAnnouncement(t("settings.shortcutSaved"));
      // The Reset button goes away with a stored shortcut.
      if (accelerator === null) moveFocus(captureButton.current);
    } catch (e) {
      setError(toCommandError(e));
    } finally {
      setBusy(false);
    }
  };

  const onClick = () => {
    if (busy) return;
    setError(null);
    setAnnouncement("");
    if (!capturing) moveFocus(captureButton.current);
    setCapturing(!capturing);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLButtonElement>) => {
    if (!capturing || busy) return;
    // Tab ends the capture and moves on as usual.
    if (event.key === "Tab" && heldOnly(event, "shiftKey")) {
      setCapturing(false);
      return;
    }
    event.preventDefault();
    if (event.key === "Escape" && heldOnly(event)) {
      setCapturing(false);
      return;
    }
    const accelerator = acceleratorFromEvent(event);
    if (accelerator !== null) void save(accelerator);
  };

  return (
    <SectionCard title={t("settings.shortcut")}>
      <SettingRow
        label={t("settings.shortcutLabel")}
        hint={hint.text}
        hintIsError={hint.isError}
        htmlFor={possible ? captureId : undefined}
        control={
          // Where no shortcut can be registered, changing it cannot work either.
          possible ? (
            <>
              <button
                id={captureId}
                ref={captureButton}
                type="button"
                aria-label={capturing ? t("settings.shortcutPress") : t("settings.shortcutChange", { shortcut })}
                aria-disabled={busy || undefined}
                // A press alone does not take the focus: the click decides.
                onMouseDown={(event) => event.preventDefault()}
                onClick={onClick}
                onBlur={() => setCapturing(false)}
                onKeyDown={onKeyDown}
                className={[
                  "rounded-lg border px-2 py-1 text-sm aria-disabled:opacity-50",
                  capturing ? "border-accent text-accent" : "border-control hover:bg-sunken",
                ].join(" ")}
              >
                {capturing ? (
                  t("settings.shortcutPressShort")
                ) : (
                  <kbd className="rounded border border-control bg-sunken px-1.5 py-0.5 font-mono text-xs">
                    {shortcut}
                  </kbd>
                )}
              </button>
              {settings.dictation.shortcut !== null ? (
                <button
                  type="button"
                  className={buttonClass}
                  aria-disabled={busy || undefined}
                  onClick={() => {
                    if (!busy) void save(null);
                  }}
                >
                  {t("settings.shortcutReset")}
                </button>
              ) : null}
            </>
          ) : null
        }
      />
      <p className="sr-only" aria-live="polite">
        {capturing ? t("settings.shortcutPress") : announcement}
      </p>
      {error ? (
        <Alert>
          <ErrorMessage error={error} />
        </Alert>
      ) : null}
    </SectionCard>
  );
}

const FAILED_KINDS: readonly UpdateStatus["kind"][] = ["failed", "installFailed", "restartHeld"];
const WORKING_KINDS: readonly UpdateStatus["kind"][] = ["checking", "downloading", "installing"];

function useStatusText(): (status: UpdateStatus) => string {
  const { t } = useTranslation();
  return (status) => {
    switch (status.kind) {
      case "idle":
        return "";
      case "checking":
        return t("settings.checking");
      case "upToDate":
        return t("settings.upToDate");
      case "downloading":
        return t("settings.updateDownloading", { version: status.version });
      case "ready":
        return t("settings.updateReady", { version: status.version });
      case "installing":
        return t("settings.installing");
      case "installed":
        return t("settings.updateInstalled", { version: status.version });
      case "restartHeld":
        return t("settings.restartHeld", { version: status.version });
      case "failed":
        // The updater says what failed: a connection, a release not published, …
        return isKnownCode(status.error.code) ? errorText(t, status.error) : t("settings.updateFailed");
      case "installFailed":
        return t("settings.installFailed");
    }
  };
}

export function UpdatesPane({ version }: { version: string }) {
  const { t } = useTranslation();
  const { status, checkNow } = useUpdates();
  const statusText = useStatusText();
  const working = WORKING_KINDS.includes(status.kind);
  const detail = "error" in status ? errorDetail(status.error) : undefined;
  return (
    <SectionCard title={t("settings.updates")}>
      <div className="flex flex-wrap items-center justify-between gap-x-4 gap-y-2 px-4 py-3">
        <div className="min-w-0 flex-[1_1_12rem] text-sm">
          <p className="text-muted">{t("settings.version", { version })}</p>
          <p aria-live="polite" className={FAILED_KINDS.includes(status.kind) ? "text-error" : ""}>
            {statusText(status)}
          </p>
          {detail !== undefined ? <ErrorDetail text={detail} /> : null}
        </div>
        <button
          type="button"
          className={buttonClass}
          aria-disabled={working || undefined}
          onClick={() => {
            if (!working) checkNow();
          }}
        >
          {t("settings.checkUpdates")}
        </button>
      </div>
    </SectionCard>
  );
}

export function PrivacyPane() {
  const { t } = useTranslation();
  const { settings, setConsent } = useApp();
  const [error, setError] = useState<CommandError | null>(null);
  const consent = settings.dataProcessingConsent;
  const hint =
    consent === true
      ? t("settings.consentGranted")
      : consent === false
        ? t("settings.consentDeclined")
        : t("settings.consentUnasked");

  const askAgain = () => {
    setError(null);
    setConsent(null).catch((e: unknown) => setError(toCommandError(e)));
  };

  return (
    <SectionCard title={t("settings.privacy")}>
      <SettingRow
        label={t("settings.consent")}
        hint={hint}
        control={
          consent !== null ? (
            <button type="button" className={buttonClass} onClick={askAgain}>
              {t("settings.consentReset")}
            </button>
          ) : null
        }
      />
      {error ? (
        <Alert>
          <ErrorMessage error={error} />
        </Alert>
      ) : null}
    </SectionCard>
  );
}

export function HistoryPane() {
  const { t } = useTranslation();
  const { settings, updateSettings } = useApp();
  const enabledId = useId();
  const limitId = useId();
  return (
    <SectionCard title={t("settings.history")}>
      <SettingRow
        label={t("settings.historyEnabled")}
        hint={t("settings.historyEnabledHint")}
        htmlFor={enabledId}
        control={
          <Toggle
            id={enabledId}
            label={t("settings.historyEnabled")}
            checked={settings.historyEnabled}
            onChange={(historyEnabled) => void updateSettings({ historyEnabled })}
          />
        }
      />
      <SettingRow
        label={t("settings.historyLimit")}
        htmlFor={limitId}
        control={
          <select
            id={limitId}
            className={selectClass}
            value={settings.historyLimit}
            onChange={(event) => {
              const limit = HISTORY_LIMITS.find((l) => String(l) === event.target.value);
              if (limit !== undefined) void updateSettings({ historyLimit: limit });
            }}
          >
            {HISTORY_LIMITS.map((limit) => (
              <option key={limit} value={limit}>
                {limit === 0 ? t("settings.historyUnlimited") : t("settings.historyEntries", { count: limit })}
              </option>
            ))}
          </select>
        }
      />
    </SectionCard>
  );
}
