// SpeechPane.tsx — the read-aloud service: provider, voice and speed.
import { useTranslation } from "react-i18next";
import type { SpeechSettings } from "../../api";
import { SectionCard } from "../../components/SectionCard";
import { SPEED_PROVIDERS, TTS_DEFAULT_VOICES, TTS_PROVIDERS } from "../../constants";
import { useApp } from "../../shell/AppContext";
import { ChoiceRow, listOptions, type ChoiceOption } from "./Choice";
import { useTtsVoices } from "./lists";

export const SPEEDS = [0.75, 1, 1.25, 1.5] as const;

export function SpeechPane() {
  const { t, i18n } = useTranslation();
  const { settings, updateSettings } = useApp();
  const speech = settings.speech;
  const provider = speech.provider;
  const voices = useTtsVoices(provider);
  const save = (change: Partial<SpeechSettings>) => void updateSettings({ speech: { ...speech, ...change } });

  const voice = speech.voices[provider] ?? TTS_DEFAULT_VOICES[provider];
  const voiceOptions: ChoiceOption[] = [];
  // Mistral's empty voice lets the service pick one to suit the language.
  if (provider === "mistral") voiceOptions.push({ value: "", label: t("settings.voiceAuto") });
  if (voice !== "" && !voices.some((v) => v.id === voice)) voiceOptions.push({ value: voice, label: voice });
  for (const v of voices) voiceOptions.push({ value: v.id, label: v.name });

  const number = new Intl.NumberFormat(i18n.language);
  return (
    <SectionCard title={t("settings.speech")}>
      <ChoiceRow
        label={t("settings.speechProvider")}
        value={provider}
        options={listOptions(TTS_PROVIDERS, (p) => t(`ttsProviders.${p}`))}
        onChange={(chosen) => save({ provider: chosen })}
      />
      <ChoiceRow
        label={t("settings.voice")}
        value={voice}
        options={voiceOptions}
        onChange={(id) => save({ voices: { ...speech.voices, [provider]: id } })}
      />
      {SPEED_PROVIDERS.includes(provider) ? (
        <ChoiceRow
          label={t("settings.speed")}
          value={String(speech.speed)}
          options={SPEEDS.map((s) => ({ value: String(s), label: t("settings.speedValue", { speed: number.format(s) }) }))}
          onChange={(value) => save({ speed: Number(value) })}
        />
      ) : null}
    </SectionCard>
  );
}
