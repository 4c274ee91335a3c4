// MicrophonePicker.tsx — the pill under the record button: which microphone
// records, with a native list laid invisibly over it to choose another.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { api, type InputDevice } from "../api";
import { ChevronDownIcon, MicrophoneIcon } from "../components/icons";
import { toCommandError } from "../errors";
import { useApp } from "../shell/AppContext";

// The device list; only the answer of the latest request counts, and a
// failure leaves no list, except that a sound server that does not answer
// leaves the list it gave before (its devices are still its own).
function useInputDevices(idle: boolean) {
  const [devices, setDevices] = useState<InputDevice[] | null>(null);
  const sequence = useRef(0);
  const reload = useCallback(() => {
    const mine = ++sequence.current;
    api.audioDevices().then(
      (list) => {
        if (mine === sequence.current) setDevices(list);
      },
      (e: unknown) => {
        if (mine !== sequence.current || toCommandError(e).code === "soundServerNoAnswer") return;
        setDevices(null);
      },
    );
  }, []);
  useEffect(() => {
    if (idle) reload();
  }, [idle, reload]);
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === "visible") reload();
    };
    window.addEventListener("focus", reload);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", reload);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [reload]);
  return { devices, reload };
}

export function MicrophonePicker({ idle }: { idle: boolean }) {
  const { t } = useTranslation();
  const { settings, updateSettings } = useApp();
  const { devices, reload } = useInputDevices(idle);
  const { inputDevice, inputDeviceName } = settings.dictation;
  const lastWritten = useRef<string | null>(null);

  const chosen = devices?.find((d) => d.id === inputDevice);
  const fallback = devices?.find((d) => d.isDefault);
  const shown = chosen ?? fallback;
  const pill = shown
    ? shown.name
    : devices
      ? devices.length === 0
        ? t("dictation.noMicrophone")
        : t("dictation.microphoneDefault")
      : t("dictation.microphone");
  const tooltip = shown ? t("dictation.microphoneActive", { name: shown.name }) : pill;
  const missing = inputDevice !== null && !chosen;
  // The default device is the first entry already, under its name; it
  // stays listed only while it is the stored choice.
  const listed = devices?.filter((d) => !d.isDefault || d.id === inputDevice);
  const missingLabel = devices
    ? t("dictation.microphoneMissing", { name: inputDeviceName ?? t("dictation.microphoneChosen") })
    : (inputDeviceName ?? t("dictation.microphoneChosen"));

  // The system renamed the chosen device: keep its new name, once.
  useEffect(() => {
    if (!chosen || chosen.name === inputDeviceName) return;
    const pair = `${chosen.id}\n${chosen.name}`;
    if (lastWritten.current === pair) return;
    lastWritten.current = pair;
    void updateSettings({ dictation: { ...settings.dictation, inputDeviceName: chosen.name } });
  }, [chosen, inputDeviceName, settings.dictation, updateSettings]);

  const choose = (id: string) => {
    const device = devices?.find((d) => d.id === id);
    const next = id === "" ? { inputDevice: null, inputDeviceName: null } : { inputDevice: id, inputDeviceName: device?.name ?? null };
    lastWritten.current = `${next.inputDevice}\n${next.inputDeviceName}`;
    void updateSettings({ dictation: { ...settings.dictation, ...next } });
  };

  return (
    <div
      title={tooltip}
      data-focus-host
      className="relative flex h-6 max-w-[15rem] items-center gap-1 rounded-full border border-control px-2 text-xs"
    >
      <MicrophoneIcon size={12} />
      <span className="truncate" data-testid="microphone-pill">
        {pill}
      </span>
      <ChevronDownIcon size={12} />
      {/* The list draws its chosen entry at full length: the invisible box
          keeps that inside the pill. */}
      <div className="absolute inset-0 overflow-hidden opacity-0">
      <select
        aria-label={t("dictation.microphone")}
        className="h-full w-full cursor-pointer"
        value={inputDevice ?? ""}
        onChange={(event) => choose(event.target.value)}
        onPointerEnter={reload}
        onPointerDown={reload}
        onFocus={reload}
      >
        <option value="">
          {fallback ? t("dictation.microphoneDefaultNamed", { name: fallback.name }) : t("dictation.microphoneDefault")}
        </option>
        {missing && <option value={inputDevice}>{missingLabel}</option>}
        {listed?.map((d) => (
          <option key={d.id} value={d.id}>
            {d.name}
          </option>
        ))}
      </select>
      </div>
    </div>
  );
}
