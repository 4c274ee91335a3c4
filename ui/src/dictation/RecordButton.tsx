// RecordButton.tsx — the round record button with its level ring, the
// microphone choice under it and, while busy or recording, a caption there.
import { useLayoutEffect, useRef } from "react";
import { useTranslation } from "react-i18next";
import { MicrophoneIcon, StopIcon } from "../components/icons";
import { moveFocus } from "../focus";
import { keyringWaitLine, useApp } from "../shell/AppContext";
import { withDictationShortcut } from "../shortcut";
import { useDictation, type Phase } from "./DictationProvider";
import { formatElapsed, useElapsed } from "./elapsed";
import { MicrophonePicker } from "./MicrophonePicker";

const LABELS: Record<Phase, string> = {
  idle: "dictation.record",
  recording: "dictation.stop",
  starting: "dictation.starting",
  opening: "dictation.opening",
  stopping: "dictation.sending",
  sending: "dictation.sending",
};

// The pill's box: at most the pill's own limit, and never closer than 16 px
// to the window's edges (the row is centred in the window).
const PICKER_BOX = { left: "calc(50% - min(7.5rem, 50vw - 1rem))", width: "min(15rem, 100vw - 2rem)" };

// The level ring's width in px for a level of 0..1.
export const ringWidth = (level: number) => Math.round(3 + Math.min(Math.max(level, 0), 1) * 12);

export function RecordButton() {
  const { t } = useTranslation();
  const { appInfo } = useApp();
  const { phase, level, startedAt, toggle, consentNeeded, keyringWaits } = useDictation();
  const elapsed = useElapsed(startedAt);
  const button = useRef<HTMLButtonElement>(null);
  const picker = useRef<HTMLDivElement>(null);
  const pickerHadFocus = useRef(false);
  const recording = phase === "recording";
  const busy = phase !== "idle" && !recording;
  // A send that waits on the keyring's unlock prompt says so, not "Transcribing…".
  const label = t(keyringWaits && (phase === "sending" || phase === "stopping") ? keyringWaitLine(keyringWaits) : LABELS[phase]);
  const tooltip = withDictationShortcut(t, appInfo, label);
  const disabled = busy || consentNeeded;

  // The picker hides while it may hold the focus: the focus goes on to the
  // button once the recording runs, or back when the phase returns to idle.
  // Before paint, while the hidden picker still holds it.
  useLayoutEffect(() => {
    const active = document.activeElement;
    if (phase !== "idle" && picker.current?.contains(active)) pickerHadFocus.current = true;
    if (!pickerHadFocus.current) return;
    const free = active === null || active === document.body || picker.current?.contains(active);
    if (!free) {
      pickerHadFocus.current = false;
      return;
    }
    if (recording) {
      pickerHadFocus.current = false;
      moveFocus(button.current);
    } else if (phase === "idle") {
      pickerHadFocus.current = false;
      moveFocus(picker.current?.querySelector("select"));
    }
  }, [phase, recording]);

  return (
    <div className="flex flex-col items-center gap-1">
      <button
        ref={button}
        type="button"
        aria-label={label}
        title={tooltip}
        aria-disabled={disabled || undefined}
        onClick={() => {
          if (!disabled) toggle();
        }}
        className={[
          "relative inline-flex h-14 w-14 items-center justify-center rounded-full text-white",
          recording ? "bg-recording" : "bg-primary",
          disabled ? "cursor-default" : "",
        ].join(" ")}
        style={
          recording
            ? { boxShadow: `0 0 0 ${ringWidth(level)}px color-mix(in srgb, var(--color-recording) 22%, transparent)` }
            : undefined
        }
        data-ring={recording ? ringWidth(level) : undefined}
      >
        {recording ? <StopIcon size={24} /> : <MicrophoneIcon size={24} />}
        {busy && (
          <span aria-hidden="true" className="absolute inset-1 animate-spin rounded-full border-2 border-white/40 border-t-white" />
        )}
      </button>
      {recording && (
        <meter className="sr-only" aria-label={t("dictation.level")} min={0} max={1} value={level} />
      )}
      {/* The pill hangs centred under the button in a box of its own width,
          wider than the column: a long device name never widens the row. */}
      <div className="relative h-6 w-full">
        <div className="absolute inset-y-0 flex justify-center" style={PICKER_BOX}>
          <div ref={picker} className={`min-w-0 ${phase === "idle" ? "" : "invisible"}`}>
            <MicrophonePicker idle={phase === "idle"} />
          </div>
          {phase !== "idle" && (
            <span aria-hidden="true" className="absolute inset-0 flex items-center justify-center text-[11px] tabular-nums text-muted">
              {recording ? formatElapsed(elapsed) : label}
            </span>
          )}
        </div>
      </div>
    </div>
  );
}
