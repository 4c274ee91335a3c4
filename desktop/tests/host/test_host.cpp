// The real start-up with a test's hooks: "ready" on standard output after
// setup, the tray relabelled to German on a line "relabel" written to the
// FIFO named by --control (never a signal: the JavaScript engine suspends
// its threads for garbage collection with SIGUSR1), --tray-taken to have
// the tray's objects on the session bus taken before the tray is made,
// --automation to let WebDriver drive the window. With --commands the window
// shows the command test page, WebDriver may drive it, and a few test
// commands read arguments the way the program's own do:
//   test_hold      holds a one-second recording of silence and answers its id;
//   test_held      {id}: whether that recording is still held;
//   test_wait      holds a one-second recording and keeps it: whether it
//                  then waits in memory, the keyring refusing;
//   test_args      {group: KeyGroup, id: number}: counts the runs of its body;
//   test_body_runs how often test_args' body ran;
//   test_unbuilt   the names of the command table that have no body;
//   test_end_page  ends the page's process with SIGTERM, as a logout ends
//                  every process of the session.
// With --provider-root URL the provider services are those under URL (as a
// test server serves them) and the keys live in memory, or with --keyring in
// the desktop's own keyring as the program keeps them:
//   test_key_put   {group: KeyGroup, key: text}: stores that key.
// With --secrets-folder DIR the keys live in files there (across restarts);
// while a file "locked" is in it, every call fails as on a locked keyring
// (as the keyring's own client says it).
// With --keep-waiting-every MS a recording that waits in memory is tried
// again that often.
// With --update-endpoint URL --update-key BASE64 --update-ca FILE the updater
// reads that manifest, trusts that key and that CA, and replaces the program
// it runs from; without them it asks a closed loopback port.
// With --slow-writes MS every file write waits that long before its
// temporary file takes the file's place, as on a slow disk.
// With --hot-keys-display NAME the shortcut is grabbed on that X display (one
// that is not there stands for a session without any).
#include "audio/recording.h"
#include "audio/wav.h"
#include "base/fsutil.h"
#include "commands/dispatch.h"
#include "desktop_test_page.h"
#include "run.h"
#include "tray.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace desktop = kelmor::desktop;
namespace commands = kelmor::desktop::commands;
using kelmor::platform::Answer;
using kelmor::platform::Call;
using kelmor::platform::JsonText;

std::atomic<int> body_runs{0};

// Keys in memory, so that no keyring is needed.
class MemorySecrets final : public kelmor::secrets::SecretStore {
public:
    using Bytes = std::vector<uint8_t>;
    using Error = kelmor::secrets::SecretError;
    kelmor::Result<std::optional<Bytes>, Error> get(const kelmor::secrets::SecretName& name) override {
        std::lock_guard lock(mutex_);
        const auto it = entries_.find(name.account());
        if (it == entries_.end()) return std::optional<Bytes>();
        return std::optional<Bytes>(it->second);
    }
    kelmor::Result<void, Error> set(const kelmor::secrets::SecretName& name, std::span<const uint8_t> bytes) override {
        std::lock_guard lock(mutex_);
        entries_[name.account()] = Bytes(bytes.begin(), bytes.end());
        return {};
    }
    kelmor::Result<void, Error> remove(const kelmor::secrets::SecretName& name) override {
        std::lock_guard lock(mutex_);
        entries_.erase(name.account());
        return {};
    }
    kelmor::Result<bool, Error> exists(const kelmor::secrets::SecretName& name) override {
        std::lock_guard lock(mutex_);
        return entries_.contains(name.account());
    }

private:
    std::mutex mutex_;
    std::map<std::string, Bytes> entries_;
};

// Keys in files of one folder, so that they outlive a restart of the process.
class FolderSecrets final : public kelmor::secrets::SecretStore {
public:
    using Bytes = std::vector<uint8_t>;
    using Error = kelmor::secrets::SecretError;
    explicit FolderSecrets(std::filesystem::path folder) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
    }
    kelmor::Result<std::optional<Bytes>, Error> get(const kelmor::secrets::SecretName& name) override {
        if (locked()) return tl::unexpected(locked_error());
        std::ifstream in(file(name), std::ios::binary);
        if (!in) return std::optional<Bytes>();
        return std::optional<Bytes>(Bytes(std::istreambuf_iterator<char>(in), {}));
    }
    kelmor::Result<void, Error> set(const kelmor::secrets::SecretName& name, std::span<const uint8_t> bytes) override {
        if (locked()) return tl::unexpected(locked_error());
        std::ofstream(file(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return {};
    }
    kelmor::Result<void, Error> remove(const kelmor::secrets::SecretName& name) override {
        if (locked()) return tl::unexpected(locked_error());
        std::error_code ec;
        std::filesystem::remove(file(name), ec);
        return {};
    }
    kelmor::Result<bool, Error> exists(const kelmor::secrets::SecretName& name) override {
        if (locked()) return tl::unexpected(locked_error());
        return std::filesystem::exists(file(name));
    }

private:
    bool locked() const { return std::filesystem::exists(folder_ / "locked"); }
    static Error locked_error() { return Error::keyring(Error::Cause::Locked); }
    // The account's bytes in hex: any name is a plain file name.
    std::filesystem::path file(const kelmor::secrets::SecretName& name) const {
        std::string hex;
        for (const unsigned char c : name.account()) {
            static constexpr char digits[] = "0123456789abcdef";
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        return folder_ / hex;
    }
    std::filesystem::path folder_;
};

// Reads the FIFO's lines on the main loop: "relabel" relabels the tray.
// Opened for reading and writing, so that the open never waits for a writer
// and a writer that closes is no end of input.
void watch_control(const std::string& fifo) {
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("control failed: cannot open %s\n", fifo.c_str());
        return;
    }
    g_unix_fd_add(
        fd, G_IO_IN,
        +[](int fd, GIOCondition, gpointer) -> gboolean {
            static std::string pending;
            char chunk[256];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) pending.append(chunk, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
                if (pending.compare(0, nl, "relabel") != 0) continue;
                auto done = desktop::tray::relabel(kelmor::settings::UiLanguage::De);
                std::printf("%s\n", done ? "relabelled" : ("relabel failed: " + done.error().message()).c_str());
                std::fflush(stdout);
            }
            return G_SOURCE_CONTINUE;
        },
        nullptr);
}

// Another object where the tray puts its item, on the connection the
// program uses: making the tray then fails.
void take_the_trays_bus_objects() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.kde.StatusNotifierItem'><property name='Id' type='s' access='read'/>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {nullptr, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/StatusNotifierItem/main", node->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
}

// The web engine's page processes are this process's children; how many got the signal.
int end_page_processes() {
    int ended = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid …; comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        const auto open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != ::getpid() || line.substr(open + 1, close - open - 1) != "WebKitWebProces") continue;
        if (::kill(std::stoi(entry.path().filename().string()), SIGTERM) == 0) ++ended;
    }
    return ended;
}

void add_test_commands(desktop::Shell& shell) {
    auto& table = shell.app->commands();
    auto& dictation = shell.services->dictation;
    commands::add_command(table, "test_hold", commands::Runs::main, [&dictation](const Call&) -> Answer {
        const std::vector<float> silence(kelmor::audio::kTranscriptionRate);
        return JsonText::of(
            nlohmann::json(dictation.hold(kelmor::audio::encode_wav(silence, kelmor::audio::kTranscriptionRate), 1.0)));
    });
    commands::add_command(table, "test_held", commands::Runs::main, [&dictation](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto id, commands::read_arg<uint64_t>(call, "id"));
        return JsonText::of(nlohmann::json(dictation.pending_seconds(id).has_value()));
    });
    commands::add_command(table, "test_wait", commands::Runs::blocking, [&dictation](const Call&) -> Answer {
        std::vector<uint8_t> wav(44, 0);
        const uint64_t id = dictation.hold(wav, 1.0);
        const auto kept = dictation.keep(id, kelmor::dictation::Wav::of(std::move(wav)), 1.0,
                                         kelmor::fsutil::unix_seconds());
        return JsonText::of(nlohmann::json(!kept && dictation.has_waiting()));
    });
    commands::add_command(table, "test_args", commands::Runs::blocking, [](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto group, commands::read_arg<kelmor::secrets::KeyGroup>(call, "group"));
        KELMOR_ASSIGN_OR_RETURN(auto id, commands::read_arg<uint64_t>(call, "id"));
        ++body_runs;
        return JsonText::of(nlohmann::json::array({std::string(kelmor::secrets::key_group_name(group)), id}));
    });
    commands::add_command(table, "test_body_runs", commands::Runs::main,
                          [](const Call&) -> Answer { return JsonText::of(nlohmann::json(body_runs.load())); });
    commands::add_command(table, "test_unbuilt", commands::Runs::main, [&table](const Call&) -> Answer {
        nlohmann::json names = nlohmann::json::array();
        for (const auto& c : commands::command_table())
            if (!table.contains(c.name)) names.push_back(std::string(c.name));
        return JsonText::of(names);
    });
    commands::add_command(table, "test_end_page", commands::Runs::main,
                          [](const Call&) -> Answer { return JsonText::of(nlohmann::json(end_page_processes())); });
    auto& services = *shell.services;
    commands::add_command(table, "test_key_put", commands::Runs::blocking, [&services](const Call& call) -> Answer {
        KELMOR_ASSIGN_OR_RETURN(auto group, commands::read_arg<kelmor::secrets::KeyGroup>(call, "group"));
        KELMOR_ASSIGN_OR_RETURN(auto text, commands::read_arg<std::string>(call, "key"));
        const auto key = kelmor::secrets::ApiKey::from_text(text);
        if (!key) return JsonText::of(nlohmann::json(false));
        return JsonText::of(nlohmann::json(kelmor::secrets::set_api_key(*services.secrets, group, *key).has_value()));
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto has = [&](const char* flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
    desktop::RunOptionsForTesting options;
    options.refuse_unknown_arguments = false;
    if (has("--tray-taken")) take_the_trays_bus_objects();
    options.automation = has("--automation");
    const bool command_test = has("--commands");
    if (command_test) {
        options.page = &desktop_test_page::assets();
        options.automation = true;
    }
    if (const auto root = std::find(args.begin(), args.end(), "--provider-root");
        root != args.end() && root + 1 != args.end()) {
        options.endpoints = kelmor::providers::Endpoints::under_root_for_testing(*(root + 1));
        if (!has("--keyring")) options.secrets = std::make_shared<MemorySecrets>();
    }
    const auto value_of = [&](const char* flag) -> std::optional<std::string> {
        const auto it = std::find(args.begin(), args.end(), flag);
        if (it == args.end() || it + 1 == args.end()) return std::nullopt;
        return *(it + 1);
    };
    if (const auto folder = value_of("--secrets-folder")) options.secrets = std::make_shared<FolderSecrets>(*folder);
    options.hot_keys_display = value_of("--hot-keys-display");
    if (const auto every = value_of("--keep-waiting-every"))
        options.keep_waiting_every = std::chrono::milliseconds(std::stoi(*every));
    if (const auto pause = value_of("--slow-writes"))
        kelmor::fsutil::pause_before_rename_for_testing(std::chrono::milliseconds(std::stoi(*pause)));
    // Without an update host of the test's own the page's checks go to a
    // loopback port nobody listens at, never to the built-in host.
    options.updates = desktop::RunOptionsForTesting::Updates{
        value_of("--update-endpoint").value_or("https://127.0.0.1:9/download/desktop/latest.json"),
        value_of("--update-key").value_or(""), value_of("--update-ca").value_or("")};
    options.after_setup = [command_test, control = value_of("--control")](desktop::Shell& shell) {
        if (command_test) add_test_commands(shell);
        if (control) watch_control(*control);
        std::printf("ready\n");
        std::fflush(stdout);
    };
    desktop::run(argc, argv, std::move(options));
}
