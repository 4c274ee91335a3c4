// IconButton.tsx — the round side buttons of the control rows. A disabled one
// stays focusable: only its accessible state says so and a click does nothing.
import type { ReactNode, Ref } from "react";

interface Props {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  expanded?: boolean;
  buttonRef?: Ref<HTMLButtonElement>;
  icon: ReactNode;
}

export function IconButton({ label, onClick, disabled = false, expanded, buttonRef, icon }: Props) {
  return (
    <button
      ref={buttonRef}
      type="button"
      aria-label={label}
      title={label}
      aria-disabled={disabled || undefined}
      aria-expanded={expanded}
      onClick={() => {
        if (!disabled) onClick();
      }}
      className={[
        "inline-flex h-12 w-12 items-center justify-center rounded-full border border-transparent transition-transform [&_svg]:h-[22px] [&_svg]:w-[22px]",
        disabled ? "cursor-default [&_svg]:opacity-40" : "hover:border-control hover:text-accent active:scale-90",
        expanded ? "text-accent" : "",
      ].join(" ")}
    >
      {icon}
    </button>
  );
}
