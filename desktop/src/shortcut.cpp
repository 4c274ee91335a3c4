/*
 * Turns accelerator text into hot keys, refuses combinations that clash with typing, editing or
 * common system use, and registers the accepted one for dictation. Text passes first through
 * parse_accelerator, which knows only the grammar, and then through parse, which adds the
 * program's rules; label and release need only the first step. Registration at start and a later
 * change both hold change_mu_ throughout and call register_shortcut and release, which take no
 * lock themselves. A change registers the new key, releases the old one and stores the text last,
 * so that a failed save can still be undone.
 */
#include "shortcut.h"

#include "base/report.h"
#include "base/text.h"

#include <array>
#include <utility>

namespace kelmor::shortcut {

namespace {

// Changes only a to z, whatever the locale; the bytes of non-ASCII characters pass through
// unchanged.
std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// Expects an upper-cased word. CommandOrControl and its variants mean Control here, while Command
// alone means Super, so "CmdOrCtrl+D" and "Cmd+D" are different hot keys. No value tells the
// caller to try the word as a key.
std::optional<uint8_t> modifier_of(std::string_view word) {
    if (word == "ALT" || word == "OPTION") return HotKey::alt;
    if (word == "CTRL" || word == "CONTROL" || word == "COMMANDORCONTROL" || word == "COMMANDORCTRL" ||
        word == "CMDORCONTROL" || word == "CMDORCTRL")
        return HotKey::control;
    if (word == "SHIFT") return HotKey::shift;
    if (word == "SUPER" || word == "CMD" || word == "COMMAND") return HotKey::super;
    return std::nullopt;
}

// Code names that are neither letters, digits, numpad digits nor function keys.
// clang-format off
constexpr std::string_view kNamedKeys[] = {
    "Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "Minus", "Period", "Quote",
    "Semicolon", "Slash", "Backspace", "CapsLock", "Enter", "Space", "Tab", "Delete", "End", "Home", "Insert",
    "PageDown", "PageUp", "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumLock", "NumpadAdd",
    "NumpadDecimal", "NumpadDivide", "NumpadEnter", "NumpadEqual", "NumpadMultiply", "NumpadSubtract", "Escape",
    "PrintScreen", "ScrollLock", "Pause", "AudioVolumeDown", "AudioVolumeMute", "AudioVolumeUp", "MediaPlay",
    "MediaPause", "MediaPlayPause", "MediaStop", "MediaTrackNext", "MediaTrackPrevious"};
// clang-format on

// The single characters that stand for the punctuation keys, in the order of kNamedKeys.
constexpr std::string_view kPunctuation = "`\\[],=-.';/";

// The left side is compared with an upper-cased word, so it has to be upper case. The right side
// has to be spelled exactly as in kNamedKeys, because the rules and the labels compare code names
// case by case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kShortForms = {{
    {"UP", "ArrowUp"},
    {"DOWN", "ArrowDown"},
    {"LEFT", "ArrowLeft"},
    {"RIGHT", "ArrowRight"},
    {"ESC", "Escape"},
    {"NUMADD", "NumpadAdd"},
    {"NUMPLUS", "NumpadAdd"},
    {"NUMPADPLUS", "NumpadAdd"},
    {"NUMDECIMAL", "NumpadDecimal"},
    {"NUMDIVIDE", "NumpadDivide"},
    {"NUMENTER", "NumpadEnter"},
    {"NUMEQUAL", "NumpadEqual"},
    {"NUMMULTIPLY", "NumpadMultiply"},
    {"NUMSUBTRACT", "NumpadSubtract"},
    {"PAUSEBREAK", "Pause"},
    {"VOLUMEUP", "AudioVolumeUp"},
    {"VOLUMEDOWN", "AudioVolumeDown"},
    {"VOLUMEMUTE", "AudioVolumeMute"},
}};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The code name of an upper-cased key word, or the parser's description of why there is none.
Result<std::string, std::string> key_of(std::string_view word, std::string_view as_written) {
    // A single character is a letter, a digit or punctuation. For example "." is at index 7 of
    // kPunctuation and kNamedKeys[7] is "Period"; reordering either list alone would yield the
    // wrong key.
    if (word.size() == 1) {
        const char c = word[0];
        if (c >= 'A' && c <= 'Z') return std::string("Key") + c;
        if (is_digit(c)) return std::string("Digit") + c;
        if (const auto i = kPunctuation.find(c); i != std::string_view::npos) return std::string(kNamedKeys[i]);
    }
    // Accepts exactly one digit after the prefix: with "NUM", the word "NUM5" gives 5, while
    // "NUMPAD5" is too long and is left to its own prefix.
    auto numbered = [&](std::string_view prefix) -> std::optional<char> {
        if (word.size() == prefix.size() + 1 && word.starts_with(prefix) && is_digit(word.back())) return word.back();
        return std::nullopt;
    };
    if (word.size() == 4 && word.starts_with("KEY") && word[3] >= 'A' && word[3] <= 'Z')
        return std::string("Key") + word[3];
    if (auto d = numbered("DIGIT")) return std::string("Digit") + *d;
    if (auto d = numbered("NUMPAD")) return std::string("Numpad") + *d;
    if (auto d = numbered("NUM")) return std::string("Numpad") + *d;
    // "F" alone has already become the letter key. "F5" gives F5, "F25" gets its own refusal, and
    // "F0" or "F05" fall through to the unknown-key error at the end.
    if (word.size() >= 2 && word[0] == 'F') {
        if (auto n = text::parse_u64(word.substr(1)); n && is_digit(word[1])) {
            const bool canonical = word[1] != '0';
            if (canonical && *n >= 1 && *n <= 24) return "F" + std::to_string(*n);
            if (*n >= 25) {
                // Built piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict)
                // on "F" + to_string(n) + "…".
                std::string why = "F";
                why.append(std::to_string(*n)).append(" cannot be registered on this system");
                return unexpected(std::move(why));
            }
        }
    }
    // Full code names match in any case, but the result has the table's spelling, so equal keys
    // end up with equal code strings.
    for (auto name : kNamedKeys)
        if (upper_ascii(name) == word) return std::string(name);
    for (const auto& [form, name] : kShortForms)
        if (form == word) return std::string(name);
    if (word == "MEDIATRACKPREV") return std::string("MediaTrackPrevious");
    return unexpected("unknown key " + text::debug_quote(as_written));
}

// Since no modifier is demanded of these keys, the range has to stay in step with the one key_of
// accepts, F1 to F24.
bool is_function_key(std::string_view code) {
    if (code.size() < 2 || code[0] != 'F') return false;
    const auto n = text::parse_u64(code.substr(1));
    return n && *n >= 1 && *n <= 24;
}

bool one_of(std::string_view code, std::initializer_list<std::string_view> names) {
    for (auto n : names)
        if (n == code) return true;
    return false;
}

// Keys that normally produce a character. The length test admits "Numpad5" but not "NumpadAdd", so
// the numpad's operator keys are not held to the rule for typing keys in parse.
bool is_typing_key(std::string_view code) {
    if (code.starts_with("Key") || code.starts_with("Digit")) return true;
    if (code.size() == 7 && code.starts_with("Numpad") && is_digit(code[6])) return true;
    return one_of(code, {"Backquote", "Backslash", "BracketLeft", "BracketRight", "Comma", "Equal", "IntlBackslash",
                         "Minus", "Period", "Quote", "Semicolon", "Slash", "Space"});
}

bool is_editing_key(std::string_view code) {
    return one_of(code, {"Backspace", "Enter", "Tab", "Delete", "End", "Home", "Insert", "PageDown", "PageUp",
                         "ArrowDown", "ArrowLeft", "ArrowRight", "ArrowUp", "NumpadEnter"});
}

// Modifiers are compared as a whole, not bit by bit: Ctrl+C is reserved, but Ctrl+Alt+C and
// Ctrl+Shift+C are not. A combination with more modifiers needs an entry of its own, as
// Ctrl+Shift+Z has.
bool is_reserved_combination(const HotKey& key) {
    const auto& code = key.code;
    if (key.modifiers == HotKey::control)
        return one_of(code, {"KeyA", "KeyC", "KeyF", "KeyH", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyS", "KeyT",
                             "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ", "Space", "Tab"});
    if (key.modifiers == (HotKey::control | HotKey::shift)) return code == "KeyZ";
    if (key.modifiers == HotKey::alt) return code == "Tab" || code == "F4";
    return false;
}

// Shortens a code name for display: "KeyD" becomes "D" and "Comma" becomes ",". Names without a
// shorter form, such as "F5" or "Numpad5", are shown unchanged.
std::string key_label(const std::string& code) {
    if (code.starts_with("Key")) return code.substr(3);
    if (code.starts_with("Digit")) return code.substr(5);
    // Only the first kPunctuation.size() entries of kNamedKeys have a character, hence the bound.
    for (size_t i = 0; i < kPunctuation.size(); ++i)
        if (kNamedKeys[i] == code) return std::string(1, kPunctuation[i]);
    if (code == "ArrowDown") return "↓";
    if (code == "ArrowLeft") return "←";
    if (code == "ArrowRight") return "→";
    if (code == "ArrowUp") return "↑";
    return code;
}

}  // namespace

std::string ShortcutError::message() const {
    switch (kind_) {
        case Kind::Invalid: return "not a shortcut: " + detail_;
        case Kind::NeedsModifier: return "a shortcut needs Cmd, Ctrl or Alt, unless it is a function key";
        case Kind::Reserved: return "the system and most apps use this shortcut";
        case Kind::Taken: return "the shortcut could not be registered: " + detail_;
    }
    return {};
}

// Splits at each plus sign into modifiers followed by one key. Case and the order of modifiers
// don't matter, and a repeated modifier just sets the same bit again. Errors quote the text as
// written, not its upper-cased form.
Result<HotKey, std::string> parse_accelerator(std::string_view text) {
    // A lone word is a key without modifiers; whether that is enough is decided by parse. Unlike
    // the parts of a longer text it is not trimmed, so " F5" is an unknown key.
    if (text.find('+') == std::string_view::npos) {
        const auto word = upper_ascii(text);
        if (modifier_of(word)) return unexpected("no key in " + text::debug_quote(text));
        KELMOR_ASSIGN_OR_RETURN(auto code, key_of(word, text));
        return HotKey{0, std::move(code)};
    }
    HotKey key;
    bool have_key = false;
    size_t start = 0;
    for (;;) {
        const size_t plus = text.find('+', start);
        const auto piece = text::trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
        // Catches "Ctrl++D" as well as a trailing plus: for "Ctrl+" the next search starts at the
        // end of the text and yields an empty piece.
        if (piece.empty()) return unexpected("empty part in " + text::debug_quote(text));
        // The key has to come last, so "D+Ctrl" is refused at "Ctrl", and so is a second key as in
        // "Ctrl+A+B".
        if (have_key) return unexpected(text::debug_quote(piece) + " after the key in " + text::debug_quote(text));
        const auto word = upper_ascii(piece);
        if (const auto m = modifier_of(word)) {
            key.modifiers |= *m;
        } else {
            KELMOR_ASSIGN_OR_RETURN(key.code, key_of(word, piece));
            have_key = true;
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    // Reached when each part was a modifier, as in "Ctrl+Shift".
    if (!have_key) return unexpected("no key in " + text::debug_quote(text));
    return key;
}

// The order of the checks decides which error the user sees. "Shift+A" has no strong modifier and
// gives NeedsModifier; "Ctrl+C" is Reserved by the list; "Ctrl+Enter" is Reserved because an
// editing key needs two strong modifiers; "Alt+A" is Reserved because a typing key needs Ctrl or
// Super. "F5" and "Ctrl+Alt+Up" pass.
Result<HotKey, ShortcutError> parse(std::string_view text) {
    auto key = parse_accelerator(text);
    // Function keys above F24 are refused by the grammar itself, with their own description.
    if (!key) return unexpected(ShortcutError::invalid(std::move(key).error()));
    // Shift never counts towards these.
    const int strong = key->has(HotKey::control) + key->has(HotKey::alt) + key->has(HotKey::super);
    if (!is_function_key(key->code) && strong == 0) return unexpected(ShortcutError::needs_modifier());
    if (is_reserved_combination(*key)) return unexpected(ShortcutError::reserved());
    if (is_editing_key(key->code) && strong < 2) return unexpected(ShortcutError::reserved());
    if (is_typing_key(key->code) && !key->has(HotKey::control) && !key->has(HotKey::super))
        return unexpected(ShortcutError::reserved());
    return std::move(*key);
}

std::string label(std::string_view text) {
    const auto key = parse_accelerator(text);
    if (!key) return std::string(text);
    std::string out;
    // The order is fixed here, so "alt+ctrl+up" is shown as "Ctrl+Alt+↑" however it was typed.
    for (const auto& [bit, word] : {std::pair{HotKey::control, "Ctrl"}, std::pair{HotKey::alt, "Alt"},
                                    std::pair{HotKey::shift, "Shift"}, std::pair{HotKey::super, "Super"}}) {
        if (key->has(bit)) out.append(word).append("+");
    }
    return out + key_label(key->code);
}

Reach reach(bool hot_keys_available, bool wayland_session) {
    // Without hot keys outside Wayland the answer is still everywhere, so register_at_start tries
    // the registration and reports a failure instead of returning quietly.
    if (!hot_keys_available) return wayland_session ? Reach::none : Reach::everywhere;
    return wayland_session ? Reach::x11_apps : Reach::everywhere;
}

std::string_view reach_name(Reach reach) {
    switch (reach) {
        case Reach::x11_apps: return "x11Apps";
        case Reach::none: return "none";
        case Reach::everywhere: break;
    }
    return "everywhere";
}

std::string effective_text(const std::optional<std::string>& stored) {
    if (stored && parse(*stored)) return *stored;
    return std::string(kDefaultShortcut);
}

// The hot-key service is held by reference and has to outlive this object.
DictationShortcut::DictationShortcut(platform::HotKeyService& keys, PressActions actions)
    : keys_(keys), actions_(std::make_shared<const PressActions>(std::move(actions))) {}

Result<void, ShortcutError> DictationShortcut::register_shortcut(std::string_view text) {
    KELMOR_ASSIGN_OR_RETURN(auto key, parse(text));
    // The handler holds the actions itself: it runs on the listener's thread
    // and may outlive a registration being replaced.
    auto handler = [actions = actions_](const platform::HotKeyEvent& event) {
        // Releases end here. The window is asked for before the page is told, and either action
        // may be left empty.
        if (event.state != platform::KeyState::pressed) return;
        if (actions->show_main) actions->show_main(event.time);
        if (!actions->announce) return;
        if (auto sent = actions->announce(); !sent) report("could not announce the shortcut: " + sent.error());
    };
    if (auto r = keys_.register_key(key, std::move(handler)); !r)
        return unexpected(ShortcutError::taken(r.error().message()));
    return {};
}

void DictationShortcut::release(std::string_view text) {
    // Checking is_registered first makes this harmless when the key was never obtained, for
    // example when registration at start had failed.
    const auto key = parse_accelerator(text);
    if (!key || !keys_.is_registered(*key)) return;
    if (auto r = keys_.unregister_key(*key); !r) report("could not let go of a shortcut: " + r.error().message());
}

// Returns the outcome without calling set_registered, so recording it is left to the caller.
bool DictationShortcut::register_at_start(ShortcutState& state, Reach reach) {
    std::lock_guard lock(change_mu_);
    const auto stored = state.stored_shortcut();
    if (stored) {
        // The local copy keeps the refused text, but effective_text parses it again and picks the
        // default, so the default applies even if forgetting the text fails. This runs before the
        // reach test, so a session without hot keys also drops a refused text.
        if (auto refused = parse(*stored); !refused) {
            report("the stored shortcut is refused (" + refused.error().message() + "); the default applies");
            if (auto saved = state.store_shortcut(std::nullopt); !saved)
                report("could not forget the refused shortcut: " + saved.error().message());
        }
    }
    // Not a failure: Settings says that this session has no global shortcut.
    if (reach == Reach::none) return false;
    // A stored text the system refuses stays stored; the default is not tried instead.
    auto registered = register_shortcut(effective_text(stored));
    if (!registered) report("could not register the shortcut: " + registered.error().message());
    return registered.has_value();
}

Result<void, ChangeError> DictationShortcut::change(ShortcutState& state,
                                                    const std::optional<std::string>& accelerator) {
    // One lock from reading the old shortcut to the last step: two overlapping
    // changes would otherwise both start from the same old hot key, and the
    // one that stores first would stay registered with nothing to release it.
    std::lock_guard lock(change_mu_);
    const std::string new_text = accelerator.value_or(std::string(kDefaultShortcut));
    const std::string old_text = effective_text(state.stored_shortcut());
    auto new_key = parse(new_text);
    if (!new_key) return unexpected(ChangeError(std::move(new_key).error()));
    // Compares hot keys, not texts: "ctrl+d" equals the default and is stored as null. The
    // dereference relies on kDefaultShortcut passing parse.
    const bool is_default = *new_key == *parse(kDefaultShortcut);
    const std::optional<std::string> to_store = is_default ? std::nullopt : std::optional(new_text);

    // The same key in another spelling, such as "Ctrl+Alt+Up" and "alt+control+arrowup", keeps its
    // registration, and only the stored text changes. If the key isn't held, this is a new attempt
    // to get it.
    if (const auto old_key = parse_accelerator(old_text); old_key && *old_key == *new_key) {
        if (!keys_.is_registered(*new_key)) {
            if (auto r = register_shortcut(new_text); !r) return unexpected(ChangeError(std::move(r).error()));
        }
    } else {
        // The new key is obtained before the old one is let go, so a key that is refused or taken
        // leaves the old shortcut working.
        if (auto r = register_shortcut(new_text); !r) return unexpected(ChangeError(std::move(r).error()));
        release(old_text);
    }

    // Undoes the registration after a failed save. Getting the old key back can fail too, so the
    // flag takes that result, while the caller is told of the save error.
    if (auto saved = state.store_shortcut(to_store); !saved) {
        release(new_text);
        state.set_registered(register_shortcut(old_text).has_value());
        return unexpected(ChangeError(std::move(saved).error()));
    }
    state.set_registered(true);
    return {};
}

// Also true while register_at_start holds the lock. It must not be called from the thread that
// holds the mutex, where try_lock is undefined.
bool DictationShortcut::changing_for_testing() {
    if (!change_mu_.try_lock()) return true;
    change_mu_.unlock();
    return false;
}

}  // namespace kelmor::shortcut
