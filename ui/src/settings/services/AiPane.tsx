// AiPane.tsx — the AI service: provider, model, answer language and the
// automatic summary.
import { useTranslation } from "react-i18next";
import type { AiSettings } from "../../api";
import { SectionCard } from "../../components/SectionCard";
import { LLM_DEFAULT_MODELS, LLM_PROVIDERS, RESPONSE_LANGUAGES } from "../../constants";
import { useApp } from "../../shell/AppContext";
import { ChoiceRow, listOptions, ModelRow, ToggleRow } from "./Choice";
import { useLlmModels } from "./lists";

export function AiPane() {
  const { t } = useTranslation();
  const { settings, updateSettings } = useApp();
  const ai = settings.ai;
  const models = useLlmModels(ai.provider);
  const save = (change: Partial<AiSettings>) => void updateSettings({ ai: { ...ai, ...change } });

  return (
    <SectionCard title={t("settings.ai")}>
      <ChoiceRow
        label={t("settings.aiProvider")}
        value={ai.provider}
        options={listOptions(LLM_PROVIDERS, (p) => t(`llmProviders.${p}`))}
        onChange={(provider) => save({ provider })}
      />
      <ModelRow
        label={t("settings.aiModel")}
        provider={ai.provider}
        stored={ai.models}
        fallback={LLM_DEFAULT_MODELS[ai.provider]}
        models={models}
        onChange={(changed) => save({ models: changed })}
      />
      <ChoiceRow
        label={t("settings.responseLanguage")}
        value={ai.responseLanguage}
        options={listOptions(RESPONSE_LANGUAGES, (l) => t(`settings.responseLanguages.${l}`))}
        onChange={(responseLanguage) => save({ responseLanguage })}
      />
      <ToggleRow
        label={t("settings.autoSummary")}
        hint={t("settings.autoSummaryHint")}
        checked={ai.autoSummary}
        onChange={(autoSummary) => save({ autoSummary })}
      />
    </SectionCard>
  );
}
