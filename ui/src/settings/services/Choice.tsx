// Choice.tsx — the rows the service cards are built from: a selection list,
// a switch, and the model list every provider card shares.
import { useId } from "react";
import { SettingRow, Toggle } from "../controls";

export interface ChoiceOption<T extends string = string> {
  value: T;
  label: string;
}

interface ChoiceRowProps<T extends string> {
  label: string;
  hint?: string;
  value: string;
  options: readonly ChoiceOption<T>[];
  // Called only with the value of one of the options.
  onChange: (value: T) => void;
}

export function ChoiceRow<T extends string>({ label, hint, value, options, onChange }: ChoiceRowProps<T>) {
  const id = useId();
  return (
    <SettingRow
      label={label}
      hint={hint}
      htmlFor={id}
      control={
        <select
          id={id}
          value={value}
          onChange={(event) => {
            const chosen = options.find((o) => o.value === event.target.value);
            if (chosen) onChange(chosen.value);
          }}
          className="max-w-[16rem] rounded-lg border border-control bg-surface px-2 py-1 text-sm"
        >
          {options.map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
      }
    />
  );
}

// A section's model for the current provider, offered among the provider's
// models; a stored model the provider no longer lists stays, first.
export function ModelRow<P extends string>({
  label,
  provider,
  stored,
  fallback,
  models,
  onChange,
}: {
  label: string;
  provider: P;
  stored: Partial<Record<P, string>>;
  fallback: string;
  models: readonly string[];
  onChange: (models: Partial<Record<P, string>>) => void;
}) {
  const value = stored[provider] ?? fallback;
  const entries = models.includes(value) ? models : [value, ...models];
  return (
    <ChoiceRow
      label={label}
      value={value}
      options={entries.map((m) => ({ value: m, label: m }))}
      onChange={(model) => onChange({ ...stored, [provider]: model })}
    />
  );
}

// A list of fixed values, each shown by its text.
export function listOptions<T extends string>(list: readonly T[], text: (value: T) => string): ChoiceOption<T>[] {
  return list.map((value) => ({ value, label: text(value) }));
}

export function ToggleRow({
  label,
  hint,
  checked,
  onChange,
}: {
  label: string;
  hint: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  const id = useId();
  return (
    <SettingRow
      label={label}
      hint={hint}
      htmlFor={id}
      control={<Toggle id={id} label={label} checked={checked} onChange={onChange} />}
    />
  );
}
