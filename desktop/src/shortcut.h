// shortcut.h — the dictation shortcut: the accelerator rules (parse, label),
// its registration with the system's hot keys, the start-up registration and
// the change of the shortcut with roll-back.
// Guarantees: a text the rules refuse never reaches the hot-key service; a
// press (never a release, never a repeat) runs the press actions once; one
// change runs at a time, from reading the old shortcut to the last step, and
// afterwards the settings, the registration and the registered flag agree.
// Not here: the hot-key service (platform/hot_keys.h); showing the window and
// sending the page its event (the press actions the shell hands in).
#pragma once

#include "base/result.h"
#include "platform/hot_keys.h"
#include "shortcut_reach.h"
#include "store/settings.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kelmor::shortcut {

using platform::HotKey;

// Control+D; the settings hold null while it applies.
inline constexpr std::string_view kDefaultShortcut = "CommandOrControl+D";

class ShortcutError {
public:
    enum class Kind { Invalid, NeedsModifier, Reserved, Taken };

    static ShortcutError invalid(std::string description) { return {Kind::Invalid, std::move(description)}; }
    static ShortcutError needs_modifier() { return {Kind::NeedsModifier, {}}; }
    static ShortcutError reserved() { return {Kind::Reserved, {}}; }
    static ShortcutError taken(std::string reason) { return {Kind::Taken, std::move(reason)}; }

    Kind kind() const { return kind_; }
    // The parser's description (Invalid) or the hot-key service's reason (Taken); empty otherwise.
    const std::string& detail() const { return detail_; }
    std::string message() const;
    bool operator==(const ShortcutError&) const = default;

private:
    ShortcutError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

// The accelerator grammar alone; the error is the parser's description of the fault.
Result<HotKey, std::string> parse_accelerator(std::string_view text);
// The grammar and the program's own rules: modifiers needed, combinations reserved.
Result<HotKey, ShortcutError> parse(std::string_view text);
// The text the page shows ("Ctrl+Alt+↑"); a text the grammar refuses is shown as it is.
std::string label(std::string_view text);

// The stored text when the rules accept it, otherwise the default: the
// accelerator the application registers, or tried to, for dictation.
std::string effective_text(const std::optional<std::string>& stored);

// What the shortcut needs of the shared settings state.
class ShortcutState {
public:
    virtual ~ShortcutState() = default;
    // dictation.shortcut from a copy of the settings in effect.
    virtual std::optional<std::string> stored_shortcut() = 0;
    // Sets dictation.shortcut in a copy, saves it and only then makes it the
    // settings in effect; null means the default.
    virtual Result<void, settings::SettingsError> store_shortcut(std::optional<std::string> text) = 0;
    virtual void set_registered(bool registered) = 0;
};

// What a press of the shortcut does.
struct PressActions {
    std::function<void(uint32_t time)> show_main;         // the event's time, for the focus request
    std::function<Result<void, std::string>()> announce;  // sends "dictation://toggle" to the page
};

using ChangeError = std::variant<ShortcutError, settings::SettingsError>;

class DictationShortcut {
public:
    DictationShortcut(platform::HotKeyService& keys, PressActions actions);

    // Registers the text's hot key with the press handler.
    Result<void, ShortcutError> register_shortcut(std::string_view text);
    // Lets go of the text's hot key when this process holds it; a failure is only reported.
    void release(std::string_view text);
    // Registers the stored shortcut, or the default when none is stored or the
    // stored one is refused (which is then forgotten); answers whether it is
    // registered. Where the session has no hot keys nothing is tried or reported.
    bool register_at_start(ShortcutState& state, Reach reach = Reach::everywhere);
    // Moves the registration to the new accelerator (null: the default) and
    // stores it; on a save failure the old registration comes back.
    Result<void, ChangeError> change(ShortcutState& state, const std::optional<std::string>& accelerator);

    // Whether a change is running right now.
    bool changing_for_testing();

private:
    platform::HotKeyService& keys_;
    std::shared_ptr<const PressActions> actions_;
    std::mutex change_mu_;  // held for a whole change, so two changes never interleave
};

}  // namespace kelmor::shortcut
