// TitleBar.tsx — the window's own title bar: the application icon, the
// section navigation and the window buttons, with the bar as the window's
// drag region.
import { useLayoutEffect, useRef, useState, type MouseEvent, type ReactNode, type RefObject } from "react";
import { useTranslation } from "react-i18next";
import { api, windowControls } from "../api";
import appIcon from "../assets/app-icon.png?inline";
import { CrossIcon, GearIcon, HistoryIcon, MicrophoneIcon, MinusIcon, SpeakerIcon } from "../components/icons";
import { useApp } from "./AppContext";

export const SECTIONS = ["dictation", "speech", "history"] as const;
export type Section = (typeof SECTIONS)[number] | "settings";

const SECTION_ICONS: Record<(typeof SECTIONS)[number], ReactNode> = {
  dictation: <MicrophoneIcon size={16} />,
  speech: <SpeakerIcon size={16} />,
  history: <HistoryIcon size={16} />,
};

// How far the pointer moves with the button held before the window follows
// it, in CSS pixels. Until then the pointer stays with the page, so that the
// second press of a double click reaches it too.
const DRAG_THRESHOLD = 4;

let endPress = () => {};

// Only a press on the region itself moves the window: controls inside it
// keep their clicks. The second press of a double click maximizes or
// restores the window instead, as a desktop's own title bar does.
function pressRegion(event: MouseEvent) {
  const target = event.target as Element;
  if (event.button !== 0 || !target.hasAttribute("data-drag-region")) return;
  endPress();
  if (event.detail === 2) {
    windowControls.toggleMaximize().catch(() => {});
    return;
  }
  const { clientX: x, clientY: y } = event;
  const move = (e: globalThis.MouseEvent) => {
    if ((e.buttons & 1) === 0) return endPress();
    if (Math.abs(e.clientX - x) < DRAG_THRESHOLD && Math.abs(e.clientY - y) < DRAG_THRESHOLD) return;
    endPress();
    windowControls.startDragging().catch(() => {});
  };
  endPress = () => {
    window.removeEventListener("mousemove", move);
    window.removeEventListener("mouseup", endPress);
    endPress = () => {};
  };
  window.addEventListener("mousemove", move);
  window.addEventListener("mouseup", endPress);
}

// The program's own Quit in the window (the toolkit's, so also where the
// desktop shows neither a tray nor a Quit of its own).
const quitShortcut = "Ctrl+Q";

const settingsShortcut = () => (navigator.userAgent.includes("Mac") ? "⌘," : "Ctrl+,");

// Whether the section names fit on one line in the navigation. While they
// show and overflow, the width they needed is kept and they hide; they show
// again once the navigation is that wide. A new language measures afresh.
function useNamesFit(nav: RefObject<HTMLElement | null>, language: string): boolean {
  const [fit, setFit] = useState(true);
  const fitRef = useRef(true);
  const needed = useRef(0);
  useLayoutEffect(() => {
    const element = nav.current;
    const update = (next: boolean) => {
      fitRef.current = next;
      setFit(next);
    };
    needed.current = 0;
    update(true);
    if (!element || typeof ResizeObserver === "undefined") return;
    const check = () => {
      if (fitRef.current) {
        if (element.scrollWidth > element.clientWidth) {
          needed.current = element.scrollWidth;
          update(false);
        }
      } else if (element.clientWidth >= needed.current) {
        update(true);
      }
    };
    const observer = new ResizeObserver(check);
    observer.observe(element);
    return () => observer.disconnect();
  }, [nav, language]);
  return fit;
}

export function SectionNav({ current, onSelect }: { current: Section; onSelect: (section: Section) => void }) {
  const { t, i18n } = useTranslation();
  const settingsShown = current === "settings";
  const nav = useRef<HTMLElement>(null);
  const namesFit = useNamesFit(nav, i18n.language);
  return (
    <nav ref={nav} aria-label={t("nav.label")} data-drag-region className="flex min-w-0 flex-1 items-center gap-2">
      <div data-drag-region className="flex rounded-lg bg-fill p-0.5">
        {SECTIONS.map((section) => {
          const name = t(`nav.${section}`);
          const shown = section === current;
          return (
            <button
              key={section}
              type="button"
              aria-label={name}
              title={name}
              aria-current={shown ? "page" : undefined}
              onClick={() => onSelect(section)}
              className={`flex h-7 min-w-9 items-center justify-center gap-1.5 whitespace-nowrap rounded-md px-2 text-xs font-medium ${
                shown ? "bg-accent text-on-primary" : "text-muted hover:text-text"
              }`}
            >
              {SECTION_ICONS[section]}
              <span className={namesFit ? "hidden min-[420px]:inline" : "hidden"}>{name}</span>
            </button>
          );
        })}
      </div>
      <button
        type="button"
        aria-label={t("nav.settings")}
        title={t("nav.withShortcut", { name: t("nav.settings"), shortcut: settingsShortcut() })}
        aria-current={settingsShown ? "page" : undefined}
        onClick={() => onSelect("settings")}
        className={`ml-auto flex size-7 items-center justify-center rounded-md ${
          settingsShown ? "bg-accent text-on-primary" : "text-muted hover:text-text"
        }`}
      >
        <GearIcon size={18} />
      </button>
    </nav>
  );
}

function WindowButton({
  label,
  title = label,
  onClick,
  children,
}: {
  label: string;
  title?: string;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      title={title}
      onClick={onClick}
      className="flex size-7 items-center justify-center rounded-md text-muted hover:bg-fill hover:text-text"
    >
      {children}
    </button>
  );
}

export function TitleBar({ section, onSelect }: { section: Section; onSelect: (section: Section) => void }) {
  const { t } = useTranslation();
  const { appInfo } = useApp();
  const own = !appInfo.nativeWindowControls;
  return (
    <header
      data-drag-region
      onMouseDown={pressRegion}
      className={`flex h-11 shrink-0 items-center gap-2 pr-2 ${own ? "pl-3" : "pl-[76px]"}`}
    >
      {own && (
        <img
          src={appIcon}
          alt=""
          width={18}
          height={18}
          draggable={false}
          className="pointer-events-none shrink-0 rounded"
        />
      )}
      <SectionNav current={section} onSelect={onSelect} />
      {own && (
        <div data-drag-region className="flex shrink-0 items-center gap-0.5">
          <WindowButton label={t("titleBar.minimize")} onClick={() => windowControls.minimize().catch(() => {})}>
            <MinusIcon size={16} />
          </WindowButton>
          <WindowButton
            label={t(appInfo.trayHost ? "titleBar.hide" : "titleBar.closeNoTray")}
            title={t("titleBar.withQuit", {
              name: t(appInfo.trayHost ? "titleBar.hide" : "titleBar.closeNoTray"),
              shortcut: quitShortcut,
            })}
            onClick={() => api.hideWindow().catch(() => {})}
          >
            <CrossIcon size={16} />
          </WindowButton>
        </div>
      )}
    </header>
  );
}
