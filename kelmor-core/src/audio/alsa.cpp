#include "audio/alsa.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <mutex>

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
    return out;
}

bool has_sound_card() {
    silence_library_errors();
    int card = -1;
    return snd_card_next(&card) == 0 && card >= 0;
}

std::string error_text(int code) {
    if (code == -EHOSTDOWN || code == -ECONNREFUSED) return std::string(kNoSoundServer);
    return snd_strerror(code);
}

Result<Pcm, int> open_pcm(const std::string& name, snd_pcm_stream_t stream) {
    silence_library_errors();
    snd_pcm_t* pcm = nullptr;
    if (const int rc = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK); rc < 0) return unexpected(rc);
    return Pcm(pcm);
}

}  // namespace kelmor::audio::alsa
