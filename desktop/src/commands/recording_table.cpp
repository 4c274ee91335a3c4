// The recording, send, audio-device and audio-file commands on the bridge.
#include "commands/dictation.h"
#include "commands/dispatch.h"
#include "commands/files.h"
#include "window.h"

#include <string>
#include <utility>

namespace kelmor::desktop::commands {

namespace {

using platform::Answer;
using platform::Call;
using platform::JsonText;

}  // namespace

// Adds the rows for recording, sending, audio devices and audio files. The shell's app, state and
// services must be set by now and must outlive the table, since the rows keep references to them.
void register_recording_commands(Shell& shell) {
    platform::CommandTable& table = shell.app->commands();
    platform::App& app = *shell.app;
    // One context serves both recording rows: each lambda takes a copy, so the callbacks stay
    // valid after this function returns, while the state and services inside are still references
    // to the shell's own.
    const RecordingContext ctx{*shell.state, *shell.services,
                               [&app](std::string_view event, const JsonText& payload) {
                                   ignore_error(app.emit(event, payload),
                                                "the page may be gone; events are best effort");
                               },
                               [&app] { ask_to_stop_recording(app); }};
    Services& services = *shell.services;
    AppState& state = *shell.state;

    add_listed(table, "recording_start", [ctx](const Call&) -> Answer {
        auto started = recording_start(ctx);
        if (!started) return tl::unexpected(to_reply(started.error()));
        return JsonText::null();  // a live task goes on by itself
    });
    add_listed(table, "recording_stop", [ctx](const Call&) -> Answer { return answer(recording_stop(ctx)); });
    add_listed(table, "audio_devices", [&services](const Call&) -> Answer {
        auto devices = audio_devices(services);
        if (!devices) return tl::unexpected(to_reply(devices.error()));
        return JsonText::of(audio::to_json(*devices));
    });
    add_listed(table, "dictation_send", [&state, &services](const Call& call) -> Answer {
        // Looked up by hand because read_send_source needs the raw JSON value. A call without it
        // is answered with "command dictation_send missing required key source"; a value that is
        // there but unreadable gets read_send_source's own message under the same argument name.
        const auto it = call.args().find("source");
        if (it == call.args().end())
            return tl::unexpected(
                call.invalid_arg("source", "command " + call.name() + " missing required key source"));
        auto source = read_send_source(*it);
        if (!source) return tl::unexpected(call.invalid_arg("source", source.error()));
        return answer(dictation_send(state, services, *source));
    });
    add_listed(table, "file_open", [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto path, read_arg<std::string>(call, "path"));
        return answer(file_open(services, path));
    });
    // Built once at registration and copied into the row, so the picks share one filter name and
    // extension list and differ in their title.
    const PickFile pick = native_dialog(kAudioFilterName, kAudioExtensions);
    add_listed(table, "file_pick", [&services, pick](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto title, read_arg<std::string>(call, "title"));
        auto picked = file_pick(services, pick, title);
        if (!picked) return tl::unexpected(to_reply(picked.error()));
        // No file chosen is a success and answers null, which the page can tell apart from an
        // error reply.
        if (!*picked) return JsonText::null();
        return JsonText::of((*picked)->to_json());
    });
}

}  // namespace kelmor::desktop::commands
