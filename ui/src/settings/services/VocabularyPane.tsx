// VocabularyPane.tsx — the user's own terms: how each is spelt, how the
// service tends to mishear it, and whether near misses are fixed too.
import { useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import type { VocabTerm } from "../../api";
import { SectionCard } from "../../components/SectionCard";
import { VOCABULARY_VARIANT_LIMIT } from "../../constants";
import { useFocusKeeper } from "../../focus";
import { useApp } from "../../shell/AppContext";
import { Toggle } from "../controls";

// Each character lower-cased by itself, as the correction compares variants.
const folded = (text: string) => Array.from(text, (c) => c.toLowerCase()).join("");

// The pieces between commas, trimmed, without the empty ones, in the order
// typed; a piece repeated in any case is kept once, as first written, and at
// most VOCABULARY_VARIANT_LIMIT are kept.
export function splitVariants(text: string): string[] {
  const seen = new Set<string>();
  const pieces: string[] = [];
  for (const raw of text.split(",")) {
    const piece = raw.trim();
    if (piece === "" || seen.has(folded(piece))) continue;
    seen.add(folded(piece));
    pieces.push(piece);
    if (pieces.length === VOCABULARY_VARIANT_LIMIT) break;
  }
  return pieces;
}

const joinVariants = (variants: readonly string[]) => variants.join(", ");

interface TermRowProps {
  entry: VocabTerm;
  rowRef: (element: HTMLElement | null) => void;
  onChange: (entry: VocabTerm) => void;
  onRemove: () => void;
}

export function TermRow({ entry, rowRef, onChange, onRemove }: TermRowProps) {
  const { t } = useTranslation();
  const termId = useId();
  const variantsId = useId();
  const fuzzyId = useId();
  const joined = joinVariants(entry.variants);
  const [seen, setSeen] = useState({ term: entry.term, variants: joined });
  const [term, setTerm] = useState(entry.term);
  const [variants, setVariants] = useState(joined);
  // A change from elsewhere (another row removed, a save the store undid)
  // shows at once; typing alone changes only the texts.
  if (seen.term !== entry.term || seen.variants !== joined) {
    setSeen({ term: entry.term, variants: joined });
    setTerm(entry.term);
    setVariants(joined);
  }

  return (
    <li ref={rowRef} className="flex flex-col gap-2 px-4 py-3">
      <div className="flex items-center gap-2">
        <label htmlFor={termId} className="sr-only">
          {t("settings.vocabularyTerm")}
        </label>
        <input
          id={termId}
          value={term}
          placeholder={t("settings.vocabularyTerm")}
          onChange={(event) => setTerm(event.target.value)}
          onBlur={() => {
            const trimmed = term.trim();
            setTerm(trimmed);
            onChange({ ...entry, term: trimmed });
          }}
          className="min-w-0 flex-1 rounded-lg border border-control bg-surface px-2 py-1 text-sm font-semibold"
        />
        <button type="button" onClick={onRemove} className="rounded-lg border border-control px-3 py-1 text-sm">
          {t("settings.vocabularyRemove")}
        </button>
      </div>
      <label htmlFor={variantsId} className="text-xs text-muted">
        {t("settings.vocabularyVariants")}
      </label>
      <input
        id={variantsId}
        value={variants}
        placeholder={t("settings.vocabularyVariantsPlaceholder")}
        onChange={(event) => setVariants(event.target.value)}
        onBlur={() => {
          const pieces = splitVariants(variants);
          setVariants(joinVariants(pieces));
          onChange({ ...entry, variants: pieces });
        }}
        className="w-full rounded-lg border border-control bg-surface px-2 py-1 text-sm"
      />
      <div className="flex items-center justify-between gap-4">
        <label htmlFor={fuzzyId} className="text-xs">
          {t("settings.vocabularyFuzzy")}
        </label>
        <Toggle
          id={fuzzyId}
          label={t("settings.vocabularyFuzzy")}
          checked={entry.fuzzy}
          onChange={(fuzzy) => onChange({ ...entry, fuzzy })}
        />
      </div>
    </li>
  );
}

export function VocabularyPane() {
  const { t } = useTranslation();
  const { settings, updateSettings } = useApp();
  const vocabulary = settings.dictation.vocabulary;
  const addRef = useRef<HTMLButtonElement>(null);
  const keys = vocabulary.map((_, i) => `term-row-${i}`);
  const groupRef = useFocusKeeper(keys, addRef);
  const store = (next: VocabTerm[]) =>
    void updateSettings({ dictation: { ...settings.dictation, vocabulary: next } });

  return (
    <SectionCard title={t("settings.vocabulary")}>
      <p className="px-4 py-3 text-xs text-muted">{t("settings.vocabularyHint")}</p>
      {vocabulary.length === 0 ? (
        <p className="px-4 py-3 text-sm text-muted">{t("settings.vocabularyEmpty")}</p>
      ) : (
        <ul className="divide-y divide-line">
          {vocabulary.map((entry, i) => (
            <TermRow
              key={keys[i]}
              entry={entry}
              rowRef={groupRef(keys[i])}
              onChange={(changed) => store(vocabulary.map((e, j) => (j === i ? changed : e)))}
              onRemove={() => store(vocabulary.filter((_, j) => j !== i))}
            />
          ))}
        </ul>
      )}
      <div className="px-4 py-3">
        <button
          ref={addRef}
          type="button"
          onClick={() => store([...vocabulary, { term: "", variants: [], fuzzy: true }])}
          className="rounded-lg border border-control px-3 py-1 text-sm"
        >
          {t("settings.vocabularyAdd")}
        </button>
      </div>
    </SectionCard>
  );
}
