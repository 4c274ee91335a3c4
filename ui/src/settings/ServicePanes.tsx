// ServicePanes.tsx — the cards of the panes "dictation", "ai", "speech" and
// "keys" (each in its own file under services/).
export { AiPane } from "./services/AiPane";
export { DictationPane } from "./services/DictationPane";
export { KeyRow, KeysPane, KeyStatusText } from "./services/KeysPane";
export { useLlmModels, useSttModels, useTtsVoices } from "./services/lists";
export { SpeechPane } from "./services/SpeechPane";
export { splitVariants, TermRow, VocabularyPane } from "./services/VocabularyPane";
