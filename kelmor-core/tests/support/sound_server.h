// support/sound_server.h — a private sound server for one test, as a Debian
// desktop has it: a PipeWire session (pipewire, wireplumber and
// pipewire-pulse on a bus of their own) or a PulseAudio server (Debian's,
// installed or unpacked into .tools/pulseaudio by scripts/unpack-pulseaudio,
// with a configuration of its own), started by pid in a runtime folder and
// HOME of their own, with a virtual microphone fed through a FIFO and a
// virtual speaker that writes into one, and libasound of this process
// reaching it through the server's own ALSA plugin and configuration files
// (and nothing else of the machine's).
// Guarantees: every process started here is ended by its pid; every wait is
// bounded; a hung server is let go on before it is ended; the environment
// this process had is restored at the end.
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
    enum class Kind { PipeWire, PulseAudio };

    // The microphone's and the speaker's format, both S16_LE.
    static constexpr unsigned kRate = 48000;
    static constexpr unsigned kMicChannels = 1;
    static constexpr unsigned kSpeakerChannels = 2;

    // Why no server of that kind can run here (a program or the ALSA plugin
    // missing), or nothing.
    static std::optional<std::string> unavailable(Kind kind = Kind::PipeWire);
    static const char* name(Kind kind) { return kind == Kind::PipeWire ? "PipeWire" : "PulseAudio"; }

    explicit SoundServer(Kind kind = Kind::PipeWire);
    ~SoundServer();
    SoundServer(const SoundServer&) = delete;
    SoundServer& operator=(const SoundServer&) = delete;

    // Starts the session and waits until the microphone and the speaker are
    // there; a reason when it did not come up (with the programs' logs).
    std::optional<std::string> start();
    // Ends the sound server as a crash or a restart does: pipewire killed by
    // its pid, then the session manager and the pulse server it leaves
    // behind; or pulseaudio killed by its pid.
    void kill_server();
    // The sound server's pid.
    pid_t server_pid() const;
    // Runs PipeWire's graph at that many frames a cycle from now on
    // (clock.force-quantum, as some hardware set-ups need); false when it
    // did not take.
    bool force_quantum(unsigned frames);
    // Stops the server as one stuck on a device is (SIGSTOP): its socket
    // still takes connections, and nothing answers on them.
    void hang();
    // Lets a hung server go on (SIGCONT).
    void resume();

    Kind kind() const { return kind_; }
    // The microphone's device id: "default" under PipeWire; under PulseAudio
    // "pulse", as its plugin lists its default device only beside a sound card.
    std::string mic_device() const { return kind_ == Kind::PipeWire ? "default" : "pulse"; }
    // The FIFO the virtual microphone reads, held open for reading and
    // writing (under PulseAudio the server makes it anew at each start).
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
    std::optional<std::string> start_pipewire();
    std::optional<std::string> start_pulseaudio();

    Kind kind_;
    bool hung_ = false;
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
    std::unique_ptr<Process> pulseaudio_;
};

// This process's resident memory in bytes.
size_t resident_bytes();

// The CPU time (user and system) the threads of this process with that
// name have taken so far, in seconds.
double thread_cpu_seconds(const std::string& name);

// How many threads of this process have that name.
size_t thread_count(const std::string& name);

}  // namespace kelmor::testing
