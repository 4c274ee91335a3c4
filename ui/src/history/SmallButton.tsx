// SmallButton.tsx — the row buttons of the History view's lists. A disabled
// one stays focusable: only its accessible state says so and a click does
// nothing; a confirming one (the second step of a deletion) is drawn in the
// error colour.
import type { MouseEvent, Ref } from "react";

interface Props {
  label: string;
  onClick: (event: MouseEvent<HTMLButtonElement>) => void;
  disabled?: boolean;
  confirming?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
}

export function SmallButton({ label, onClick, disabled = false, confirming = false, buttonRef }: Props) {
  return (
    <button
      ref={buttonRef}
      type="button"
      aria-disabled={disabled || undefined}
      data-confirming={confirming || undefined}
      onClick={(event) => {
        if (!disabled) onClick(event);
      }}
      className={[
        "h-7 shrink-0 rounded-md border px-3 text-xs font-medium",
        confirming ? "border-error text-error" : "border-control",
        disabled ? "cursor-default opacity-50" : "hover:bg-fill",
      ].join(" ")}
    >
      {label}
    </button>
  );
}
