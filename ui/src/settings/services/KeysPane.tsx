// KeysPane.tsx — the user's API keys: which groups have one, saving one
// (checked with the provider at once), checking, removing, unlocking the
// keyring, and the page where a provider hands out keys. A key never comes
// back to the page.
import { useCallback, useEffect, useId, useRef, useState, type FormEvent } from "react";
import type { TFunction } from "i18next";
import { useTranslation } from "react-i18next";
import { api, type KeyringPrompt, type KeyStatus } from "../../api";
import { ErrorDetail, ErrorMessage } from "../../components/ErrorMessage";
import { SectionCard } from "../../components/SectionCard";
import {
  KEY_GROUPS,
  KEY_PAGES,
  LLM_KEY_GROUPS,
  LLM_PROVIDERS,
  STT_KEY_GROUPS,
  STT_PROVIDERS,
  TTS_KEY_GROUPS,
  TTS_PROVIDERS,
  type KeyGroup,
} from "../../constants";
import { errorDetail, errorText, toCommandError, type CommandError } from "../../errors";
import { keyringWaitLine, useApp } from "../../shell/AppContext";

export type KeyCheck = { state: "checking" } | { state: "done"; status: KeyStatus };
// What the keyring says of a group's key: stored or not, not yet known (the
// status is being read), unknown (the keyring answered with an error), or
// nothing at all where no keyring runs (the alert says so once).
export type KeyStored = boolean | "reading" | "unknown" | "noKeyring";

// Why a key could not be checked, in the page's own words, and the failure's
// own words for the line under them.
function uncheckedReason(t: TFunction, status: Extract<KeyStatus, { status: "unchecked" }>) {
  const failure: CommandError = { kind: "keys", message: status.reason, code: status.code, detail: status.detail };
  return { reason: errorText(t, failure), detail: errorDetail(failure) };
}

// The provider's or the failure's own words under a key's status, if any.
function statusDetail(t: TFunction, check: KeyCheck | undefined): string | undefined {
  if (check?.state !== "done") return undefined;
  if (check.status.status === "unchecked") return uncheckedReason(t, check.status).detail;
  if (check.status.status === "restricted") return check.status.reason || undefined;
  return undefined;
}

// keyringWaits: the keyring's prompt is shown, so a read, save or check waits on it.
export function KeyStatusText({
  stored,
  check,
  keyringWaits = null,
}: {
  stored: KeyStored;
  check?: KeyCheck;
  keyringWaits?: KeyringPrompt | null;
}) {
  const { t } = useTranslation();
  let text: string;
  let tone = "text-muted";
  if (check?.state === "checking" || (!check && stored === "reading")) {
    text = t(keyringWaits ? keyringWaitLine(keyringWaits) : "keys.checking");
  } else if (check?.state === "done") {
    const status = check.status;
    tone = status.status === "valid" ? "text-success" : "text-error";
    if (status.status === "unchecked") text = t("keys.unchecked", { reason: uncheckedReason(t, status).reason });
    else if (status.status === "restricted") text = t("keys.restricted");
    else text = t(status.status === "valid" ? "keys.valid" : "keys.invalid");
  } else if (stored === "noKeyring") {
    return null;
  } else {
    text = stored === "unknown" ? t("keys.unknown") : stored ? t("keys.stored") : t("keys.missing");
  }
  return <span className={tone}>{text}</span>;
}

interface KeyRowProps {
  group: KeyGroup;
  stored: KeyStored;
  check?: KeyCheck;
  // Answers whether the key was taken.
  onSave: (key: string) => Promise<boolean>;
  onCheck: () => void;
  onDelete: () => void;
  onOpenPage: () => void;
  // Nothing could open the key page: its address is shown to copy.
  pageNotOpened?: boolean;
  keyringWaits?: KeyringPrompt | null;
}

export function KeyRow({
  group,
  stored,
  check,
  onSave,
  onCheck,
  onDelete,
  onOpenPage,
  pageNotOpened = false,
  keyringWaits = null,
}: KeyRowProps) {
  const { t } = useTranslation();
  const inputId = useId();
  const [input, setInput] = useState("");
  const blank = input.trim() === "";
  const checking = check?.state === "checking";
  const held = stored === true;
  const detail = statusDetail(t, check);
  const usedBy = [
    ...STT_PROVIDERS.filter((p) => STT_KEY_GROUPS[p] === group).map((p) => t(`providers.${p}`)),
    ...LLM_PROVIDERS.filter((p) => LLM_KEY_GROUPS[p] === group).map((p) =>
      t("keys.forAi", { provider: t(`llmProviders.${p}`) }),
    ),
    ...TTS_PROVIDERS.filter((p) => TTS_KEY_GROUPS[p] === group).map((p) =>
      t("keys.forSpeech", { provider: t(`ttsProviders.${p}`) }),
    ),
  ].join(", ");

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (blank) return;
    // As typed: the backend trims it.
    const typed = input;
    void onSave(typed).then((taken) => {
      // Whatever was typed since stays.
      if (taken) setInput((now) => (now === typed ? "" : now));
    });
  };
  // Marked disabled, yet still focusable: a press does nothing.
  const guarded = (off: boolean, action: () => void) => () => {
    if (!off) action();
  };

  return (
    <div className="flex flex-col gap-2 px-4 py-3" data-key-group={group}>
      <div className="flex items-baseline justify-between gap-3">
        <label htmlFor={inputId} className="text-sm font-semibold">
          {t(`keyGroups.${group}`)}
        </label>
        <output htmlFor={inputId} className="text-xs">
          <KeyStatusText stored={stored} check={check} keyringWaits={keyringWaits} />
        </output>
      </div>
      <p className="text-xs text-muted">{t("keys.usedBy", { providers: usedBy })}</p>
      {detail !== undefined ? <ErrorDetail text={detail} /> : null}
      {/* On a narrow window the field takes a line of its own, so that its
          placeholder is never cut. */}
      <form onSubmit={submit} className="flex flex-wrap gap-2">
        <input
          id={inputId}
          type="password"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          value={input}
          placeholder={held ? t("keys.replacePlaceholder") : t("keys.placeholder")}
          onChange={(event) => setInput(event.target.value)}
          className="min-w-0 flex-[1_1_14rem] rounded-lg border border-control bg-surface px-2 py-1 text-sm"
        />
        <button
          type="submit"
          aria-disabled={blank}
          className="rounded-lg bg-primary px-3 py-1 text-sm text-on-primary aria-disabled:opacity-50"
        >
          {t("keys.save")}
        </button>
      </form>
      <div className="flex items-center gap-2">
        <button
          type="button"
          aria-disabled={!held || checking}
          onClick={guarded(!held || checking, onCheck)}
          className="rounded-lg border border-control px-3 py-1 text-sm aria-disabled:opacity-50"
        >
          {t("keys.check")}
        </button>
        <button
          type="button"
          aria-disabled={!held}
          onClick={guarded(!held, onDelete)}
          className="rounded-lg border border-control px-3 py-1 text-sm aria-disabled:opacity-50"
        >
          {t("keys.remove")}
        </button>
        <button type="button" onClick={onOpenPage} className="ml-auto text-sm text-accent underline">
          {t("keys.getKey")}
        </button>
      </div>
      {pageNotOpened ? (
        <p role="alert" className="text-sm text-error">
          {t("keys.pageNotOpened")}{" "}
          <span data-selectable className="break-all text-text">
            {KEY_PAGES[group]}
          </span>
        </p>
      ) : null}
    </div>
  );
}

// The keys the keyring holds, as last read: being read (a new visit shows no
// older answer as current), read, or failed with the keyring's error.
type KeysRead =
  | { state: "reading" }
  | { state: "read"; stored: Partial<Record<KeyGroup, boolean>> }
  | { state: "failed"; noKeyring: boolean };

function storedOf(read: KeysRead, group: KeyGroup): KeyStored {
  if (read.state === "reading") return "reading";
  if (read.state === "failed") return read.noKeyring ? "noKeyring" : "unknown";
  return read.stored[group] ?? false;
}

export function KeysPane() {
  const { t } = useTranslation();
  const { keyringWaits } = useApp();
  const [read, setRead] = useState<KeysRead>({ state: "reading" });
  const [checks, setChecks] = useState<Partial<Record<KeyGroup, KeyCheck>>>({});
  const [error, setError] = useState<CommandError | null>(null);
  const [unlocking, setUnlocking] = useState(false);
  const [pageNotOpened, setPageNotOpened] = useState<KeyGroup | null>(null);
  const mounted = useRef(true);
  // The alert is the status read's failure: it goes once a read succeeds.
  const errorOfRead = useRef(false);
  const failedRead = useRef(false);
  // The latest action of each group: an older one's late answer must not
  // show over it (a check that ends after its key was removed, say).
  const actions = useRef<Partial<Record<KeyGroup, number>>>({});

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const showError = useCallback((failure: CommandError | null, ofRead = false) => {
    errorOfRead.current = ofRead && failure !== null;
    setError(failure);
  }, []);

  // again: a read after a failed one shows that it is being read, not the failure.
  const refresh = useCallback(async (again = false) => {
    if (again && failedRead.current) setRead({ state: "reading" });
    try {
      const infos = await api.keysStatus();
      if (!mounted.current) return;
      const stored: Partial<Record<KeyGroup, boolean>> = {};
      for (const info of infos) stored[info.group] = info.stored;
      setRead({ state: "read", stored });
      failedRead.current = false;
      if (errorOfRead.current) showError(null);
    } catch (e) {
      if (!mounted.current) return;
      const failure = toCommandError(e);
      setRead({ state: "failed", noKeyring: failure.code === "noKeyring" });
      failedRead.current = true;
      showError(failure, true);
    }
  }, [showError]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  // A prompt answered may have unlocked the keyring that a read failed on.
  const prompted = useRef(false);
  useEffect(() => {
    if (keyringWaits) prompted.current = true;
    else if (prompted.current) {
      prompted.current = false;
      if (failedRead.current) void refresh(true);
    }
  }, [keyringWaits, refresh]);
  const begin = (group: KeyGroup) => {
    const number = (actions.current[group] ?? 0) + 1;
    actions.current[group] = number;
    return () => mounted.current && actions.current[group] === number;
  };
  const setCheck = (group: KeyGroup, check: KeyCheck | undefined) =>
    setChecks((all) => {
      const next = { ...all };
      if (check) next[group] = check;
      else delete next[group];
      return next;
    });

  const keyAction = async (group: KeyGroup, run: () => Promise<KeyStatus>): Promise<boolean> => {
    const latest = begin(group);
    setCheck(group, { state: "checking" });
    let taken = false;
    try {
      const status = await run();
      if (latest()) {
        setCheck(group, { state: "done", status });
        showError(null);
      }
      taken = true;
    } catch (e) {
      if (latest()) setCheck(group, undefined);
      if (mounted.current) showError(toCommandError(e));
    }
    void refresh();
    return taken;
  };

  const remove = async (group: KeyGroup) => {
    begin(group);
    setCheck(group, undefined);
    try {
      await api.deleteKey(group);
    } catch (e) {
      if (mounted.current) showError(toCommandError(e));
    }
    await refresh();
  };

  // The keyring shows its own prompt; once it is unlocked, the keys are read again.
  const unlock = async () => {
    setUnlocking(true);
    try {
      await api.unlockKeyring();
      if (mounted.current) showError(null);
    } catch (e) {
      if (mounted.current) showError(toCommandError(e));
    }
    if (mounted.current) setUnlocking(false);
    await refresh(true);
  };
  // The step the alert offers: unlocking a locked keyring, or, where the
  // keys could not be read, reading them again once the user did as told.
  const step = error?.code === "keychainLocked" ? "unlock" : read.state === "failed" && error ? "retry" : null;

  // A failure of the opener itself means no program takes the address (no
  // browser, no URL handler): the row shows the address instead of its text.
  const openPage = async (group: KeyGroup) => {
    setPageNotOpened(null);
    try {
      await api.openKeyPage(group);
    } catch (e) {
      if (!mounted.current) return;
      const failure = toCommandError(e);
      if (failure.kind === "app") setPageNotOpened(group);
      else showError(failure);
    }
  };

  return (
    <SectionCard title={t("keys.title")}>
      <div className="px-4 py-3">
        <p className="text-xs text-muted">{t("keys.hint")}</p>
        {error ? (
          <p role="alert" className="mt-2 text-sm text-error">
            <ErrorMessage error={error} />
          </p>
        ) : null}
        {unlocking ? (
          <p className="mt-2 text-sm text-muted">{t(keyringWaitLine(keyringWaits ?? "unlock"))}</p>
        ) : step ? (
          <button
            type="button"
            onClick={() => void (step === "unlock" ? unlock() : refresh(true))}
            className="mt-2 rounded-lg border border-control px-3 py-1 text-sm"
          >
            {t(step === "unlock" ? "keys.unlock" : "keys.retry")}
          </button>
        ) : null}
      </div>
      {KEY_GROUPS.map((group) => (
        <KeyRow
          key={group}
          group={group}
          stored={storedOf(read, group)}
          check={checks[group]}
          onSave={(key) => keyAction(group, () => api.saveKey(group, key))}
          onCheck={() => void keyAction(group, () => api.checkKey(group))}
          onDelete={() => void remove(group)}
          onOpenPage={() => void openPage(group)}
          pageNotOpened={pageNotOpened === group}
          keyringWaits={keyringWaits}
        />
      ))}
    </SectionCard>
  );
}
