import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { KeyInfo, KeyStatus } from "../../api";
import { KEY_GROUPS, type KeyGroup } from "../../constants";
import { i18n, initI18n, TABLES, UI_LANGUAGES } from "../../i18n";
import { fakeApi, flush, type FakeApi } from "../../testing/fakeApi";
import { render } from "../../testing/render";
import { KeysPane, KeyStatusText, type KeyCheck } from "./KeysPane";
import { button, buttons, press, renderCard, typeInto } from "./testkit";

let fake: FakeApi;
let view: { unmount: () => void } | undefined;

beforeAll(async () => {
  await initI18n("en");
});

beforeEach(() => {
  fake = fakeApi();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  vi.restoreAllMocks();
});

const infos = (...stored: KeyGroup[]): KeyInfo[] =>
  ["openai", "google", "mistral", "elevenlabs", "anthropic"].map((g) => ({
    group: g as KeyGroup,
    stored: stored.includes(g as KeyGroup),
  }));
const row = (group: KeyGroup) => document.querySelector<HTMLElement>(`[data-key-group='${group}']`) as HTMLElement;
const statusOf = (group: KeyGroup) => row(group).querySelector("output")?.textContent;
const inputOf = (group: KeyGroup) => row(group).querySelector("input") as HTMLInputElement;
const submit = (group: KeyGroup) => press(button("Save", row(group)));
const alert = () => document.querySelector("[role=alert]")?.textContent ?? null;

async function renderKeys(...stored: KeyGroup[]) {
  let answer = infos(...stored);
  fake.script("keysStatus", () => answer);
  view = await renderCard(<KeysPane />);
  return { storeNow: (...groups: KeyGroup[]) => (answer = infos(...groups)) };
}

describe("KeyStatusText", () => {
  it.each<[string, boolean, KeyCheck | undefined, string, string]>([
    ["a check running", true, { state: "checking" }, "Checking…", "text-muted"],
    ["a valid key", true, { state: "done", status: { status: "valid" } }, "Works", "text-success"],
    ["a rejected key", true, { state: "done", status: { status: "invalid" } }, "Rejected", "text-error"],
    [
      "a restricted key",
      true,
      { state: "done", status: { status: "restricted", reason: "no speech" } },
      "Blocked for this service",
      "text-error",
    ],
    [
      "an unchecked key",
      true,
      { state: "done", status: { status: "unchecked", reason: "offline" } },
      "Could not check: Something went wrong. Try again.",
      "text-error",
    ],
    [
      "a key unchecked for want of a network, in the page's own words",
      true,
      {
        state: "done",
        status: {
          status: "unchecked",
          reason: "the provider could not be reached: Could not resolve host: api.mistral.ai",
          code: "network",
          detail: "Could not resolve host: api.mistral.ai",
        },
      },
      "Could not check: The service could not be reached. Check your connection.",
      "text-error",
    ],
    ["a stored key", true, undefined, "Saved", "text-muted"],
    ["no key", false, undefined, "Not saved", "text-muted"],
  ])("shows %s", (_, stored, check, text, tone) => {
    const shown = render(<KeyStatusText stored={stored} check={check} />);
    view = shown;
    const span = shown.container.querySelector("span") as HTMLElement;
    expect(span.textContent).toBe(text);
    expect(span.className).toBe(tone);
  });
});

describe("the keys card", () => {
  it("lists the groups in their order with what each key is for", async () => {
    await renderKeys("google");
    const groups = [...document.querySelectorAll("[data-key-group]")].map((r) => r.getAttribute("data-key-group"));
    expect(groups).toEqual([...KEY_GROUPS]);
    const usedBy = (group: KeyGroup) => row(group).querySelector("p")?.textContent;
    expect(usedBy("google")).toBe(
      "For Gemini, Google Cloud, AI with Gemini, reading aloud with Gemini, reading aloud with Google Cloud",
    );
    expect(usedBy("anthropic")).toBe("For AI with Anthropic");
    expect(usedBy("mistral")).toBe("For Mistral (EU), AI with Mistral (EU), reading aloud with Mistral (EU)");
    expect(statusOf("google")).toBe("Saved");
    expect(statusOf("openai")).toBe("Not saved");
    expect(inputOf("google").placeholder).toBe("Paste a new key to replace it");
    expect(inputOf("openai").placeholder).toBe("Paste your key");
    const input = inputOf("openai");
    expect([input.type, input.autocomplete, input.getAttribute("spellcheck")]).toEqual(["password", "off", "false"]);
  });

  it("saves a key as typed, shows the check's outcome, empties the field and reads the stored keys again", async () => {
    const keys = await renderKeys();
    typeInto(inputOf("mistral"), "  sk-1  ");
    submit("mistral");
    expect(fake.callsOf("saveKey")).toEqual([["mistral", "  sk-1  "]]);
    expect(statusOf("mistral")).toBe("Checking…");
    keys.storeNow("mistral");
    await fake.resolve("saveKey", { status: "valid" });
    await flush();
    expect(statusOf("mistral")).toBe("Works");
    expect(inputOf("mistral").value).toBe("");
    expect(fake.callsOf("keysStatus")).toHaveLength(2);
    expect(inputOf("mistral").placeholder).toBe("Paste a new key to replace it");
  });

  it("a save or check that waits on the keyring's prompt says so in its row", async () => {
    const waits = "Waiting for your keyring to be unlocked…";
    await renderKeys("google");
    fake.emit("keychain://prompt", true);
    expect(statusOf("google")).toBe("Saved");
    typeInto(inputOf("mistral"), "sk-1");
    submit("mistral");
    press(button("Check", row("google")));
    expect([statusOf("mistral"), statusOf("google"), statusOf("openai")]).toEqual([waits, waits, "Not saved"]);
    fake.emit("keychain://prompt", false);
    expect([statusOf("mistral"), statusOf("google")]).toEqual(["Checking…", "Checking…"]);
  });

  it.each([
    ["unlock", "Waiting for your keyring to be unlocked…"],
    ["unlockKeePassXc", "Unlock the database in KeePassXC's window…"],
    ["create", "Choose a password for the new keyring in its dialog…"],
    ["access", "Allow Kelmor access in your keyring's dialog…"],
  ])("a save waiting on the keyring's %s prompt names what it asks", async (prompt, line) => {
    await renderKeys();
    typeInto(inputOf("mistral"), "sk-1");
    submit("mistral");
    fake.emit("keychain://prompt", prompt);
    expect(statusOf("mistral")).toBe(line);
    fake.emit("keychain://prompt", null);
    expect(statusOf("mistral")).toBe("Checking…");
  });

  it("a visit shows no status before the keyring answers; KeePassXC's unlock dialog is named while it holds the read, and after the limit that it was not unlocked", async () => {
    view = await renderCard(<KeysPane />);
    for (const group of KEY_GROUPS) expect(statusOf(group)).toBe("Checking…");
    expect(inputOf("google").placeholder).toBe("Paste your key");
    fake.emit("keychain://prompt", "unlockKeePassXc");
    for (const group of KEY_GROUPS) expect(statusOf(group)).toBe("Unlock the database in KeePassXC's window…");
    fake.emit("keychain://prompt", null);
    await fake.reject("keysStatus", {
      kind: "keys",
      code: "keychainWaitingKeePassXc",
      message: "x",
      detail: "the keyring's prompt was not answered within 2 minutes",
    });
    expect(alert()).toBe(
      "Your KeePassXC database was not unlocked. Unlock it in KeePassXC's window, then try again." +
        "Details: the keyring's prompt was not answered within 2 minutes",
    );
    expect(statusOf("google")).toBe("Could not be checked");
    // Unlocked in KeePassXC's window, the keys are read again on the user's word.
    press(button("Try again"));
    expect(statusOf("google")).toBe("Checking…");
    await fake.resolve("keysStatus", infos("google"));
    expect(alert()).toBeNull();
    expect([statusOf("google"), statusOf("openai")]).toEqual(["Saved", "Not saved"]);
    expect(buttons("Try again")).toEqual([]);
  });

  it("a locked keyring offers its unlock, which shows the keyring's prompt and reads the keys once it is unlocked", async () => {
    const locked = { kind: "keys", code: "keychainLocked", message: "x", detail: "the keyring is locked" };
    view = await renderCard(<KeysPane />);
    await fake.reject("keysStatus", locked);
    expect(alert()).toBe("Your keyring is locked. Unlock it, then try again.Details: the keyring is locked");
    expect(button("Check", row("google")).getAttribute("aria-disabled")).toBe("true");
    // The prompt dismissed: still locked, and the step stays on offer.
    press(button("Unlock"));
    expect(fake.callsOf("unlockKeyring")).toHaveLength(1);
    fake.emit("keychain://prompt", "unlock");
    expect(document.body.textContent).toContain("Waiting for your keyring to be unlocked…");
    fake.emit("keychain://prompt", null);
    await fake.reject("keysStatus", locked);
    await fake.reject("unlockKeyring", locked);
    await fake.reject("keysStatus", locked);
    expect(alert()).toBe("Your keyring is locked. Unlock it, then try again.Details: the keyring is locked");
    // Unlocked this time.
    fake.script("keysStatus", () => infos("google"));
    press(button("Unlock"));
    await fake.resolve("unlockKeyring", null);
    await flush();
    expect(alert()).toBeNull();
    expect(statusOf("google")).toBe("Saved");
    expect(button("Check", row("google")).getAttribute("aria-disabled")).toBe("false");
    expect(inputOf("google").placeholder).toBe("Paste a new key to replace it");
  });

  it.each(UI_LANGUAGES)("%s: a read that failed on the keyring's open prompt goes once the prompt is answered", async (language) => {
    await i18n.changeLanguage(language);
    try {
      let answer: () => KeyInfo[] = () => {
        throw { kind: "keys", code: "keychainWaiting", message: "x", detail: "the keyring's prompt was not answered" };
      };
      fake.script("keysStatus", () => answer());
      view = await renderCard(<KeysPane />);
      expect(alert()).toContain(TABLES[language].errors.codes.keychainWaiting);
      // Another call waited on the same prompt, and the user unlocked.
      answer = () => infos("google");
      fake.emit("keychain://prompt", "unlock");
      fake.emit("keychain://prompt", null);
      await flush();
      expect(alert()).toBeNull();
      expect(statusOf("google")).toBe(TABLES[language].keys.stored);
    } finally {
      await i18n.changeLanguage("en");
    }
  });

  it("sends nothing for a blank key", async () => {
    await renderKeys();
    const save = button("Save", row("openai"));
    expect(save.getAttribute("aria-disabled")).toBe("true");
    submit("openai");
    typeInto(inputOf("openai"), "  \t ");
    submit("openai");
    // Enter in the field submits the form the same way.
    inputOf("openai").form?.requestSubmit();
    await flush();
    expect(fake.callsOf("saveKey")).toEqual([]);
    typeInto(inputOf("openai"), "k");
    expect(save.getAttribute("aria-disabled")).toBe("false");
  });

  it("shows a failed save under the hint, keeps the typed key, and clears the alert with the next success", async () => {
    await renderKeys("openai");
    typeInto(inputOf("openai"), "sk-2");
    submit("openai");
    await fake.reject("saveKey", { kind: "keys", code: "keychain", message: "refused", detail: "locked collection" });
    await flush();
    expect(alert()).toBe("The keyring refused. Check that it is running and unlocked, then try again.Details: locked collection");
    expect(statusOf("openai")).toBe("Saved");
    expect(inputOf("openai").value).toBe("sk-2");
    expect(fake.callsOf("keysStatus")).toHaveLength(2);

    press(button("Check", row("openai")));
    await fake.resolve("checkKey", { status: "unchecked", reason: "the provider could not be reached" });
    expect(alert()).toBeNull();
    expect(statusOf("openai")).toBe("Could not check: Something went wrong. Try again.");
  });

  it.each<[string, KeyStatus, string, string | null]>([
    [
      "offline: the page's network sentence, curl's text under it",
      {
        status: "unchecked",
        reason: "the provider could not be reached: Could not resolve host: api.mistral.ai",
        code: "network",
        detail: "Could not resolve host: api.mistral.ai",
      },
      "Could not check: The service could not be reached. Check your connection.",
      "Details: Could not resolve host: api.mistral.ai",
    ],
    [
      "a provider's message: only under the sentence",
      { status: "unchecked", reason: "the provider answered 500: boom", code: "api", detail: "boom" },
      "Could not check: The service reported a problem. Try again later.",
      "Details: boom",
    ],
    [
      "a failure without a code: the page's sentence, its text under it",
      { status: "unchecked", reason: "offline" },
      "Could not check: Something went wrong. Try again.",
      "Details: offline",
    ],
    [
      "a key blocked for the service: the provider's reason under the status",
      { status: "restricted", reason: "This key may not use speech" },
      "Blocked for this service",
      "Details: This key may not use speech",
    ],
    ["a rejected key: nothing under it", { status: "invalid" }, "Rejected", null],
  ])("a checked key, %s", async (_, status, text, detail) => {
    await renderKeys("mistral");
    press(button("Check", row("mistral")));
    await fake.resolve("checkKey", status);
    expect(statusOf("mistral")).toBe(text);
    const details = [...row("mistral").querySelectorAll("[data-error-detail]")].map((p) => p.textContent);
    expect(details).toEqual(detail ? [detail] : []);
  });

  it("does nothing on Check and Remove without a stored key, nor on Check while that group's check runs", async () => {
    await renderKeys("elevenlabs");
    for (const name of ["Check", "Remove"]) {
      const b = button(name, row("openai"));
      expect(b.getAttribute("aria-disabled")).toBe("true");
      expect(b.disabled).toBe(false);
      press(b);
    }
    const check = button("Check", row("elevenlabs"));
    press(check);
    expect(check.getAttribute("aria-disabled")).toBe("true");
    press(check);
    expect(fake.callsOf("checkKey")).toEqual([["elevenlabs"]]);
    expect(fake.callsOf("deleteKey")).toEqual([]);
    await fake.resolve("checkKey", { status: "invalid" });
    expect(statusOf("elevenlabs")).toBe("Rejected");
    expect(check.getAttribute("aria-disabled")).toBe("false");
  });

  it("removes a key and its shown check; a check that ends after the removal is not shown", async () => {
    const keys = await renderKeys("anthropic");
    press(button("Check", row("anthropic")));
    fake.script("deleteKey", () => null);
    keys.storeNow();
    press(button("Remove", row("anthropic")));
    await flush();
    expect(fake.callsOf("deleteKey")).toEqual([["anthropic"]]);
    expect(statusOf("anthropic")).toBe("Not saved");
    await fake.resolve("checkKey", { status: "valid" } as KeyStatus);
    expect(statusOf("anthropic")).toBe("Not saved");
    expect(button("Remove", row("anthropic")).getAttribute("aria-disabled")).toBe("true");
  });

  it.each([
    ["keysStatus", async () => {}],
    ["deleteKey", async () => press(button("Remove", row("google")))],
    ["openKeyPage", async () => press(button("Get a key", row("google")))],
  ] as const)("shows a failure of %s as the alert", async (command, act) => {
    if (command === "keysStatus") {
      fake.script("keysStatus", () => {
        throw { kind: "keys", code: "noKeyring", message: "x", detail: "no keyring is running" };
      });
      view = await renderCard(<KeysPane />);
    } else {
      await renderKeys("google");
      fake.script(command, () => {
        throw { kind: "keys", code: "noKeyring", message: "x", detail: "no keyring is running" };
      });
      await act();
      await flush();
    }
    // No Secret Service at all: which one to install or start, and that Kelmor needs a new start.
    expect(alert()).toBe(
      "No keyring is running, and Kelmor keeps your keys there. Install or start one, such as GNOME Keyring, then try again." +
        "Details: no keyring is running",
    );
    // Said once: no row says that its key could not be checked.
    if (command === "keysStatus") for (const group of KEY_GROUPS) expect(statusOf(group)).toBe("");
  });

  it("while the keyring answers with an error, no group reads as not saved", async () => {
    let failing = true;
    fake.script("keysStatus", () => {
      if (failing) throw { kind: "keys", code: "keychainClosedKeePassXc", message: "x", detail: "no keyring is open" };
      return KEY_GROUPS.map((group) => ({ group, stored: group === "google" }));
    });
    view = await renderCard(<KeysPane />);
    for (const group of KEY_GROUPS) expect(statusOf(group)).toBe("Could not be checked");
    // Nothing to replace where no key is known.
    expect(inputOf("google").placeholder).toBe("Paste your key");
    expect(alert()).toBe(
      "No KeePassXC database is open. Open the database that holds Kelmor's keys, then try again." +
        "Details: no keyring is open",
    );
    expect(fake.callsOf("keysStatus")).toHaveLength(1);
    // Once it answers, each group is what the keyring holds.
    failing = false;
    typeInto(inputOf("google"), "sk-new");
    submit("google");
    await fake.resolve("saveKey", { status: "valid" });
    await flush();
    expect(statusOf("mistral")).toBe("Not saved");
  });

  it("when nothing can open the key page, says so beside that row with the address to copy", async () => {
    await renderKeys();
    fake.script("openKeyPage", () => {
      throw { kind: "app", message: "a background task failed: Operation not supported" };
    });
    await press(button("Get a key", row("elevenlabs")));
    await flush();
    const shown = row("elevenlabs").querySelector('[role="alert"]');
    expect(shown?.textContent).toBe(
      "No program could open the page. Copy this address into your browser: https://elevenlabs.io/app/settings/api-keys",
    );
    expect(shown?.querySelector("[data-selectable]")?.textContent).toBe("https://elevenlabs.io/app/settings/api-keys");
    expect(document.querySelectorAll("[role=alert]")).toHaveLength(1);
    expect(row("google").querySelector('[role="alert"]')).toBeNull();

    fake.script("openKeyPage", () => null);
    await press(button("Get a key", row("elevenlabs")));
    await flush();
    expect(row("elevenlabs").querySelector('[role="alert"]')).toBeNull();
  });

  it("opens the key page of the row's group, with or without a stored key", async () => {
    await renderKeys();
    fake.script("openKeyPage", () => null);
    press(button("Get a key", row("elevenlabs")));
    expect(fake.callsOf("openKeyPage")).toEqual([["elevenlabs"]]);
  });
});
