#include "support/desktop.h"

#include "support/child_process.h"

#include <atomic>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

namespace kelmor::platform::testing {

namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

using kelmor::testing::current_env;

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& cwd) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Its display, bus or program dies with the test.
    const pid_t pid = kelmor::testing::start_child(argv, env, pipe_fds[1], -1, cwd);
    ::close(pipe_fds[1]);
    pid_ = pid;
    out_ = pipe_fds[0];
}

Child::~Child() {
    stop();
    if (out_ >= 0) ::close(out_);
}

void Child::stop() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGTERM);
    if (!wait_exit(5s)) {
        ::kill(-pid_, SIGKILL);
        wait_exit(5s);
    }
    // Helpers of its group that outlived it.
    ::kill(-pid_, SIGKILL);
}

std::optional<std::string> Child::next_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (out_ < 0) return std::nullopt;
        pollfd p{out_, POLLIN, 0};
        const int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        char chunk[4096];
        const auto n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) {
            ::close(out_);
            out_ = -1;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        transcript_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> Child::wait_for(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (auto line = next_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
        if (line->starts_with(prefix)) return line;
    }
    return std::nullopt;
}

const std::string& Child::drain(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (next_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
    }
    return transcript_;
}

std::optional<std::string> Child::output_to_end(std::chrono::milliseconds timeout) {
    drain(timeout);
    if (out_ >= 0) return std::nullopt;
    return transcript_;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    // A pidfd would let us poll; a child's end also closes its pipe, but its
    // helpers may hold the pipe open, so wait on the process itself.
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (remaining_ms(deadline) == 0) return std::nullopt;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, remaining_ms(deadline));
            ::close(fd);
        } else {
            std::this_thread::sleep_for(10ms);
        }
    }
}

bool main_thread_exited(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return false;
    const char state = stat[name_end + 2];
    return state == 'Z' || state == 'X';
}

bool Child::wait_ended(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (wait_exit(0ms) || main_thread_exited(pid_)) return true;
        const auto left = remaining_ms(deadline);
        if (left == 0) return false;
        // An exiting process gives no sign before it can be reaped: look again shortly.
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(20ms, std::chrono::milliseconds(left)));
    }
}

bool Child::running() { return !wait_exit(0ms).has_value(); }

Desktop::Desktop(Bus bus) {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kelmor-desktop-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    for (const char* sub : {"config", "data", "cache", "run"}) std::filesystem::create_directories(dir_ / sub);
    std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);

    // Xvfb picks a free display itself and names it once it accepts clients.
    // By default an X server resets whenever its last client leaves, and a
    // client connecting during a reset is refused: the tests' short looks at
    // the display, before a program or window manager has connected, made
    // those fail to start ("Couldn't connect to XServer").
    {
        xvfb_ = std::make_unique<Child>(
            std::vector<std::string>{"/bin/sh", "-c",
                                     "exec Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp -noreset 2>/dev/null"},
            current_env(), dir_);
        auto number = xvfb_->next_line(20s);
        if (!number) throw std::runtime_error("Xvfb did not start");
        display_ = ":" + *number;
    }
    if (bus == Bus::own) {
        // A bus without service files: nothing is started on demand, so no
        // daemon outlives the test.
        const auto config = dir_ / "bus.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig><type>session</type><listen>unix:dir="
                              << dir_.string()
                              << "</listen><auth>EXTERNAL</auth>"
                                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        dbus_ = std::make_unique<Child>(
            std::vector<std::string>{
                "/bin/sh", "-c",
                "exec dbus-daemon --nofork --print-address=1 --config-file=" + config.string() + " 2>/dev/null"},
            current_env(), dir_);
        auto address = dbus_->next_line(20s);
        if (!address) throw std::runtime_error("dbus-daemon did not start");
        bus_ = *address;
    } else {
        // An address nobody listens at: GLib then neither finds a bus nor
        // starts one of its own.
        bus_ = "unix:path=" + (dir_ / "no-bus").string();
    }
}

Desktop::~Desktop() {
    while (!children_.empty()) children_.pop_back();
    dbus_.reset();
    xvfb_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::map<std::string, std::string> Desktop::env() const {
    auto env = current_env();
    for (const char* v :
         {"WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        env.erase(v);
    env["DISPLAY"] = display_;
    env["DBUS_SESSION_BUS_ADDRESS"] = bus_;
    env["HOME"] = dir_.string();
    env["XDG_CONFIG_HOME"] = (dir_ / "config").string();
    env["XDG_DATA_HOME"] = (dir_ / "data").string();
    env["XDG_CACHE_HOME"] = (dir_ / "cache").string();
    env["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
    env["GDK_BACKEND"] = "x11";
    env["NO_AT_BRIDGE"] = "1";  // the private bus has no accessibility bus to offer
    // Nothing a test starts reaches past loopback: the program's own update
    // check, for one, goes to a closed port instead of the built-in host.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
        env[v] = "http://127.0.0.1:9";
    env["no_proxy"] = env["NO_PROXY"] = "127.0.0.1,localhost,::1";
    // GTK and WebKit leak by design at exit; the test binary itself is still checked.
    auto asan = env.count("ASAN_OPTIONS") ? env["ASAN_OPTIONS"] + ":" : std::string();
    env["ASAN_OPTIONS"] = asan + "detect_leaks=0";
    return env;
}

Child& Desktop::start(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::map<std::string, std::string>& extra_env) {
    auto env = this->env();
    for (const auto& [k, v] : extra_env) env[k] = v;
    children_.push_back(std::make_unique<Child>(argv, env, cwd.empty() ? dir_ : cwd));
    return *children_.back();
}

int free_port() {
    // Below the kernel's ephemeral range (32768 and up), so no outgoing
    // connection can take the port between this probe and the listener's
    // bind; the start depends on the process, so parallel tests seldom meet.
    static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 97u};
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = 20000 + static_cast<int>(next.fetch_add(1) % 12000u);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free loopback port");
}

}  // namespace kelmor::platform::testing
