// support/sound_server.h — a private PipeWire session for one test, as a Debian
// desktop has it: pipewire, wireplumber and pipewire-pulse started by pid on
// a bus, runtime folder and HOME of their own, with a virtual microphone fed
// through a FIFO and a virtual speaker that writes into one, and libasound of
// this process reaching it through pipewire-alsa's own configuration files
// (and nothing else of the machine's).
// Guarantees: every process started here is ended by its pid; every wait is
// bounded; the environment this process had is restored at the end.
#pragma once

#include "support/alsa_devices.h"
#include "support/temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::testing {

// One program started with its output in a log file; ended (its whole
// process group) when the object goes.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // SIGKILL, then waits for it.
    void kill_now();

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

class SoundServer {
public:
    // The microphone's and the speaker's format, both S16_LE.
    static constexpr unsigned kRate = 48000;
    static constexpr unsigned kMicChannels = 1;
    static constexpr unsigned kSpeakerChannels = 2;

    // Why no session can run here (a program or pipewire-alsa missing), or nothing.
    static std::optional<std::string> unavailable();

    SoundServer();
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Starts the session and waits until the microphone and the speaker are
    // there; a reason when it did not come up (with the programs' logs).
    std::optional<std::string> start();
    // Ends the sound server as a crash or a restart does: pipewire killed by
    // its pid, then the session manager and the pulse server it leaves behind.
    void kill_server();
    // The sound server's pid.
    pid_t server_pid() const;

    // The FIFO the virtual microphone reads, held open for reading and writing.
    int mic_fd() const { return mic_fd_; }
    // Feeds the microphone a 440 Hz tone at half scale for that long (then
    // zeros), in real time after a head start of a second: a feeder late on
    // a busy machine must not leave gaps in the sound.
    std::unique_ptr<FifoFeeder> feed_tone(double seconds) const;
    // The FIFO the virtual speaker writes into, held open the same way.
    int speaker_fd() const { return speaker_fd_; }
    const std::filesystem::path& folder() const { return dir_.path(); }

private:
    std::map<std::string, std::string> env() const;
    std::string logs() const;

    TempDir dir_;
    std::unique_ptr<OwnAlsaConfig> alsa_;
    std::map<std::string, std::optional<std::string>> saved_env_;
    int mic_fd_ = -1;
    int speaker_fd_ = -1;
    std::string bus_;
    std::unique_ptr<Process> dbus_;
    std::unique_ptr<Process> pipewire_;
    std::unique_ptr<Process> wireplumber_;
    std::unique_ptr<Process> pulse_;
};

// This process's resident memory in bytes.
size_t resident_bytes();

// The CPU time (user and system) the threads of this process with that
// name have taken so far, in seconds.
double thread_cpu_seconds(const std::string& name);

}  // namespace kelmor::testing
