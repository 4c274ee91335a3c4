import { motion } from "motion/react";
import { useTranslation } from "react-i18next";

export default function App() {
  const { t } = useTranslation();
  return (
    <motion.main
      id="app"
      className="flex h-screen items-center justify-center bg-white text-neutral-800 dark:bg-neutral-900 dark:text-neutral-100"
      initial={{ opacity: 0 }}
      animate={{ opacity: 1 }}
    >
      <p id="status" className="text-sm">
        {t("starting")}
      </p>
    </motion.main>
  );
}
