// GeneralPanes.tsx — the cards of the panes "general" and "privacy".
// Stand-ins until the cards land.
export function GeneralPane() {
  return null;
}

export function ShortcutPane() {
  return null;
}

export function UpdatesPane(_: { version: string }) {
  return null;
}

export function PrivacyPane() {
  return null;
}

export function HistoryPane() {
  return null;
}
