#include "commands/draft.h"

#include "base/fsutil.h"
#include "commands/dispatch.h"
#include "ending.h"
#include "platform/main_thread.h"
#include "store/restart_mark.h"
#include "store/secrets.h"
#include "window.h"

#include <future>
#include <string>

namespace kelmor::desktop::commands {

namespace {

bool shown_now(platform::App& app) {
    const platform::Window* w = app.window(kMainWindow);
    return w && w->visible() && w->focused();
}

}  // namespace

Result<draft::Draft, platform::JsonText> read_draft_arg(const platform::Call& call, std::string_view key) {
    KELMOR_ASSIGN_OR_RETURN(auto value, call.arg<json::Json>(key));
    auto read = draft::read_draft(json::Parsed{std::move(value), {}});
    if (!read) return tl::unexpected(call.invalid_arg(key, read.error().message()));
    return std::move(*read);
}

Result<std::optional<draft::Draft>, CommandError> draft_take(Services& services, TakeAsked asked) {
    if (ending::under_way()) return std::optional<draft::Draft>();
    return blocking([&services, asked] {
        std::optional<secrets::WithoutPrompts> quiet;
        if (asked.quiet) quiet.emplace();
        return services.draft_keeper.take(asked.again ? draft::Taken::set_aside : draft::Taken::all);
    });
}

Result<void, CommandError> draft_keep(Services& services, std::optional<draft::Draft> draft, bool ending,
                                      draft::Take take, bool asked) {
    const bool answer = ending && ending::under_way();
    if (!draft) {
        if (answer) ending::answered();
        return {};
    }
    // The ending hears of its answer once these texts wait for their turn,
    // so that its wait for the keeper includes them.
    // As the user types, a keyring prompt is shown at most once (the
    // keeper's rule); at the end the user may be there to answer one, and
    // one who asked to try again is.
    const auto ask = ending || asked ? draft::Ask::always : draft::Ask::first;
    auto kept = blocking([&services, answer, ask, take, draft = std::move(*draft)]() mutable {
        return services.draft_keeper.keep(std::move(draft), ask, take, [answer] {
            if (answer) ending::answered();
        });
    });
    if (answer) report_failure("keep the open texts", kept);
    return kept;
}

Result<void, CommandError> draft_discard(Services& services) {
    return blocking([&services] { return services.draft.discard_set_aside(); });
}

bool main_window_shown(platform::App& app) {
    if (platform::on_main_thread()) return shown_now(app);
    auto answer = std::make_shared<std::promise<bool>>();
    auto shown = answer->get_future();
    app.post([&app, answer] { answer->set_value(shown_now(app)); });
    try {
        return shown.get();
    } catch (const std::future_error&) {
        return false;  // the main loop dropped the query unanswered
    }
}

Result<void, CommandError> mark_restart(Services& services, bool shown, std::string_view version) {
    return blocking([&services, shown, version = std::string(version)]() -> Result<void, CommandError> {
        const auto window = shown ? restart_mark::Window::shown : restart_mark::Window::hidden;
        report_failure("mark the window for the restart",
                       restart_mark::mark(services.restart_mark, window, fsutil::unix_seconds(), version));
        return {};
    });
}

Result<void, CommandError> unmark_restart(Services& services) {
    return blocking([&services]() -> Result<void, CommandError> {
        report_failure("remove the restart mark", restart_mark::clear(services.restart_mark));
        return {};
    });
}

}  // namespace kelmor::desktop::commands
