/*
 * Runs a real sound server against FIFOs in a temporary folder and makes this process's libasound
 * reach it. The SoundServer constructor lays out folders, configuration and environment variables;
 * start() launches the programs and waits until the server is ready. Ask unavailable() first, as
 * later code dereferences pulse_files() and find_program() without a check. start() begins with
 * kill_server(), so calling it again is a restart, which keeps the folder, the speaker's FIFO and
 * the session bus. Each program is held by a Process, which signals the child's whole group and
 * collects its exit. The functions at the end read this process's own figures from /proc.
 */
#include "support/sound_server.h"

#include "support/child_process.h"
#include "support/wait.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelmor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPluginConfigs[] = {"/usr/share/alsa/alsa.conf.d/50-pipewire.conf",
                                          "/usr/share/alsa/alsa.conf.d/99-pipewire-default.conf"};
constexpr const char* kPlugin = "/usr/lib/x86_64-linux-gnu/alsa-lib/libasound_module_pcm_pipewire.so";
// PipeWire's D-Bus support, with libdbus below it: loaded by each client
// context and unloaded with it. For an account other than root the realtime
// module asks RTKit over D-Bus, and what libdbus keeps in its globals from
// then on would look leaked once it is unloaded.
constexpr const char* kDbusSupport = "/usr/lib/x86_64-linux-gnu/spa-0.2/support/libspa-dbus.so";
constexpr const char* kPrograms[] = {"pipewire", "wireplumber", "pipewire-pulse",
                                     "wpctl",    "pw-metadata", "dbus-daemon"};
// What this process points at the session while it lives.
constexpr const char* kOwnVariables[] = {"HOME",           "XDG_CONFIG_HOME",      "XDG_RUNTIME_DIR",
                                         "XDG_STATE_HOME", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE",
                                         "PULSE_SERVER",   "PULSE_CLIENTCONFIG",   "PULSE_RUNTIME_PATH"};

// Debian's PulseAudio server and its ALSA plugin (libasound2-plugins): in
// .tools/pulseaudio when scripts/unpack-pulseaudio unpacked them, else
// where the packages install them.
struct PulseFiles {
    fs::path root;
    fs::path modules;  // the server's modules
    fs::path server() const { return root / "usr/bin/pulseaudio"; }
    fs::path plugin(const char* name) const {
        return root / "usr/lib/x86_64-linux-gnu/alsa-lib" / (std::string("libasound_module_") + name + ".so");
    }
    fs::path device_config() const { return root / "usr/share/alsa/alsa.conf.d/50-pulseaudio.conf"; }
    fs::path default_config() const { return root / "usr/share/alsa/pulse-alsa.conf"; }
};

// Tries the unpacked tree before the installed one and returns the first that has the server, its
// modules and the plugin files. A tree with one of these missing is passed over whole, so files of
// two trees are never mixed.
std::optional<PulseFiles> pulse_files() {
    for (const fs::path& root : {fs::path(KELMOR_TOOLS_DIR) / "pulseaudio", fs::path("/")}) {
        PulseFiles f{root, {}};
        // With ec, a root without usr/lib gives an empty loop rather than an exception, and the
        // next root gets its turn.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(root / "usr/lib", ec)) {
            if (entry.path().filename().string().starts_with("pulse-") && fs::is_directory(entry.path() / "modules"))
                f.modules = entry.path() / "modules";
        }
        if (!f.modules.empty() && fs::exists(f.server()) && fs::exists(f.plugin("pcm_pulse")) &&
            fs::exists(f.plugin("conf_pulse")) && fs::exists(f.device_config()) && fs::exists(f.default_config()))
            return f;
    }
    return std::nullopt;
}

// PulseAudio's own test set-up: the pipe source and sink in the formats
// SoundServer names, made the defaults, then the socket (so that a server
// whose socket answers has its devices).
std::string pulseaudio_script(const fs::path& mic, const fs::path& speaker, const fs::path& socket) {
    const auto rate = std::to_string(SoundServer::kRate);
    return "load-module module-pipe-source source_name=kelmor-test-mic file=" + mic.string() +
           " format=s16le rate=" + rate + " channels=" + std::to_string(SoundServer::kMicChannels) +
           "\nload-module module-pipe-sink sink_name=kelmor-test-speaker file=" + speaker.string() +
           " format=s16le rate=" + rate + " channels=" + std::to_string(SoundServer::kSpeakerChannels) +
           "\nset-default-source kelmor-test-mic\nset-default-sink kelmor-test-speaker\n"
           "load-module module-native-protocol-unix auth-anonymous=1 socket=" +
           socket.string() + "\n";
}

// The hook of Debian's pulseaudio package (alsa.conf.d/pulse.conf), with the
// plugin's path: "default" becomes PulseAudio's while its server runs.
std::string pulse_hook(const PulseFiles& f) {
    return "hook_func.pulse_load_if_running {\n    lib \"" + f.plugin("conf_pulse").string() +
           "\"\n    func \"conf_pulse_hook_load_if_running\"\n}\n"
           "@hooks [\n    {\n        func pulse_load_if_running\n        files [ \"" +
           f.default_config().string() + "\" ]\n        errors false\n    }\n]\n";
}

// Whether a server listens on the socket.
bool answers(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // A socket file left by a killed server still exists but refuses the connection, so this tells
    // more than fs::exists() would.
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The pipe-tunnel nodes: a source read from mic.fifo and a sink written to
// speaker.fifo, in the formats SoundServer names.
std::string pipewire_config(const fs::path& dir) {
    const auto tunnel = [](const char* mode, const fs::path& fifo, unsigned channels, const char* name,
                           const char* description) {
        return std::string("  { name = libpipewire-module-pipe-tunnel\n    args = { tunnel.mode = ") + mode +
               " pipe.filename = \"" + fifo.string() +
               "\" audio.format = S16LE audio.rate = " + std::to_string(SoundServer::kRate) +
               " audio.channels = " + std::to_string(channels) + " node.name = \"" + name + "\" node.description = \"" +
               description + "\" } }\n";
    };
    return "context.modules = [\n" +
           tunnel("source", dir / "mic.fifo", SoundServer::kMicChannels, "kelmor-test-mic", "Test microphone") +
           tunnel("sink", dir / "speaker.fifo", SoundServer::kSpeakerChannels, "kelmor-test-speaker", "Test speaker") +
           "]\n";
}

int open_fifo(const fs::path& p) {
    if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.string());
    // Opened for both directions, which on Linux does not wait for a peer. As this process then
    // holds both ends, a server that dies causes neither an end of file nor a broken pipe here,
    // and its successor can open the same FIFO.
    const int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + p.string());
    return fd;
}

// Runs a program to its end within the bound; whether it exited with 0 and
// printed the text.
bool succeeds_with(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const fs::path& log, const std::string& text) {
    // Process empties the log at its start, so text found below comes from this run. On a timeout
    // its destructor ends the program.
    Process p(argv, env, log);
    if (!eventually([&] { return !p.running(); }, 5s, 20ms)) return false;
    std::ifstream in(log);
    const std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return out.find(text) != std::string::npos;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& log) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("cannot write " + log.string());
    // out is a plain int that nothing closes by itself, and the destructor does not run when a
    // constructor throws, so both ways out of here close it.
    try {
        pid_ = start_child(argv, env, out, out);
    } catch (...) {
        ::close(out);
        throw;
    }
    ::close(out);
}

// Asks the group to end with SIGTERM, gives the child 5 seconds, then turns to kill_now(). A child
// already collected is left alone, as the system may have given its pid to another process.
Process::~Process() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGTERM);
    if (!eventually([this] { return !running(); }, 5s, 10ms)) kill_now();
}

// Polls without blocking and collects the exit status when there is one; from then on the pid must
// not be signalled. ECHILD means that the child was collected elsewhere, which counts as ended. A
// child stopped by SIGSTOP still counts as running.
bool Process::running() {
    if (reaped_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) reaped_ = true;
    return !reaped_;
}

// SIGKILL cannot be caught and also ends a stopped process, so the waitpid() here has no time
// limit. Setting reaped_ makes a later call, and the destructor, do nothing.
void Process::kill_now() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

std::optional<std::string> SoundServer::unavailable(Kind kind) {
    if (kind == Kind::PulseAudio) {
        if (!pulse_files())
            return std::string("pulseaudio and its ALSA plugin are neither installed nor unpacked "
                               "(scripts/unpack-pulseaudio unpacks them into .tools/)");
        return std::nullopt;
    }
    for (const char* program : kPrograms) {
        if (!find_program(program)) return std::string(program) + " is not installed (scripts/bootstrap installs it)";
    }
    for (const char* file : kPluginConfigs) {
        if (!fs::exists(file)) return std::string(file) + " is missing: pipewire-alsa is not installed";
    }
    if (!fs::exists(kPlugin)) return std::string(kPlugin) + " is missing: pipewire-alsa is not installed";
    return std::nullopt;
}

SoundServer::SoundServer(Kind kind) : kind_(kind) {
    for (const char* dir : {"home", "config/pipewire/pipewire.conf.d", "state", "data", "cache"})
        fs::create_directories(dir_ / dir);
    fs::create_directory(dir_ / "run");
    // By the XDG rules a runtime folder is open to its owner alone, and clients may refuse one
    // that others can enter.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    std::ofstream(dir_ / "config/pipewire/pipewire.conf.d/kelmor-test.conf") << pipewire_config(dir_.path());
    // PulseAudio's pipe source makes its FIFO itself, at each start.
    if (kind_ == Kind::PipeWire) mic_fd_ = open_fifo(dir_ / "mic.fifo");
    speaker_fd_ = open_fifo(dir_ / "speaker.fifo");

    for (const char* v : kOwnVariables) {
        const char* old = std::getenv(v);
        // An unset variable is saved as nullopt, not as an empty text, so that the destructor can
        // unset it again. PIPEWIRE_REMOTE and PULSE_RUNTIME_PATH get no new value below: they stay
        // unset, so that the desktop's values cannot lead clients away.
        saved_env_[v] = old ? std::optional<std::string>(old) : std::nullopt;
        ::unsetenv(v);
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    if (kind_ == Kind::PulseAudio) {
        const PulseFiles f = *pulse_files();
        ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "run/pulse/native").string()).c_str(), 1);
        // A client never starts a server of its own (the machine's, if one is installed).
        std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
        ::setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
        // Kept loaded, as the PipeWire plugin below.
        ::dlopen(f.plugin("pcm_pulse").c_str(), RTLD_NOW | RTLD_NODELETE);
        ::dlopen(f.plugin("conf_pulse").c_str(), RTLD_NOW | RTLD_NODELETE);
        std::ofstream(dir_ / "pulse-hook.conf") << pulse_hook(f);
        // The plugin's own device file, with the plugin named by its path.
        const std::string lib = "pcm_type.pulse { lib \"" + f.plugin("pcm_pulse").string() +
                                "\" }\nctl_type.pulse { lib \"" + f.plugin("ctl_pulse").string() + "\" }\n<" +
                                f.device_config().string() + ">\n";
        alsa_ = std::make_unique<OwnAlsaConfig>(dir_ / "alsa.conf", lib,
                                                std::vector<fs::path>{dir_ / "pulse-hook.conf"});
        return;
    }
    // Kept loaded for the rest of the process: what the plugin keeps in its
    // own globals would look leaked once libasound unloads it.
    ::dlopen(kPlugin, RTLD_NOW | RTLD_NODELETE);
    ::dlopen(kDbusSupport, RTLD_NOW | RTLD_NODELETE);
    // The plugin's own files, as pipewire-alsa installs them.
    std::string includes;
    for (const char* file : kPluginConfigs) includes += std::string("<") + file + ">\n";
    alsa_ = std::make_unique<OwnAlsaConfig>(dir_ / "alsa.conf", includes);
}

// The order matters. resume() comes first because a stopped server would not act on SIGTERM and
// would cost the full 5 seconds. Programs then go before what they connect to: pipewire-pulse and
// wireplumber before pipewire, and the bus last. The environment and the FIFOs follow once these
// children have ended.
SoundServer::~SoundServer() {
    resume();
    pulseaudio_.reset();
    pulse_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    dbus_.reset();
    alsa_.reset();
    for (const auto& [k, v] : saved_env_) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
    }
    if (mic_fd_ >= 0) ::close(mic_fd_);
    if (speaker_fd_ >= 0) ::close(speaker_fd_);
}

// Builds a copy for the children and leaves this process's own variables alone. Without the
// display variables and the desktop's bus address they stay off the desktop's session. The private
// bus goes in once start_pipewire() has set bus_, so the first dbus-daemon starts without an
// address.
std::map<std::string, std::string> SoundServer::env() const {
    auto env = current_env();
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) env.erase(v);
    env["XDG_DATA_HOME"] = (dir_ / "data").string();
    env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    if (!bus_.empty()) env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    return env;
}

std::unique_ptr<FifoFeeder> SoundServer::feed_tone(double seconds) const {
    std::vector<int16_t> tone = sine_s16(440, 0.5, kRate, seconds, kMicChannels);
    // At most one second: 48,000 samples or 96,000 bytes, and the FIFO is asked to hold twice
    // that. A tone of half a second goes in whole and leaves the feeder an empty rest.
    const size_t ahead = std::min(tone.size(), static_cast<size_t>(kRate * kMicChannels));
    // Within the FIFO's buffer, made room for, so this does not block.
    if (::fcntl(mic_fd_, F_SETPIPE_SZ, static_cast<int>(2 * ahead * sizeof(int16_t))) < 0)
        throw std::runtime_error("cannot grow the microphone's FIFO");
    if (::write(mic_fd_, tone.data(), ahead * sizeof(int16_t)) != static_cast<ssize_t>(ahead * sizeof(int16_t)))
        throw std::runtime_error("cannot feed the microphone");
    tone.erase(tone.begin(), tone.begin() + static_cast<ptrdiff_t>(ahead));
    // The feeder gets the present mic_fd_. start_pulseaudio() closes that one and opens another,
    // so a feeder belongs to one run of the server. Before the first start under PulseAudio it is
    // -1, and the fcntl() above makes this throw.
    return std::make_unique<FifoFeeder>(mic_fd_, std::move(tone), kMicChannels, kRate);
}

std::string SoundServer::logs() const {
    std::string out;
    for (const char* name : {"pipewire", "wireplumber", "pipewire-pulse", "pulseaudio"}) {
        std::ifstream in(dir_ / (std::string(name) + ".log"));
        out += "--- " + std::string(name) + ":\n" +
               std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return out;
}

std::optional<std::string> SoundServer::start() {
    kill_server();
    return kind_ == Kind::PipeWire ? start_pipewire() : start_pulseaudio();
}

std::optional<std::string> SoundServer::start_pulseaudio() {
    const PulseFiles f = *pulse_files();
    const fs::path mic = dir_ / "pulse-mic.fifo";
    const fs::path socket = dir_ / "run/pulse/native";
    fs::remove(mic);  // left by a server that was killed
    fs::create_directories(socket.parent_path());
    fs::remove(socket);
    std::ofstream(dir_ / "server.pa") << pulseaudio_script(mic, dir_ / "speaker.fifo", socket);
    auto env = this->env();
    if (f.root != "/") {
        env["LD_LIBRARY_PATH"] = (f.root / "usr/lib/x86_64-linux-gnu/pulseaudio").string() + ":" + f.modules.string();
    }
    // -n leaves out the default start-up script and -F runs server.pa instead, so the devices are
    // the ones named there. An idle time of -1 keeps the server up with no client connected, and
    // without daemonizing the pid stays the server's own.
    pulseaudio_ = std::make_unique<Process>(
        std::vector<std::string>{f.server().string(), "-n", "--daemonize=no", "--use-pid-file=no", "--system=no",
                                 "--exit-idle-time=-1", "--realtime=no", "--high-priority=no",
                                 "--dl-search-path=" + f.modules.string(), "-F", (dir_ / "server.pa").string(),
                                 "--log-target=stderr"},
        env, dir_ / "pulseaudio.log");
    // The wait also ends when the server exits, which saves the rest of the 10 seconds; the second
    // check of running() tells the two cases apart.
    if (!eventually([&] { return answers(socket) || !pulseaudio_->running(); }, 10s, 20ms) || !pulseaudio_->running())
        return "pulseaudio did not start:\n" + logs();
    // The old descriptor belongs to a FIFO removed above, not to the one the new server reads, so
    // it is replaced. Without O_CREAT a missing FIFO is an error here rather than a new plain
    // file.
    if (mic_fd_ >= 0) ::close(mic_fd_);
    mic_fd_ = ::open(mic.c_str(), O_RDWR | O_CLOEXEC);
    if (mic_fd_ < 0) return "pulseaudio made no microphone FIFO:\n" + logs();
    return std::nullopt;
}

std::optional<std::string> SoundServer::start_pipewire() {
    if (!dbus_) {
        const fs::path socket = dir_ / "bus";
        dbus_ = std::make_unique<Process>(
            std::vector<std::string>{find_program("dbus-daemon")->string(), "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + socket.string()},
            env(), dir_ / "dbus.log");
        if (!eventually([&] { return fs::exists(socket); }, 10s, 20ms)) return "the session bus did not start";
        bus_ = "unix:path=" + socket.string();
    }
    const fs::path socket = dir_ / "run" / "pipewire-0";
    // The wait below looks for the file's existence, so one left by a killed server would end it
    // at once, before the new pipewire listens.
    fs::remove(socket);
    fs::remove(dir_ / "run" / "pipewire-0.lock");
    pipewire_ = std::make_unique<Process>(std::vector<std::string>{find_program("pipewire")->string()}, env(),
                                          dir_ / "pipewire.log");
    if (!eventually([&] { return fs::exists(socket) || !pipewire_->running(); }, 10s, 20ms) || !pipewire_->running())
        return "pipewire did not start:\n" + logs();
    wireplumber_ = std::make_unique<Process>(std::vector<std::string>{find_program("wireplumber")->string()}, env(),
                                             dir_ / "wireplumber.log");
    pulse_ = std::make_unique<Process>(std::vector<std::string>{find_program("pipewire-pulse")->string()}, env(),
                                       dir_ / "pipewire-pulse.log");
    // Ready once the session manager has made them the defaults that
    // "default" reaches.
    const std::string wpctl = find_program("wpctl")->string();
    // wpctl prints the node's properties, its name among them. Until the session manager has
    // chosen the test device the name is not in the output, and the wait below asks again.
    const auto is_default = [&](const char* node, const char* name) {
        return succeeds_with({wpctl, "inspect", node}, env(), dir_ / "wpctl.log", name);
    };
    if (!eventually(
            [&] {
                return is_default("@DEFAULT_AUDIO_SOURCE@", "kelmor-test-mic") &&
                       is_default("@DEFAULT_AUDIO_SINK@", "kelmor-test-speaker");
            },
            20s, 20ms))
        return "the session manager did not choose the test devices:\n" + logs();
    return std::nullopt;
}

// resume() also clears hung_, which would otherwise carry over to the next server. kill_now()
// leaves each Process marked as reaped, so reset() sends no SIGTERM and does not wait. dbus_ is
// left running.
void SoundServer::kill_server() {
    resume();
    if (pulseaudio_) pulseaudio_->kill_now();
    pulseaudio_.reset();
    if (pipewire_) pipewire_->kill_now();
    if (wireplumber_) wireplumber_->kill_now();
    if (pulse_) pulse_->kill_now();
    pipewire_.reset();
    wireplumber_.reset();
    pulse_.reset();
}

// Sets the value, then asks for it back, as the answer is what shows that it took. The quotes in
// the searched text keep 102 from matching 1024.
bool SoundServer::force_quantum(unsigned frames) {
    const auto metadata = find_program("pw-metadata");
    if (kind_ != Kind::PipeWire || !metadata) return false;
    const std::string value = std::to_string(frames);
    return succeeds_with({metadata->string(), "-n", "settings", "0", "clock.force-quantum", value}, env(),
                         dir_ / "pw-metadata.log", "") &&
           succeeds_with({metadata->string(), "-n", "settings", "0", "clock.force-quantum"}, env(),
                         dir_ / "pw-metadata.log", "value:'" + value + "'");
}

pid_t SoundServer::server_pid() const {
    const auto& server = kind_ == Kind::PipeWire ? pipewire_ : pulseaudio_;
    return server ? server->pid() : -1;
}

void SoundServer::hang() {
    // The check for a pid above 0 matters: kill() with -1 would stop every process this user may
    // signal.
    if (server_pid() > 0 && ::kill(server_pid(), SIGSTOP) == 0) hung_ = true;
}

// Sends nothing to a server that was not hung, so the destructor and kill_server() call it without
// asking.
void SoundServer::resume() {
    if (hung_ && server_pid() > 0) ::kill(server_pid(), SIGCONT);
    hung_ = false;
}

// Linux keeps at most 15 characters of a thread's name, so a longer one finds nothing. A thread
// whose comm can no longer be read is not counted.
size_t thread_count(const std::string& name) {
    size_t n = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string comm_name;
        if (std::getline(comm, comm_name) && comm_name == name) ++n;
    }
    return n;
}

// Threads that have ended are no longer listed, so their time is missing and the total can fall
// between two calls.
double thread_cpu_seconds(const std::string& name) {
    double total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string comm_name;
        if (!std::getline(comm, comm_name) || comm_name != name) continue;
        std::ifstream stat(task.path() / "stat");
        // The name may itself hold spaces and parentheses, so the fields are counted from the last
        // ')' in the line.
        const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // After the name in parentheses: state and ten more fields, then
        // utime and stime in clock ticks.
        std::istringstream fields(line.substr(line.rfind(')') + 2));
        std::string skipped;
        // These are fields 3 to 13 of the line; utime and stime are 14 and 15.
        for (int i = 0; i < 11; ++i) fields >> skipped;
        long user = 0, system = 0;
        fields >> user >> system;
        total += static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return total;
}

// statm counts in pages: 2,500 resident pages of 4,096 bytes give 10,240,000. If the file cannot
// be read, the result is 0.
size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace kelmor::testing
