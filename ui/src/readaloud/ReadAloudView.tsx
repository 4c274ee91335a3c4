// ReadAloudView.tsx — the Read aloud section: the text to read, one status
// region (the reading's progress, a failure, the consent question) and the
// row of controls. The reading itself lives in SpeechProvider, so it goes on
// when the user leaves the section.
import { useEffect, useRef, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { ControlRow } from "../components/ControlRow";
import { ErrorMessage } from "../components/ErrorMessage";
import { IconButton } from "../components/IconButton";
import { OpenFileIcon, PauseIcon, PlayIcon, StopIcon, TakeOverIcon } from "../components/icons";
import { useDictation } from "../dictation/DictationProvider";
import { moveFocus } from "../focus";
import { keyringWaitLine, useApp } from "../shell/AppContext";
import { useKeysBeforeAPress } from "../shell/keysBeforeAPress";
import { useSpeech } from "./SpeechProvider";

function MainButton({ active, blank, buttonRef }: { active: boolean; blank: boolean; buttonRef: RefObject<HTMLButtonElement | null> }) {
  const { t } = useTranslation();
  const { read, stop } = useSpeech();
  const label = t(active ? "speech.stop" : "speech.read");
  const disabled = !active && blank;
  return (
    <button
      ref={buttonRef}
      type="button"
      aria-label={label}
      title={label}
      aria-disabled={disabled || undefined}
      onClick={() => {
        if (active) void stop();
        else if (!disabled) void read();
      }}
      className={[
        "inline-flex h-14 w-14 items-center justify-center rounded-full text-white",
        disabled ? "cursor-default bg-primary/50" : "bg-primary",
      ].join(" ")}
    >
      {active ? <StopIcon size={24} /> : <PlayIcon size={24} />}
    </button>
  );
}

export function ReadAloudView() {
  const { t } = useTranslation();
  const { settings, keyringWaits } = useApp();
  const dictation = useDictation();
  const speech = useSpeech();
  const { text, textNow, setText, phase, progress, error, dismiss, consentNeeded, answerConsent } = speech;
  const active = phase === "reading" || phase === "paused";
  const blank = text.trim() === "";
  const field = useRef<HTMLTextAreaElement>(null);
  const main = useRef<HTMLButtonElement>(null);
  const decline = useRef<HTMLButtonElement>(null);
  const dismissLink = useRef<HTMLButtonElement>(null);
  const askedBefore = useRef(consentNeeded);
  useKeysBeforeAPress(field, { textNow, typed: setText });

  // The question appears after a press of the main button, below which it
  // is out of reach of Tab; it takes the focus as the dictation dialog does.
  useEffect(() => {
    const asked = consentNeeded && !askedBefore.current;
    askedBefore.current = consentNeeded;
    if (asked && document.activeElement === main.current) moveFocus(decline.current);
  }, [consentNeeded]);

  // A part that waits on the keyring's unlock prompt says so, not "Reading…".
  const status =
    phase === "reading"
      ? keyringWaits
        ? t(keyringWaitLine(keyringWaits))
        : progress && progress.parts > 1
        ? t("speech.part", { part: progress.part, parts: progress.parts })
        : t("speech.reading")
      : phase === "paused"
        ? t("speech.paused")
        : "";
  const shown = status !== "" || error !== null || consentNeeded;

  const answer = (allow: boolean) => {
    moveFocus(main.current);
    void answerConsent(allow);
  };

  return (
    <div className="relative flex h-full flex-col gap-3 overflow-y-auto px-4 py-3">
      <textarea
        ref={field}
        aria-label={t("speech.textLabel")}
        className="min-h-24 flex-1 resize-none rounded-xl border border-control p-4 text-[15px]"
        placeholder={t("speech.placeholder")}
        value={text}
        readOnly={active}
        onChange={(event) => setText(event.target.value)}
      />
      <div aria-live="polite" className={shown ? "flex flex-col gap-2 text-xs" : "hidden"}>
        {status && (
          <p className="text-muted" data-testid="speech-status">
            {status}
          </p>
        )}
        {error && (
          <p className="flex items-start gap-2">
            <span className="text-error" data-testid="speech-error">
              <ErrorMessage error={error} />
            </span>
            <button
              ref={dismissLink}
              type="button"
              className="text-accent"
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => {
                const hadFocus = document.activeElement === dismissLink.current;
                dismiss();
                if (hadFocus) moveFocus(field.current);
              }}
            >
              {t("notices.dismiss")}
            </button>
          </p>
        )}
        {consentNeeded && (
          <div className="rounded-lg border border-control p-3 text-[13px]" data-testid="speech-consent">
            <h2 className="font-semibold">{t("speech.consentTitle")}</h2>
            <p className="mt-1 text-muted">
              {t("speech.consentBody", { provider: t(`ttsProviders.${settings.speech.provider}`) })}
            </p>
            <div className="mt-2 flex justify-end gap-2">
              <button ref={decline} type="button" className="rounded-lg border border-control px-3 py-1" onClick={() => answer(false)}>
                {t("consent.decline")}
              </button>
              <button type="button" className="rounded-lg bg-primary px-3 py-1 text-white" onClick={() => answer(true)}>
                {t("consent.allow")}
              </button>
            </div>
          </div>
        )}
      </div>
      <ControlRow
        start={
          <>
            <IconButton
              label={t("speech.fromDictation")}
              icon={<TakeOverIcon />}
              disabled={active || dictation.text.trim() === ""}
              onClick={() => setText(dictation.text)}
            />
            <IconButton
              label={t("speech.openFile")}
              icon={<OpenFileIcon />}
              disabled={active}
              onClick={() => void speech.openFile(t("speech.pickTitle"))}
            />
          </>
        }
        main={<MainButton active={active} blank={blank} buttonRef={main} />}
        end={
          <IconButton
            label={t(phase === "paused" ? "speech.resume" : "speech.pause")}
            icon={phase === "paused" ? <PlayIcon /> : <PauseIcon />}
            disabled={!active}
            onClick={() => void (phase === "paused" ? speech.resume() : speech.pause())}
          />
        }
      />
    </div>
  );
}
