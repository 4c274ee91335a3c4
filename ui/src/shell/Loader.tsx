// Loader.tsx — the page's root: reads the settings and the application
// information together, then draws the shell with them, or only the start-up
// error when either cannot be read.
import { useEffect, useState } from "react";
import { api, type AppInfo, type Settings } from "../api";
import { ErrorMessage } from "../components/ErrorMessage";
import { failureAs, type CommandError } from "../errors";
import { AppShell } from "./Shell";

type Loading =
  | { kind: "loading" }
  | { kind: "ready"; settings: Settings; appInfo: AppInfo }
  | { kind: "failed"; error: CommandError };

function StartupError({ error }: { error: CommandError }) {
  return (
    <p role="alert" className="flex h-full flex-col items-center justify-center p-6 text-center text-error">
      <span>
        <ErrorMessage error={error} />
      </span>
    </p>
  );
}

export function Loader() {
  const [state, setState] = useState<Loading>({ kind: "loading" });
  useEffect(() => {
    let mounted = true;
    Promise.all([api.getSettings(), api.appInfo()]).then(
      ([settings, appInfo]) => mounted && setState({ kind: "ready", settings, appInfo }),
      (e: unknown) => mounted && setState({ kind: "failed", error: failureAs("startup", e) }),
    );
    return () => {
      mounted = false;
    };
  }, []);
  if (state.kind === "failed") return <StartupError error={state.error} />;
  // No theme yet: the light colours until the settings say otherwise.
  if (state.kind === "loading") return <div className="h-full bg-bg" />;
  return <AppShell settings={state.settings} appInfo={state.appInfo} />;
}
