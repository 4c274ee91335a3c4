// Shell.tsx — the frame every view lives in: the shared providers around it,
// the section shown and the Settings pane kept across sections, the title
// bar and notices, and the view of the section.
import { AnimatePresence, domAnimation, LazyMotion, m, MotionConfig } from "motion/react";
import { useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import type { AppInfo, Settings } from "../api";
import { BusyProvider } from "../busy";
import { ConsentDialog } from "../dictation/ConsentDialog";
import { CopyAfterProvider } from "../dictation/CopyAfterProvider";
import { DictationProvider } from "../dictation/DictationProvider";
import { DictationView } from "../dictation/DictationView";
import { SummaryProvider } from "../summary/SummaryProvider";
import { AppProvider } from "./AppContext";
import { HistoryView } from "../history/HistoryView";
import { SettingsView, type SettingsPane } from "../settings/SettingsView";
import { ReadAloudView } from "../readaloud/ReadAloudView";
import { SpeechProvider } from "../readaloud/SpeechProvider";
import { DraftRestore } from "../drafts/DraftRestore";
import { KeepDraft } from "../drafts/KeepDraft";
import { RestartCoordinator } from "../updates/RestartCoordinator";
import { SettingsSetAsideNotice } from "../drafts/SettingsSetAsideNotice";
import { UpdatesProvider } from "../updates/UpdatesProvider";
import { TitleBar, type Section } from "./TitleBar";

export interface Sections {
  section: Section;
  // The section whose view should take the focus when it is shown.
  focusView: Section | null;
  // The user's choice (navigation, keyboard): the focus stays where it is.
  select: (section: Section) => void;
  // The page's own switch: the view takes the focus if the focus was inside
  // the main area.
  show: (section: Section) => void;
}

export function useSections(main: RefObject<HTMLElement | null>): Sections {
  const [section, setSection] = useState<Section>("dictation");
  const [focusView, setFocusView] = useState<Section | null>(null);
  const select = useCallback((next: Section) => {
    setFocusView(null);
    setSection(next);
  }, []);
  const show = useCallback(
    (next: Section) => {
      const focused = document.activeElement;
      setFocusView(focused && main.current?.contains(focused) ? next : null);
      setSection(next);
    },
    [main],
  );
  // Ctrl+"," (Cmd+"," on a Mac keyboard) from anywhere in the window. The
  // focus stays where it is unless it would be lost with the old view (or
  // was nowhere): then the Settings view takes it.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.key !== ",") return;
      event.preventDefault();
      const focused = document.activeElement;
      const lost = !focused || focused === document.body || main.current?.contains(focused) === true;
      setFocusView(lost ? "settings" : null);
      setSection("settings");
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [main]);
  return { section, focusView, select, show };
}

export function Shell() {
  const main = useRef<HTMLElement>(null);
  const { section, focusView, select, show } = useSections(main);
  const [pane, setPane] = useState<SettingsPane>("general");
  const showDictation = useCallback(() => show("dictation"), [show]);
  const showHistory = useCallback(() => show("history"), [show]);

  let view: ReactNode;
  switch (section) {
    case "dictation":
      view = <DictationView onShowHistory={showHistory} takeFocus={focusView === "dictation"} />;
      break;
    case "speech":
      view = <ReadAloudView />;
      break;
    case "history":
      view = <HistoryView onRestore={showDictation} takeFocus={focusView === "history"} />;
      break;
    case "settings":
      view = <SettingsView pane={pane} onPane={setPane} takeFocus={focusView === "settings"} />;
      break;
  }

  return (
    <DictationProvider onShortcut={showDictation} onTranscribed={showDictation}>
      <BusyProvider>
        <SummaryProvider>
          <CopyAfterProvider>
            <SpeechProvider>
              <div
                data-section={section}
                className="flex h-full flex-col bg-[linear-gradient(to_bottom,var(--wash),var(--bg)_45%)]"
              >
                <TitleBar section={section} onSelect={select} />
                <SettingsSetAsideNotice />
                <DraftRestore />
                <KeepDraft />
                <main ref={main} className="min-h-0 flex-1 overflow-hidden">
                  <AnimatePresence mode="wait" initial={false}>
                    <m.div
                      key={section}
                      className="h-full"
                      initial={{ opacity: 0 }}
                      animate={{ opacity: 1 }}
                      exit={{ opacity: 0 }}
                      transition={{ duration: 0.12 }}
                    >
                      {view}
                    </m.div>
                  </AnimatePresence>
                </main>
                <ConsentDialog />
                <RestartCoordinator />
              </div>
            </SpeechProvider>
          </CopyAfterProvider>
        </SummaryProvider>
      </BusyProvider>
    </DictationProvider>
  );
}

// The whole page once the settings and the application information are read.
// Motion's components come through LazyMotion: the full set would add about
// 16 kB (Brotli) to the page.
export function AppShell({ settings, appInfo }: { settings: Settings; appInfo: AppInfo }) {
  return (
    <AppProvider initialSettings={settings} initialAppInfo={appInfo}>
      <UpdatesProvider>
        <LazyMotion features={domAnimation} strict>
          <MotionConfig reducedMotion="user">
            <Shell />
          </MotionConfig>
        </LazyMotion>
      </UpdatesProvider>
    </AppProvider>
  );
}
