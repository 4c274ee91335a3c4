#include "audio/alsa.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace kelmor::audio::alsa {
namespace {

void drop_error(const char*, int, const char*, int, const char*, ...) {}

// snd_device_name_get_hint returns malloc'ed text or null.
std::string take_hint(const void* hint, const char* id) {
    char* raw = snd_device_name_get_hint(hint, id);
    if (!raw) return {};
    std::string s(raw);
    std::free(raw);
    return s;
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
        const size_t end = std::min(s.find('\n', start), s.size());
        if (end > start) out.emplace_back(s, start, end - start);
        start = end + 1;
    }
    return out;
}

enum class Server { None, PipeWire, PulseAudio };

// The sound server whose plugin the PCM of that name is, as the
// configuration defines it (a definition that only names another PCM is
// followed once).
Server server_of(snd_config_t* top, const std::string& name) {
    snd_config_t* pcms = nullptr;
    if (snd_config_search(top, "pcm", &pcms) < 0) return Server::None;
    std::string wanted = name;
    for (int hop = 0; hop < 2; ++hop) {
        snd_config_t* def = nullptr;
        if (snd_config_search(pcms, wanted.c_str(), &def) < 0) return Server::None;
        const char* text = nullptr;
        if (snd_config_get_type(def) == SND_CONFIG_TYPE_STRING && snd_config_get_string(def, &text) == 0 && text) {
            wanted = text;
            continue;
        }
        snd_config_t* type = nullptr;
        if (snd_config_search(def, "type", &type) < 0 || snd_config_get_string(type, &text) < 0 || !text)
            return Server::None;
        const std::string_view t(text);
        if (t == "pipewire") return Server::PipeWire;
        if (t == "pulse") return Server::PulseAudio;
        return Server::None;
    }
    return Server::None;
}

// How a server's socket takes a connection, from none to every one: a hung
// server's still does (its listen queue) until the queue is full, and then
// refuses at once with EAGAIN; a gone one refuses, or has left no socket.
enum class Reach : uint8_t { None, Hung, Accepts };

// Probed without blocking: a Unix socket's connect either is queued or fails.
Reach probe(const std::string& path) {
    sockaddr_un addr{};
    if (path.empty() || path.size() >= sizeof addr.sun_path) return Reach::Accepts;  // not ours to judge
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return Reach::Accepts;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    ::close(fd);
    if (rc == 0 || error == EINPROGRESS) return Reach::Accepts;
    return error == EAGAIN ? Reach::Hung : Reach::None;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// How the server's socket takes connections, where its address is one this
// can tell; any other address counts as taking them.
Reach reach(Server server) {
    namespace fs = std::filesystem;
    if (server == Server::PipeWire) {
        // As the plugin finds it: the remote's name, in the runtime folder.
        std::string remote = env("PIPEWIRE_REMOTE");
        if (remote.empty()) remote = "pipewire-0";
        if (remote.front() == '/') return probe(remote);
        std::string dir = env("PIPEWIRE_RUNTIME_DIR");
        if (dir.empty()) dir = env("XDG_RUNTIME_DIR");
        if (dir.empty()) return Reach::Accepts;
        return probe((fs::path(dir) / remote).string());
    }
    // PulseAudio: the servers named in PULSE_SERVER, else the user's socket
    // and the system-wide one; the best of them.
    std::vector<std::string> sockets;
    if (const std::string listed = env("PULSE_SERVER"); !listed.empty()) {
        std::istringstream entries(listed);
        for (std::string entry; entries >> entry;) {
            if (entry.front() == '{') entry.erase(0, entry.find('}') == std::string::npos ? 0 : entry.find('}') + 1);
            if (entry.starts_with("unix:")) entry.erase(0, 5);
            if (entry.empty() || entry.front() != '/') return Reach::Accepts;  // a network server: not judged here
            sockets.push_back(entry);
        }
    } else {
        if (const std::string dir = env("PULSE_RUNTIME_PATH"); !dir.empty())
            sockets.push_back((fs::path(dir) / "native").string());
        if (const std::string dir = env("XDG_RUNTIME_DIR"); !dir.empty())
            sockets.push_back((fs::path(dir) / "pulse" / "native").string());
        sockets.push_back("/var/run/pulse/native");
    }
    Reach best = Reach::None;
    for (const auto& s : sockets) best = std::max(best, probe(s));
    return best;
}

bool runs(Server server) { return reach(server) != Reach::None; }

}  // namespace

void silence_library_errors() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(drop_error); });
}

Result<std::vector<Hint>, int> pcm_hints() {
    silence_library_errors();
    void** hints = nullptr;
    if (const int rc = snd_device_name_hint(-1, "pcm", &hints); rc < 0) return unexpected(rc);
    std::vector<Hint> out;
    for (void** h = hints; *h; ++h) {
        std::string name = take_hint(*h, "NAME");
        if (name.empty() || name == "null") continue;
        // No IOID means the device works both ways.
        const std::string io = take_hint(*h, "IOID");
        out.push_back(
            {std::move(name), lines(take_hint(*h, "DESC")), io.empty() || io == "Input", io.empty() || io == "Output"});
    }
    snd_device_name_free_hint(hints);
    // Each server is asked once, by its socket.
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0) return out;
    std::optional<bool> pipewire, pulse;
    for (auto& h : out) {
        const Server server = server_of(top, h.name);
        if (server == Server::None) continue;
        std::optional<bool>& known = server == Server::PipeWire ? pipewire : pulse;
        if (!known) known = runs(server);
        h.server_absent = !*known;
    }
    snd_config_unref(top);
    return out;
}

bool server_absent(const std::vector<Hint>& hints, bool input) {
    for (const auto& h : hints) {
        if (h.server_absent && (input ? h.input : h.output)) return true;
    }
    return false;
}

bool has_sound_card() {
    silence_library_errors();
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}

bool no_server_code(int code) { return code == -EHOSTDOWN || code == -ECONNREFUSED; }

std::string error_text(int code) {
    if (no_server_code(code)) return std::string(kNoSoundServer);
    return snd_strerror(code);
}

bool server_hung() { return reach(Server::PulseAudio) == Reach::Hung || reach(Server::PipeWire) == Reach::Hung; }

bool server_present() { return runs(Server::PulseAudio) || runs(Server::PipeWire); }

bool server_gone(const std::string& pcm) {
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0) return false;
    const Server server = server_of(top, pcm);
    snd_config_unref(top);
    return server != Server::None && !runs(server);
}

Cause open_cause(const std::string& pcm, int code) {
    if (!no_server_code(code)) return Cause::Device;
    snd_config_t* top = nullptr;
    if (snd_config_update_ref(&top) < 0) return Cause::NoSoundServer;
    const Server server = server_of(top, pcm);
    snd_config_unref(top);
    if (server != Server::None && runs(server)) return Cause::NoAnswer;
    return Cause::NoSoundServer;
}

Result<Pcm, int> open_pcm(const std::string& name, snd_pcm_stream_t stream) {
    silence_library_errors();
    snd_pcm_t* pcm = nullptr;
    if (const int rc = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK); rc < 0) return unexpected(rc);
    return Pcm(pcm);
}

}  // namespace kelmor::audio::alsa
