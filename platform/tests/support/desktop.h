// desktop.h — a private desktop for one window test: its own X display, its own
// session bus, its own HOME, and the processes started in it.
// Guarantees: everything started here is ended by its id when the object goes
// (each child leads its own process group, so its helpers go with it); every
// wait is bounded.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::platform::testing {

using namespace std::chrono_literals;

// A started process with its standard output read line by line.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& cwd);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // The bounds only catch a hang: a sanitized program starting its page on
    // a loaded two-core machine has been seen to need more than 30 s.
    // The next line of its output, or nothing when it ends or the time is up.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = 90s);
    // Reads lines until one begins with the prefix; the whole line, or nothing.
    std::optional<std::string> wait_for(std::string_view prefix, std::chrono::milliseconds timeout = 90s);
    // Its exit status once it has ended, or nothing when the time is up.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 90s);
    // Whether it has ended its own work in time: reaped, or its main thread
    // gone in an exit that runs none of its code again. The kernel may take
    // seconds more to free a sanitized process's memory on a busy machine.
    bool wait_ended(std::chrono::milliseconds timeout);
    bool running();
    // Ends it and its process group now: a polite signal, then a kill.
    void stop();
    // What it wrote so far, for failure messages.
    const std::string& transcript() const { return transcript_; }
    // All it wrote: what is read so far and what comes until its output ends
    // or the time is up. For failure messages of a test that read nothing.
    const std::string& drain(std::chrono::milliseconds timeout = 2s);
    // All it wrote, read to the end of its output (it and the helpers that
    // share its output, such as page processes, have gone); nothing when the
    // output has not ended in time. For checks of what it printed.
    std::optional<std::string> output_to_end(std::chrono::milliseconds timeout = 90s);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffer_;
    std::string transcript_;
    std::optional<int> status_;
};

class Desktop {
public:
    enum class Bus { own, none };
    explicit Desktop(Bus bus = Bus::own);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // The environment of a program started on this desktop.
    std::map<std::string, std::string> env() const;
    const std::string& display() const { return display_; }
    // The session bus's address (one nobody listens at for Bus::none).
    const std::string& bus() const { return bus_; }
    const std::filesystem::path& home() const { return dir_; }

    // Starts a program on this desktop; it ends with the desktop at the latest.
    Child& start(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                 const std::map<std::string, std::string>& extra_env = {});

private:
    std::filesystem::path dir_;
    std::string display_;
    std::string bus_;
    std::vector<std::unique_ptr<Child>> children_;
    std::unique_ptr<Child> xvfb_;
    std::unique_ptr<Child> dbus_;
};

// Whether the process's main thread has exited (/proc/PID/stat says Z or X):
// it runs none of its code again, whoever is to reap it.
bool main_thread_exited(pid_t pid);

// A loopback TCP port that was free a moment ago, outside the ephemeral
// range; a listener that then fails to bind it should try the next one.
int free_port();

}  // namespace kelmor::platform::testing
