// lists.ts — the models and voices each provider reports, asked with the
// user's key, one provider at a time and only for as long as the card lives.
// Guarantees: a list is shown only for the provider it was asked for; a
// failure or an unusable answer leaves the built-in default.
import { useEffect, useState } from "react";
import { api, type VoiceOption } from "../../api";
import {
  LLM_DEFAULT_MODELS,
  STT_DEFAULT_MODELS,
  type LlmProvider,
  type SttProvider,
  type TtsProvider,
} from "../../constants";

interface Held<P, T> {
  provider: P;
  list: T[];
}

// The list last answered for the current provider, or null before that.
function useProviderList<P extends string, T>(
  provider: P,
  ask: (provider: P) => Promise<T[]>,
  keepEmpty: boolean,
): T[] | null {
  const [held, setHeld] = useState<Held<P, T> | null>(null);
  useEffect(() => {
    // Cleared on unmount and when the provider changes, so a late answer
    // for another provider is dropped.
    let current = true;
    ask(provider).then(
      (list) => {
        if (!current || !Array.isArray(list) || (!keepEmpty && list.length === 0)) return;
        setHeld({ provider, list });
      },
      () => {},
    );
    return () => {
      current = false;
    };
  }, [provider, ask, keepEmpty]);
  return held?.provider === provider ? held.list : null;
}

const askStt = (provider: SttProvider) => api.sttModels(provider);
const askLlm = (provider: LlmProvider) => api.llmModels(provider);
const askTts = (provider: TtsProvider) => api.ttsVoices(provider);

export function useSttModels(provider: SttProvider): string[] {
  return useProviderList(provider, askStt, false) ?? [STT_DEFAULT_MODELS[provider]];
}

export function useLlmModels(provider: LlmProvider): string[] {
  return useProviderList(provider, askLlm, false) ?? [LLM_DEFAULT_MODELS[provider]];
}

// Voices: an empty answer is taken too (the provider has none to offer).
export function useTtsVoices(provider: TtsProvider): VoiceOption[] {
  return useProviderList(provider, askTts, true) ?? [];
}
