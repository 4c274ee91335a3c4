// startup_answers.h — the program's answers to the commands its page sends
// at start, for a new user (no settings, no keys, no microphone, the update
// check failing at a closed loopback port as in the benchmark): recorded with
// `kelmor_bench_app_host --record-answers` under scripts/with-display, the
// "answer" lines taken as they came. Record again when the page's start-up
// commands change: the benchmark stops when the two documents differ.
#pragma once

namespace kelmor::bench {

struct StartupAnswer {
    const char* cmd;
    const char* envelope;  // the reply as the page receives it
};

// clang-format off
inline constexpr StartupAnswer kStartupAnswers[] = {
    {"settings_get",
     R"({"ok":true,"value":{"uiLanguage":null,"theme":"system","historyEnabled":true,"historyLimit":25,"lastUpdateCheck":null,"dictation":{"provider":"mistral","models":{},"language":"auto","inputDevice":null,"inputDeviceName":null,"vocabulary":[],"speakers":false,"shortcut":null,"copyAfter":"off"},"ai":{"provider":"mistral","models":{},"responseLanguage":"auto","autoSummary":true},"speech":{"provider":"mistral","voices":{},"speed":1.0},"liveTranscript":false,"dataProcessingConsent":null}})"},
    {"app_info",
     R"({"ok":true,"value":{"version":"1.0.1","shortcutLabel":"Ctrl+D","shortcutRegistered":true,"settingsRecoveredFrom":null,"loginItems":false,"nativeWindowControls":false}})"},
    {"draft_take",
     R"({"ok":true,"value":null})"},
    {"ui_language_applied",
     R"({"ok":true,"value":null})"},
    {"plugin:updater|check",
     R"({"ok":false,"error":"could not download the update manifest: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server"})"},
    {"audio_devices",
     R"({"ok":true,"value":[]})"},
    {"unsent_list",
     R"({"ok":true,"value":[]})"},
};
// clang-format on

}  // namespace kelmor::bench
