import { domAnimation, LazyMotion, m } from "motion/react";
import { useEffect } from "react";
import { useTranslation } from "react-i18next";

const SECTIONS = ["dictation", "speech", "history", "settings"] as const;

// The frame the views will live in; for now it names the sections. Motion's
// components come through LazyMotion: the full `motion` set would add about
// 16 kB (Brotli) to the page.
export default function App() {
  const { t, i18n } = useTranslation();
  useEffect(() => {
    document.documentElement.lang = i18n.language;
  }, [i18n.language]);
  return (
    <LazyMotion features={domAnimation} strict>
      <m.main
        id="app"
        className="flex h-screen items-center justify-center bg-white text-neutral-800 dark:bg-neutral-900 dark:text-neutral-100"
        initial={{ opacity: 0 }}
        animate={{ opacity: 1 }}
      >
        <nav aria-label={t("nav.label")}>
          <ul className="flex gap-4 text-sm">
            {SECTIONS.map((section) => (
              <li key={section} data-section={section}>
                {t(`nav.${section}`)}
              </li>
            ))}
          </ul>
        </nav>
      </m.main>
    </LazyMotion>
  );
}
