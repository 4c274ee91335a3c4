// DictationPane.tsx — the dictation service: provider, model, spoken
// language, speakers, live transcript and copying after a dictation.
import { useTranslation } from "react-i18next";
import type { DictationSettings } from "../../api";
import { SectionCard } from "../../components/SectionCard";
import { COPY_AFTER_MODES, SPEAKER_PROVIDERS, SPOKEN_LANGUAGES, STT_DEFAULT_MODELS, STT_PROVIDERS } from "../../constants";
import { useApp } from "../../shell/AppContext";
import { ChoiceRow, listOptions, ModelRow, ToggleRow } from "./Choice";
import { useSttModels } from "./lists";

// The language's name in the UI language, or the tag itself when none is known.
export function languageName(tag: string, uiLanguage: string): string {
  try {
    return new Intl.DisplayNames([uiLanguage], { type: "language", fallback: "none" }).of(tag) ?? tag;
  } catch {
    return tag;
  }
}

export function DictationPane() {
  const { t, i18n } = useTranslation();
  const { settings, updateSettings } = useApp();
  const dictation = settings.dictation;
  const provider = dictation.provider;
  const models = useSttModels(provider);
  const save = (change: Partial<DictationSettings>) => void updateSettings({ dictation: { ...dictation, ...change } });

  return (
    <SectionCard title={t("settings.dictation")}>
      <ChoiceRow
        label={t("settings.provider")}
        value={provider}
        options={listOptions(STT_PROVIDERS, (p) => t(`providers.${p}`))}
        onChange={(chosen) => save({ provider: chosen })}
      />
      <ModelRow
        label={t("settings.model")}
        provider={provider}
        stored={dictation.models}
        fallback={STT_DEFAULT_MODELS[provider]}
        models={models}
        onChange={(changed) => save({ models: changed })}
      />
      <ChoiceRow
        label={t("settings.spokenLanguage")}
        value={dictation.language}
        options={[
          { value: "auto", label: t("settings.spokenAuto") },
          ...listOptions(SPOKEN_LANGUAGES, (tag) => languageName(tag, i18n.language)),
        ]}
        onChange={(language) => save({ language })}
      />
      <ToggleRow
        label={t("settings.speakers")}
        hint={
          SPEAKER_PROVIDERS.includes(provider)
            ? t("settings.speakersHint")
            : t("settings.speakersNotYet", { provider: t(`providers.${provider}`) })
        }
        checked={dictation.speakers}
        onChange={(speakers) => save({ speakers })}
      />
      {provider === "mistral" ? (
        <ToggleRow
          label={t("settings.live")}
          hint={t("settings.liveHint")}
          checked={settings.liveTranscript}
          onChange={(liveTranscript) => void updateSettings({ liveTranscript })}
        />
      ) : null}
      <ChoiceRow
        label={t("settings.copyAfter")}
        hint={t("settings.copyAfterHint")}
        value={dictation.copyAfter}
        options={listOptions(COPY_AFTER_MODES, (mode) => t(`settings.copyAfterModes.${mode}`))}
        onChange={(copyAfter) => save({ copyAfter })}
      />
    </SectionCard>
  );
}
