// ServicePanes.tsx — the cards of the panes "dictation", "ai", "speech" and
// "keys". Stand-ins until the cards land.
export function DictationPane() {
  return null;
}

export function VocabularyPane() {
  return null;
}

export function AiPane() {
  return null;
}

export function SpeechPane() {
  return null;
}

export function KeysPane() {
  return null;
}
