// SectionCard.tsx — a titled card of the History and Settings views. The
// heading can take the focus from the page (a list that lost its last entry
// moves the focus there) but is not a Tab stop.
import { useId, type ReactNode, type Ref } from "react";

interface Props {
  title: string;
  headingRef?: Ref<HTMLHeadingElement>;
  children: ReactNode;
}

export function SectionCard({ title, headingRef, children }: Props) {
  const id = useId();
  return (
    <section aria-labelledby={id}>
      <h2
        id={id}
        ref={headingRef}
        tabIndex={headingRef ? -1 : undefined}
        className="mx-1 mb-2 text-[13px] font-semibold"
      >
        {title}
      </h2>
      <div className="divide-y divide-line rounded-xl bg-surface shadow-card">{children}</div>
    </section>
  );
}
