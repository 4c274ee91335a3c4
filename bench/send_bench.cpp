// Stop → first request byte, and the memory a send adds, for recordings of
// 60 s, 5 min and 1 h sent to Mistral, OpenAI and Google. The recording is
// captured through the real data callback (48 kHz, 100 ms blocks); the
// timed stretch is what follows the capture thread's end: the resampler's
// tail, to_wav, hold and send with the real HTTP client, up to the moment a
// loopback listener reads the request's first byte. No TLS, no DNS; the key
// comes from the tests' in-memory secret store.
#include "audio/capture.h"
#include "compare.h"
#include "dictation/dictation.h"
#include "net/http.h"
#include "store/unsent.h"
#include "store/vault.h"
#include "stt/stt.h"
#include "support/fake_secret_store.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kelmor;
using Clock = std::chrono::steady_clock;
using providers::SttProviderId;

// Milliseconds allowed from stop to the first request byte. It is used twice: as the divisor of a
// reported counter and as the limit that register_goals sets.
constexpr double kGoalMs = 50.0;
// Resident memory a send may add, as a multiple of the WAV's size: for a WAV of 100 MB, 150 MB
// added is a ratio of 1.5.
constexpr double kMemoryGoal = 1.5;

// Accepts connections on 127.0.0.1 and answers every request with the
// provider's smallest valid answer; notes when an armed request's first
// byte arrives.
class Listener {
public:
    // The port is left at zero, so the kernel picks a free one and getsockname reads it back for
    // root(). The thread starts last because accept_loop needs the listening socket.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { accept_loop(); });
    }
    ~Listener() {
        // The flag is set before the socket is shut down, so the accept that then fails ends the
        // loop instead of being retried. The accept thread is joined before connections_ is
        // walked, because it is the thread that appends to it. Each serve thread ends once its
        // connection closes or fails, so these joins wait for the client to let go.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto& t : connections_) t.join();
    }

    std::string root() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Called before each timed send. The old time is cleared before the flag is raised; the other
    // way round, a byte arriving in between could have its time erased.
    void arm() {
        first_byte_ = Clock::time_point{};
        armed_ = true;
    }
    Clock::time_point first_byte() const { return first_byte_; }

private:
    void accept_loop() {
        while (!stopping_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            connections_.emplace_back([this, c] { serve(c); });
        }
    }

    // Answers one request after another on the same connection until the client closes it. The
    // client has to wait for each answer before sending its next request, since whatever is left
    // in head is cleared at the top of the loop.
    void serve(int c) {
        std::vector<char> buf(1 << 20);
        std::string head;
        while (true) {
            head.clear();
            size_t pos = std::string::npos;
            while (pos == std::string::npos) {
                const ssize_t n = ::read(c, buf.data(), 1);  // the first byte alone, to time it
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                // Only the first byte of a request finds head empty, and the exchange lets a
                // single request take the time even with several connections open.
                if (head.empty() && armed_.exchange(false)) first_byte_ = Clock::now();
                head.append(buf.data(), static_cast<size_t>(n));
                // Takes what has already arrived without blocking. When there is nothing, the loop
                // goes back to the blocking one-byte read.
                const ssize_t more = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
                if (more > 0) head.append(buf.data(), static_cast<size_t>(more));
                pos = head.find("\r\n\r\n");
            }
            size_t length = 0;
            // Header names may come in any case, so the search runs on a lowercased copy of the
            // head.
            std::string lower = head.substr(0, pos);
            for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (const auto at = lower.find("content-length:"); at != std::string::npos) {
                // 15 is the length of "content-length:"; stoull skips the space after it and stops
                // at the line's end. Without this header the body counts as empty.
                length = std::stoull(lower.substr(at + 15));
            }
            // Part of the body may have come with the head: 300 bytes read with the blank line
            // found at 200 leave 300 - 200 - 4 = 96 body bytes.
            size_t have = head.size() - pos - 4;
            while (have < length) {
                // Body bytes overwrite each other in buf and are not collected, because this
                // listener shares the process whose memory is being measured.
                const ssize_t n = ::read(c, buf.data(), std::min(buf.size(), length - have));
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                have += static_cast<size_t>(n);
            }
            const std::string body = head.find("/google-speech/") != std::string::npos
                                         ? R"({"results":[{"alternatives":[{"transcript":"x"}]}]})"
                                         : R"({"text":"x"})";
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body;
            if (::write(c, reply.data(), reply.size()) < 0) {
                ::close(c);
                return;
            }
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> armed_{false};
    // Written by a serve thread and read by the benchmark's thread, hence atomic.
    std::atomic<Clock::time_point> first_byte_{};
    std::thread thread_;
    std::vector<std::thread> connections_;
};

// Resident memory of the whole process, from the second field of statm, which counts pages: 25600
// pages of 4096 bytes are 104857600 bytes. It is 0 when the file cannot be read.
size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The listener is declared first so that its port is known when the constructor builds the
// endpoints, and so that it is destroyed last, after the service that talks to it.
struct World {
    Listener listener;
    std::shared_ptr<testing::FakeSecretStore> secrets = std::make_shared<testing::FakeSecretStore>();
    std::filesystem::path folder = std::filesystem::temp_directory_path() / "kelmor-bench-send";
    std::unique_ptr<dictation::Dictation> service;

    World() {
        for (auto group : {secrets::KeyGroup::Mistral, secrets::KeyGroup::OpenAi, secrets::KeyGroup::Google}) {
            secrets->put_text(secrets::SecretName::api_key(group), "sk-bench");
        }
        auto http = providers::Http::create(providers::Endpoints::under_root_for_testing(listener.root()));
        auto stt = std::make_shared<const pipeline::SttClientOf>(providers::Stt(std::move(*http)));
        auto unsent = std::make_shared<unsent::UnsentStore>(
            folder, vault::Vault(secrets, secrets::SecretName::api_key(secrets::KeyGroup::Anthropic)));
        service = std::make_unique<dictation::Dictation>(stt, secrets, unsent);
    }
};

// Built at the first call and shared by all cases, so the listener and the HTTP client carry over
// from one case to the next.
World& world() {
    static World w;
    return w;
}

// A capture callback that has taken `seconds` of 48 kHz speech-like input.
std::unique_ptr<audio::CaptureCallback> captured(double seconds, std::shared_ptr<audio::SampleBuffer> buffer) {
    auto callback = std::make_unique<audio::CaptureCallback>(buffer, nullptr, audio::SampleFormat::I16, 1);
    callback->encode_at(48000);
    const size_t block = 4800;
    std::vector<int16_t> pcm(block);
    // 60 s gives 2880000 samples, which is 600 blocks of 4800.
    const auto total = static_cast<size_t>(seconds * 48000);
    for (size_t at = 0; at < total; at += block) {
        for (size_t i = 0; i < block; ++i) {
            // Time runs on from the start of the recording, so the waves do not jump between
            // blocks. The amplitudes add up to at most 8500, well inside int16_t.
            const double t = static_cast<double>(at + i) / 48000;
            pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 220 * t) + 2500 * std::sin(2 * M_PI * 1370 * t));
        }
        (*callback)(std::span(reinterpret_cast<const uint8_t*>(pcm.data()), std::min(block, total - at) * 2));
    }
    return callback;
}

void BM_stop_to_first_byte(benchmark::State& state) {
    const auto provider = static_cast<SttProviderId::Value>(state.range(0));
    const double seconds = static_cast<double>(state.range(1));
    World& w = world();
    settings::DictationSettings settings;
    settings.provider = SttProviderId(provider);
    settings.language = language::DictationLanguage(language::SpokenLanguage::known("en-US"));
    double worst_ms = 0, peak_ratio = 0, held_mb = 0;
    for (auto _ : state) {
        auto buffer = std::make_shared<audio::SampleBuffer>();
        auto callback = captured(seconds, buffer);
        // Taken after the capture, so the samples already in memory do not count as added by the
        // send.
        const size_t before = rss_bytes();
        std::atomic<bool> sending{true};
        std::atomic<size_t> peak{before};
        std::thread sampler([&] {
            // This thread alone writes peak while it runs, so a separate load and store are
            // enough. Starting from before keeps the later unsigned subtraction from wrapping.
            while (sending) {
                peak = std::max(peak.load(), rss_bytes());
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        w.listener.arm();
        const auto start = Clock::now();
        // What Recorder::stop's thread does after the stream ends, then the
        // command layer's to_wav and hold, then the send.
        audio::Recording rec{{}, 48000, callback->finish_wav()};
        // Swapping hands the samples over without a second copy, which would show up in the
        // measured memory.
        rec.samples.swap(buffer->samples);
        // Computed here because the next line moves from rec; likewise the WAV's size is read
        // before hold takes the vector.
        const double secs = static_cast<double>(rec.samples.size()) / rec.rate;
        std::vector<uint8_t> wav = std::move(rec).to_wav();
        held_mb = static_cast<double>(wav.size()) / 1e6;
        const uint64_t id = w.service->hold(std::move(wav), secs);
        auto sent = w.service->send(dictation::SendSource{dictation::SendSource::Pending{id}}, settings,
                                    language::SpokenLanguage::known("en-US"), "Speaker", 0, true);
        // The sampler is stopped before the result is checked: leaving the loop with the thread
        // still joinable would terminate the program.
        sending = false;
        sampler.join();
        if (!sent) {
            state.SkipWithError(sent.error().message().c_str());
            break;
        }
        const double ms = std::chrono::duration<double, std::milli>(w.listener.first_byte() - start).count();
        // The library takes seconds: 12 ms is passed as 0.012. The wait for the answer is not part
        // of it.
        state.SetIterationTime(ms / 1000);
        worst_ms = std::max(worst_ms, ms);
        peak_ratio = std::max(peak_ratio, static_cast<double>(peak - before) / (held_mb * 1e6));
    }
    // The time and the memory ratio are the worst of the iterations, not means. The counter names
    // "worst ms" and "peak added ÷ held" must match those given in register_goals.
    state.counters["worst ms"] = worst_ms;
    state.counters["÷ 50 ms goal"] = worst_ms / kGoalMs;
    state.counters["held MB"] = held_mb;
    state.counters["peak added ÷ held"] = peak_ratio;
    state.counters["÷ 1.5 goal"] = peak_ratio / kMemoryGoal;
    state.SetLabel(std::string(SttProviderId(provider).name()));
}

// Three providers by three lengths make nine cases, with the provider first, as the benchmark
// reads its ranges. register_goals repeats the same lists.
void lengths(benchmark::internal::Benchmark* b) {
    for (auto p : {SttProviderId::Mistral, SttProviderId::OpenAi, SttProviderId::Google}) {
        for (int seconds : {60, 300, 3600}) b->Args({static_cast<int64_t>(p), seconds});
    }
}

BENCHMARK(BM_stop_to_first_byte)->Apply(lengths)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

bool register_goals() {
    for (auto p : {SttProviderId::Mistral, SttProviderId::OpenAi, SttProviderId::Google}) {
        for (int seconds : {60, 300, 3600}) {
            // Must equal the name the library gives the case, including the suffixes that come
            // from Iterations(3) and UseManualTime(); a change to either has to be made here too.
            const std::string name = "BM_stop_to_first_byte/" + std::to_string(static_cast<int>(p)) + "/" +
                                     std::to_string(seconds) + "/iterations:3/manual_time";
            bench::goal(name, "worst ms", kGoalMs);
            // The memory ratio is reported for every length but has a goal only for the hour.
            if (seconds == 3600) bench::goal(name, "peak added ÷ held", kMemoryGoal);
        }
    }
    return true;
}
// Initialising this constant is what runs the registration, without a call from main.
const bool kGoals = register_goals();

}  // namespace
