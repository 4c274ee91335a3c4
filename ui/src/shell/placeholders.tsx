// placeholders.tsx — stand-ins with the properties of the providers, views
// and notices the shell mounts that are not built yet; each is replaced by
// the real one as it lands.

export function SettingsSetAsideNotice() {
  return null;
}

export function DraftRestore() {
  return null;
}

export function RestartCoordinator() {
  return null;
}
