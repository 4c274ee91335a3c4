// services.h — the service objects of the core, one per process, and the few
// pieces of run-time state the commands share (the running recording, the
// running live transcription, the recording counter, why a recording's
// capture failed, the page's UI language).
// Guarantees: building touches neither the data folder nor the credential
// store (keys are read or created on first use); every service shares the one
// HTTP client and the one credential store; the kept recordings and the draft
// share one data-key cache, the history has its own.
// Not here: what the commands do with them (commands/).
#pragma once

#include "ai/assistant.h"
#include "base/result.h"
#include "dictation/dictation.h"
#include "microphone.h"
#include "net/error.h"
#include "net/http.h"
#include "readaloud/reader.h"
#include "store/draft.h"
#include "store/draft_keeper.h"
#include "store/history.h"
#include "store/secrets.h"
#include "store/settings.h"
#include "store/vault.h"
#include "stt/stt.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

namespace kelmor::desktop {

// The live transcription of one recording.
struct LiveRun {
    std::unique_ptr<LiveFeed> session;
    uint64_t generation = 0;  // the recording it belongs to
    size_t fed = 0;           // samples of the recording pushed so far
};

// Why a recording's capture ended by itself, kept for its stop to tell.
struct RecordingFailure {
    uint64_t generation = 0;  // the recording it belongs to
    audio::AudioError error;
};

// A value behind its own mutex. Lock order wherever two are held: the live
// slot, then the recorder slot. The failure slot is never held with another.
template <typename T>
class Guarded {
public:
    class Locked {
    public:
        explicit Locked(Guarded& g) : lock_(g.mutex_), value_(&g.value_) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Locked lock() { return Locked(*this); }

private:
    std::mutex mutex_;
    T value_{};
};

class Services {
public:
    // Everything inside data_folder, which need not exist. Only the HTTP
    // client can fail to be built.
    static Result<std::unique_ptr<Services>, providers::ProviderError> create(
        const std::filesystem::path& data_folder, providers::Endpoints endpoints = providers::Endpoints::defaults(),
        secrets::SharedSecretStore store = nullptr);

    providers::Http http;
    providers::Stt stt;
    dictation::Dictation dictation;  // owns the kept-recordings store
    assistant::Assistant assistant;
    history::HistoryStore history;
    draft::DraftStore draft;
    // Every save and take of the draft goes through it: one write at a time.
    draft::DraftKeeper draft_keeper{draft};
    std::filesystem::path restart_mark;
    secrets::SharedSecretStore secrets;
    // Over its own copy of the client; tests put one with shorter waits in.
    std::shared_ptr<::kelmor::reader::Reader> reader;
    std::shared_ptr<Microphone> microphone;     // ALSA unless a test puts another in
    std::shared_ptr<LiveService> live_service;  // the real-time service at the Mistral address
    // Before the recorder: a capture still running while Services goes
    // away may report its failure until the recorder itself is gone.
    Guarded<std::optional<RecordingFailure>> recording_failure;
    Guarded<std::unique_ptr<ActiveRecording>> recorder;
    Guarded<std::optional<LiveRun>> live;
    std::atomic<uint64_t> recording_generation{0};
    Guarded<settings::UiLanguage> ui_language{settings::UiLanguage(settings::UiLanguage::En)};

    // The kept recordings and the draft share unsent_vault, and so one cached key.
    Services(providers::Http http, secrets::SharedSecretStore secrets, const vault::Vault& unsent_vault,
             const std::filesystem::path& data_folder);
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;
};

}  // namespace kelmor::desktop
