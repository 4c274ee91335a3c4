#include "platform/session.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace kelmor::platform {

namespace {

tl::expected<std::filesystem::path, PlatformError> under(const char* base, const char* what, std::string_view id) {
    if (!base || !*base || !g_path_is_absolute(base))
        return tl::unexpected(PlatformError(std::string("the user's ") + what + " folder is unknown"));
    return std::filesystem::path(base) / std::string(id);
}

}  // namespace

namespace {
void start_engine();
}  // namespace

tl::expected<void, PlatformError> open_display() {
    if (gtk_init_check(nullptr, nullptr)) {
        start_engine();
        return {};
    }
    const char* x = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!wayland || !*wayland))
        return tl::unexpected(
            PlatformError("a graphical session is needed, and neither DISPLAY nor WAYLAND_DISPLAY is set"));
    std::string which = x && *x ? std::string("X display ") + x : std::string("Wayland display ") + wayland;
    return tl::unexpected(PlatformError("a graphical session is needed, and the " + which + " could not be opened"));
}

bool wayland_session() {
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) return true;
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) return true;
#endif
    return false;
}

tl::expected<std::filesystem::path, PlatformError> user_config_dir(std::string_view id) {
    return under(g_get_user_config_dir(), "configuration", id);
}

tl::expected<std::filesystem::path, PlatformError> user_data_dir(std::string_view id) {
    return under(g_get_user_data_dir(), "data", id);
}

tl::expected<void, PlatformError> make_private_folder(const std::filesystem::path& folder) {
    // Each missing folder of the path is made with this mode; existing ones are left alone.
    if (g_mkdir_with_parents(folder.c_str(), 0700) == 0) return {};
    const int err = errno;
    return tl::unexpected(PlatformError("could not create " + folder.string() + ": " + g_strerror(err)));
}

tl::expected<void, PlatformError> make_user_folders(std::string_view id) {
    const auto cache = under(g_get_user_cache_dir(), "cache", id);
    for (const auto& folder : {user_config_dir(id), user_data_dir(id), cache}) {
        if (!folder) return tl::unexpected(folder.error());
        if (auto made = make_private_folder(*folder); !made) return made;
    }
    return {};
}

namespace {

std::atomic<int> end_wakeup{-1};
std::atomic<bool> end_held{false};  // hold_end_signals ran: early ones wait for the loop
std::atomic<int> end_signals_seen{0};
std::atomic<std::int64_t> first_end_signal{0};  // CLOCK_MONOTONIC, in nanoseconds
std::atomic<std::int64_t> end_grace{0};

std::int64_t monotonic_now() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Inside a handler the signal is blocked: raised again, it ends the process
// as its default does once the handler has returned.
void end_as_by_default(int signal) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
}

// The first signal asks the main loop to end the program; a second one soon
// after is the same request again. Any later one comes when that loop did not
// get to it (it is stuck, or still saving): the process ends at once.
// Before on_end_signals there is no loop yet: the first is held for it.
void on_end_signal(int signal) {
    const int saved = errno;
    const int wakeup = end_wakeup.load();
    if (wakeup < 0 && !end_held.load()) {
        end_as_by_default(signal);
    } else {
        const std::int64_t now = monotonic_now();
        std::int64_t unset = 0;
        first_end_signal.compare_exchange_strong(unset, now);
        const int seen = end_signals_seen.fetch_add(1);
        if (seen == 0) {
            const std::uint64_t one = 1;
            if (wakeup >= 0) (void)!::write(wakeup, &one, sizeof one);
        } else if (seen > 1 || now - first_end_signal.load() >= end_grace.load()) {
            end_as_by_default(signal);
        }
    }
    errno = saved;
}

int engine_signal() {
    const char* named = std::getenv("JSC_SIGNAL_FOR_GC");
    if (named && *named) {
        char* rest = nullptr;
        const long number = std::strtol(named, &rest, 10);
        if (*rest == '\0' && number > 0 && number <= SIGRTMAX) return static_cast<int>(number);
    }
    return SIGUSR1;
}

struct sigaction engine_action {};

// The engine sends its signal to its own threads (pthread_kill); from any
// other sender it would find no thread waiting to be suspended.
void on_engine_signal(int signal, siginfo_t* info, void* context) {
    if (info && info->si_code == SI_TKILL && info->si_pid == ::getpid()) {
        if (engine_action.sa_flags & SA_SIGINFO) engine_action.sa_sigaction(signal, info, context);
        else engine_action.sa_handler(signal);
        return;
    }
    on_end_signal(signal);
}

bool has_default_action(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == SIG_DFL;
}

// The signals whose default ends the process and that only ever come from
// outside it; the engine's own is taken over later (guard_engine_signal),
// or the engine would warn that it replaces a handler.
std::vector<int> outside_end_signals() {
    std::vector<int> out = {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU};
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) out.push_back(signal);
    std::erase(out, engine_signal());
    return out;
}

// Whether the end signals' handler is the signal's already (hold_end_signals
// set it before on_end_signals).
bool handled_by_us(int signal) {
    struct sigaction current {};
    return ::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO) &&
           current.sa_handler == on_end_signal;
}

// The end signals' handler where nothing else took the signal: SIGTERM,
// SIGINT and SIGHUP always, the others unless a library or the parent (an
// ignored one) chose otherwise. Each is let through where it was blocked.
void catch_end_signals() {
    struct sigaction action {};
    action.sa_handler = on_end_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigset_t caught;
    sigemptyset(&caught);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        ::sigaction(signal, &action, nullptr);
        sigaddset(&caught, signal);
    }
    for (const int signal : outside_end_signals())
        if (has_default_action(signal) || handled_by_us(signal)) {
            ::sigaction(signal, &action, nullptr);
            sigaddset(&caught, signal);
        }
    ::pthread_sigmask(SIG_UNBLOCK, &caught, nullptr);
}

// The web engine takes its signal as its first object's class is made (its
// threading starts then). Made here, while every thread blocks the signal
// since hold_end_signals, and guarded at once: one that came before is an
// end signal, and none reaches the engine's handler unguarded.
void start_engine() {
    const int signal = engine_signal();
    sigset_t engine;
    sigemptyset(&engine);
    sigaddset(&engine, signal);
    const timespec now{};
    siginfo_t info{};
    while (::sigtimedwait(&engine, &info, &now) == signal) on_end_signal(signal);
    g_type_class_unref(g_type_class_ref(webkit_website_data_manager_get_type()));
    guard_engine_signal();
}

}  // namespace

void hold_end_signals(std::chrono::milliseconds grace) {
    end_grace = std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
    end_held = true;
    catch_end_signals();
    sigset_t engine;
    sigemptyset(&engine);
    sigaddset(&engine, engine_signal());
    ::pthread_sigmask(SIG_BLOCK, &engine, nullptr);
}

void on_end_signals(std::function<void()> end, std::chrono::milliseconds grace) {
    const int wakeup = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeup < 0) return;
    end_grace = std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count();
    // Never freed: it lives as long as the watch does.
    auto* shared = new std::function<void()>(std::move(end));
    g_unix_fd_add(
        wakeup, G_IO_IN,
        +[](gint fd, GIOCondition, gpointer data) -> gboolean {
            std::uint64_t count = 0;
            (void)!::read(fd, &count, sizeof count);
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_CONTINUE;
        },
        shared);
    end_wakeup = wakeup;
    // One that came before is run now, at the loop's first turn.
    if (end_signals_seen.load() > 0) {
        const std::uint64_t one = 1;
        (void)!::write(wakeup, &one, sizeof one);
    }
    catch_end_signals();
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (const int signal : {SIGPIPE, SIGXFSZ})
        if (has_default_action(signal)) ::sigaction(signal, &ignore, nullptr);
}

void guard_engine_signal() {
    const int signal = engine_signal();
    struct sigaction current {};
    const bool read = ::sigaction(signal, nullptr, &current) == 0;
    const bool ours = (current.sa_flags & SA_SIGINFO) && current.sa_sigaction == on_engine_signal;
    const bool ignored = !(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN;
    if (read && !ours && !ignored) {
        struct sigaction action {};
        if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) {
            action.sa_handler = on_end_signal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
        } else {
            engine_action = current;
            // As the engine asked for its own: the same blocked signals and flags.
            action = current;
            action.sa_sigaction = on_engine_signal;
            action.sa_flags |= SA_SIGINFO;
        }
        ::sigaction(signal, &action, nullptr);
    }
    // Held since the start (hold_end_signals): one that waited comes now.
    sigset_t engine;
    sigemptyset(&engine);
    sigaddset(&engine, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &engine, nullptr);
}

}  // namespace kelmor::platform
