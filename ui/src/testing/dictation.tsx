// The dictation section as the shell nests it, over the scripted command client.
import type { ReactNode } from "react";
import type { AppInfo, Settings } from "../api";
import { BusyProvider } from "../busy";
import { ConsentDialog } from "../dictation/ConsentDialog";
import { CopyAfterProvider } from "../dictation/CopyAfterProvider";
import { DictationProvider } from "../dictation/DictationProvider";
import { DictationView } from "../dictation/DictationView";
import { SummaryProvider } from "../summary/SummaryProvider";
import { TestApp } from "./app";
import { flush } from "./fakeApi";
import { render } from "./render";

// Settles the answers asked for at mount before it returns.
export async function renderDictation({
  settings,
  appInfo,
  onUpdate,
  view = <DictationView onShowHistory={() => {}} />,
}: { settings?: Settings; appInfo?: AppInfo; onUpdate?: (patch: Partial<Settings>) => unknown; view?: ReactNode } = {}) {
  const mounted = render(
    <TestApp settings={settings} appInfo={appInfo} onUpdate={onUpdate}>
      <DictationProvider onShortcut={() => {}} onTranscribed={() => {}}>
        <BusyProvider>
          <SummaryProvider>
            <CopyAfterProvider>
              {view}
              <ConsentDialog />
            </CopyAfterProvider>
          </SummaryProvider>
        </BusyProvider>
      </DictationProvider>
    </TestApp>,
  );
  await flush();
  return mounted;
}
