// controls.tsx — the three row controls every settings card is built from.
import { useId, type ReactNode } from "react";

interface SettingRowProps {
  label: string;
  hint?: ReactNode;
  hintIsError?: boolean;
  htmlFor?: string;
  control: ReactNode;
}

// The label and hint on the left, the control at the right end; on a narrow
// window the control wraps under the label.
export function SettingRow({ label, hint, hintIsError = false, htmlFor, control }: SettingRowProps) {
  return (
    <div className="flex flex-wrap items-center justify-between gap-x-4 gap-y-2 px-4 py-3">
      <div className="min-w-0 flex-[1_1_12rem]">
        <label htmlFor={htmlFor} className="block text-sm font-semibold">
          {label}
        </label>
        {hint !== undefined && hint !== null && hint !== "" ? (
          <p className={`mt-0.5 text-xs ${hintIsError ? "text-error" : "text-muted"}`}>{hint}</p>
        ) : null}
      </div>
      <div className="flex max-w-full shrink-0 items-center gap-2">{control}</div>
    </div>
  );
}

interface ToggleProps {
  id?: string;
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (checked: boolean) => void;
}

export function Toggle({ id, label, checked, disabled = false, onChange }: ToggleProps) {
  return (
    <button
      id={id}
      type="button"
      role="switch"
      aria-label={label}
      aria-checked={checked}
      disabled={disabled}
      onClick={() => onChange(!checked)}
      className={[
        "relative inline-flex h-6 w-10 shrink-0 items-center rounded-full transition-colors",
        checked ? "bg-accent" : "bg-control",
        disabled ? "opacity-50" : "",
      ].join(" ")}
    >
      <span
        aria-hidden="true"
        className={[
          "absolute top-[3px] h-[18px] w-[18px] rounded-full bg-white shadow transition-[left]",
          checked ? "left-[19px]" : "left-[3px]",
        ].join(" ")}
      />
    </button>
  );
}

interface SegmentedChoiceProps<T extends string> {
  label: string;
  value: T;
  options: readonly { value: T; label: string }[];
  onChange: (value: T) => void;
}

export function SegmentedChoice<T extends string>({ label, value, options, onChange }: SegmentedChoiceProps<T>) {
  const name = useId();
  return (
    <fieldset className="inline-flex min-w-0 max-w-full rounded-lg border border-control p-0.5">
      <legend className="sr-only">{label}</legend>
      {options.map((option) => (
        <label
          key={option.value}
          data-focus-host
          className={[
            "cursor-pointer rounded-md px-3 py-1 text-center text-sm",
            option.value === value ? "bg-accent text-on-primary" : "",
          ].join(" ")}
        >
          <input
            type="radio"
            className="sr-only"
            name={name}
            value={option.value}
            checked={option.value === value}
            onChange={() => onChange(option.value)}
          />
          {option.label}
        </label>
      ))}
    </fieldset>
  );
}
