import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./api"; // receives the backend's events from the start
import "./focus"; // the Enter guard's listeners
import { initI18n, resolveUiLanguage } from "./i18n";
import "./index.css";
import { Loader } from "./shell/Loader";

async function mount() {
  const element = document.getElementById("root");
  if (!element) throw new Error("index.html has no #root element");
  // The settings are not read yet: the system's language until the shell
  // switches to the one the user set.
  await initI18n(resolveUiLanguage(null, navigator.languages));
  createRoot(element).render(
    <StrictMode>
      <Loader />
    </StrictMode>,
  );
}

void mount();
