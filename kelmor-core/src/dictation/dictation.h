// dictation/dictation.h — the dictation service: recordings held in memory under
// numeric ids until they are sent, their transcription, and the send that
// asks for consent and keeps what could not be sent.
// Guarantees: apart from a recording too short to send, a held recording is
// never lost through a failure: it becomes a kept recording or is held again
// under its id, and one held again because keeping failed waits to be kept
// as soon as that works (keep_waiting). A held recording being transcribed
// stays in memory until its send has its text or has kept it; an ending
// takes it over (keep_at_end), and from then on that send neither gives
// its text nor keeps it: each recording has one owner, so it is never both
// transcribed and kept, nor kept twice. The held map's lock is never held
// across I/O or a request.
// Not here: cutting and sending parts (dictation/pipeline.h), the kept-recordings
// folder (store/unsent.h).
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "base/runtime.h"
#include "dictation/pipeline.h"
#include "net/error.h"
#include "store/language.h"
#include "store/secrets.h"
#include "store/settings.h"
#include "store/unsent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kelmor::dictation {

// The bytes of one WAV file, shared and never changed once made: copies
// share one buffer, so holding, transcribing and keeping never copy it.
class Wav {
public:
    Wav() = default;
    // Takes over a byte container (std::vector<uint8_t>, vault::Bytes).
    template <typename Bytes>
    static Wav of(Bytes&& bytes) {
        auto owner = std::make_shared<const std::decay_t<Bytes>>(std::forward<Bytes>(bytes));
        const std::span<const uint8_t> view(owner->data(), owner->size());
        return Wav(std::move(owner), view);
    }

    std::span<const uint8_t> bytes() const { return bytes_; }
    const std::shared_ptr<const void>& owner() const { return owner_; }

private:
    Wav(std::shared_ptr<const void> owner, std::span<const uint8_t> bytes) : owner_(std::move(owner)), bytes_(bytes) {}
    std::shared_ptr<const void> owner_;
    std::span<const uint8_t> bytes_;
};

// One held recording.
struct Pending {
    Wav wav;         // 16-bit PCM mono WAV, normally 16000 Hz
    double seconds;  // as its holder measured it
};

// The error of every dictation operation; message() is the user text.
class DictationError {
public:
    enum class Kind : uint8_t {
        Empty,
        NotPending,
        MissingKey,
        Unreadable,
        Provider,
        Secret,
        Unsent,
        Task,
        Kept,
        StillPending
    };

    static DictationError empty() { return DictationError(Kind::Empty, std::monostate{}); }
    // id: a held id in decimal digits or a kept recording's id unchanged.
    static DictationError not_pending(std::string id) { return DictationError(Kind::NotPending, std::move(id)); }
    static DictationError missing_key(secrets::KeyGroup group) { return DictationError(Kind::MissingKey, group); }
    static DictationError unreadable() { return DictationError(Kind::Unreadable, std::monostate{}); }
    static DictationError task(std::string cause) { return DictationError(Kind::Task, std::move(cause)); }
    // Sending failed for source's reason; the recording now is kept.
    static DictationError kept(unsent::UnsentRecording recording, DictationError source);
    // Sending failed for source's reason, keeping failed too, and the
    // recording is held again under id.
    static DictationError still_pending(DictationError source, uint64_t id);

    DictationError(providers::ProviderError e) : DictationError(Kind::Provider, std::move(e)) {}  // NOLINT: wraps
    DictationError(secrets::SecretError e) : DictationError(Kind::Secret, std::move(e)) {}        // NOLINT: wraps
    DictationError(unsent::UnsentError e)
        : DictationError(Kind::Unsent, UnsentPayload{std::move(e)}) {}               // NOLINT: wraps
    DictationError(runtime::TaskError e) : DictationError(Kind::Task, e.cause()) {}  // NOLINT: wraps

    Kind kind() const { return kind_; }
    std::string message() const;

    // The payloads; each accessor is valid for its kinds only.
    const std::string& id() const { return std::get<std::string>(payload_); }     // NotPending
    const std::string& cause() const { return std::get<std::string>(payload_); }  // Task
    secrets::KeyGroup group() const { return std::get<secrets::KeyGroup>(payload_); }
    const providers::ProviderError& provider() const { return std::get<providers::ProviderError>(payload_); }
    const secrets::SecretError& secret() const { return std::get<secrets::SecretError>(payload_); }
    const unsent::UnsentError& unsent() const { return std::get<UnsentPayload>(payload_).error; }
    // Kept and StillPending.
    const DictationError& source() const;
    const unsent::UnsentRecording& recording() const { return std::get<KeptPayload>(payload_).recording; }
    uint64_t pending_id() const { return std::get<StillPendingPayload>(payload_).id; }

    // The cause in a diagnostic line's words: a keyring that is there but
    // locked, closed or waiting is said to be so, not to be missing.
    std::string diagnostic() const;

    bool operator==(const DictationError& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

private:
    struct UnsentPayload {
        unsent::UnsentError error;
        bool operator==(const UnsentPayload& o) const {
            return error.kind() == o.error.kind() && error.message() == o.error.message();
        }
    };
    struct KeptPayload {
        unsent::UnsentRecording recording;
        std::shared_ptr<const DictationError> source;
        bool operator==(const KeptPayload& o) const { return recording == o.recording && *source == *o.source; }
    };
    struct StillPendingPayload {
        std::shared_ptr<const DictationError> source;
        uint64_t id;
        bool operator==(const StillPendingPayload& o) const { return id == o.id && *source == *o.source; }
    };
    using Payload = std::variant<std::monostate, std::string, secrets::KeyGroup, providers::ProviderError,
                                 secrets::SecretError, UnsentPayload, KeptPayload, StillPendingPayload>;

    DictationError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    Payload payload_;
};

// Runs the work on the blocking pool and waits for it. The work returns a
// Result whose error converts into DictationError; a worker that ended
// without a result gives DictationError::Task.
template <typename F>
auto off_thread(F&& work) -> Result<typename std::invoke_result_t<F&>::value_type, DictationError> {
    using Inner = std::invoke_result_t<F&>;
    auto done = runtime::off_thread(std::forward<F>(work));
    if (!done) return unexpected(DictationError(std::move(done).error()));
    Inner inner = std::move(*done);
    if (!inner) return unexpected(DictationError(std::move(inner).error()));
    if constexpr (std::is_void_v<typename Inner::value_type>) return {};
    else return std::move(*inner);
}

// What a send is about: a held recording, or a kept one by its id.
struct SendSource {
    struct Pending {
        uint64_t id;
    };
    struct Unsent {
        std::string id;
    };
    std::variant<Pending, Unsent> what;

    static SendSource pending(uint64_t id) { return {Pending{id}}; }
    static SendSource unsent(std::string id) { return {Unsent{std::move(id)}}; }
};

// The result of a send, written for the page with "kind" first.
class SendOutcome {
public:
    enum class Kind : uint8_t { Transcribed, NeedsConsent, Held };

    static SendOutcome transcribed(std::string text) { return SendOutcome(Kind::Transcribed, std::move(text), {}); }
    static SendOutcome needs_consent() { return SendOutcome(Kind::NeedsConsent, {}, {}); }
    // Consent was declined and the held recording was kept unsent.
    static SendOutcome held(unsent::UnsentRecording recording) {
        return SendOutcome(Kind::Held, {}, std::move(recording));
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const unsent::UnsentRecording& recording() const { return *recording_; }

    json::OrderedJson to_json() const;

private:
    SendOutcome(Kind kind, std::string text, std::optional<unsent::UnsentRecording> recording)
        : kind_(kind), text_(std::move(text)), recording_(std::move(recording)) {}
    Kind kind_;
    std::string text_;
    std::optional<unsent::UnsentRecording> recording_;
};

// The interface language's fallback spoken language and speaker label.
struct LanguageDefaults {
    language::SpokenLanguage fallback;
    std::string_view speaker_label;
};
LanguageDefaults language_defaults(settings::UiLanguage ui);

class Dictation {
public:
    using PendingMap = std::unordered_map<uint64_t, Pending>;

    // The held map with its lock; the lock is released when this goes.
    class Locked {
    public:
        PendingMap& operator*() const { return *map_; }
        PendingMap* operator->() const { return map_; }

    private:
        friend class Dictation;
        Locked(std::mutex& mutex, PendingMap& map) : lock_(mutex), map_(&map) {}
        std::unique_lock<std::mutex> lock_;
        PendingMap* map_;
    };

    // stt is normally a pipeline::SttClientOf around the shared Stt.
    Dictation(std::shared_ptr<const pipeline::SttClient> stt, secrets::SharedSecretStore secrets,
              std::shared_ptr<unsent::UnsentStore> unsent);
    Dictation(const Dictation&) = delete;
    Dictation& operator=(const Dictation&) = delete;

    // Ids count from 1 and are never given out twice in a process.
    uint64_t hold(std::vector<uint8_t> wav, double seconds);
    // An id that is not held is no error.
    void discard(uint64_t id);
    Result<Pending, DictationError> take_pending(uint64_t id);
    std::optional<double> pending_seconds(uint64_t id) const;
    Locked pending_map();

    // The kept recordings, also listed and deleted by the shell.
    const std::shared_ptr<unsent::UnsentStore>& unsent_store() const { return unsent_; }

    // Too short (under 0.3 s), the key, the decoding to 16 kHz, then the
    // pipeline. speaker_label is used only when speakers are separated.
    Result<std::string, DictationError> transcribe(const Wav& wav, double seconds,
                                                   const settings::DictationSettings& settings,
                                                   language::SpokenLanguage fallback_language,
                                                   std::string_view speaker_label);

    // The whole send: length check, key and consent gate, transcription, and keeping
    // or putting back what failed. now is the creation time of anything kept.
    Result<SendOutcome, DictationError> send(const SendSource& source, const settings::DictationSettings& settings,
                                             language::SpokenLanguage fallback_language, std::string_view speaker_label,
                                             uint64_t now, std::optional<bool> consent);
    Result<void, DictationError> check_exists(const SendSource& source);
    Result<SendOutcome, DictationError> send_now(const SendSource& source, const settings::DictationSettings& settings,
                                                 language::SpokenLanguage fallback_language,
                                                 std::string_view speaker_label, uint64_t now);
    // Fails unless the provider's key is stored, as a send without it would:
    // a held recording is kept (or held again).
    Result<void, DictationError> require_key(const SendSource& source, providers::SttProviderId provider, uint64_t now);
    // The failure of a held recording's send, once the recording is kept, or
    // held again under id when even that fails.
    DictationError keep_failed(uint64_t id, const Pending& pending, DictationError failure, uint64_t now);
    // Held → kept; on failure the recording is held again under id and waits.
    Result<unsent::UnsentRecording, DictationError> keep(uint64_t id, const Wav& wav, double seconds, uint64_t now);

    // A recording that could be neither sent nor kept, held again and kept
    // later: its held id and what it now is.
    struct KeptLater {
        uint64_t id;
        unsent::UnsentRecording recording;
    };
    // The recordings in memory, by why they are there.
    struct InMemory {
        size_t waiting = 0;  // could be neither sent nor kept (has_waiting)
        size_t sending = 0;  // taken by a send: being transcribed, or kept by it
        size_t held = 0;     // the rest: not sent yet, the user's consent awaited
        size_t total() const { return waiting + sending + held; }
    };
    InMemory in_memory() const;

    // What an ending's keeping did.
    struct KeptAtEnd {
        size_t kept = 0;
        size_t failed = 0;                  // held again; they wait
        std::optional<DictationError> why;  // the first failure's
    };
    // The program ends: from now on no send of a held recording starts, and
    // every recording being transcribed is taken from its send and kept, as
    // are those that wait when waiting_too, all without a keyring prompt.
    // One its own send keeps already is left to that send; one that
    // cannot be kept is held again and waits.
    KeptAtEnd keep_at_end(uint64_t now, bool waiting_too);

    // Whether a recording waits to be kept.
    bool has_waiting() const;
    // Tries to keep every waiting recording, without asking the user anything
    // (no keyring prompt); those kept leave the held map. A recording sent or
    // discarded meanwhile stays as the user left it.
    std::vector<KeptLater> keep_waiting(uint64_t now);
    // Called (from any thread) whenever a recording starts to wait.
    void on_waiting(std::function<void()> watcher);
    // The kept recording with exactly this id, if listed.
    Result<std::optional<unsent::UnsentRecording>, DictationError> listed(std::string_view id);

private:
    // A held recording a send has taken, and who decides what becomes of it.
    enum class Owner : uint8_t {
        send,        // it is being transcribed
        send_keeps,  // its send keeps it (declined, no key, or its transcription failed)
        ending,      // keep_at_end keeps it; the send gives nothing
    };
    struct Sending {
        Pending pending;
        Owner owner;
    };
    // Out of the held map, and owned by its send from now on.
    Result<Pending, DictationError> start_sending(uint64_t id, Owner owner);
    // Whether the send still owned it; it leaves either way.
    bool end_sending(uint64_t id);
    // Whether the send still owns it and so keeps it itself.
    bool keep_sending(uint64_t id);
    // The waiting ones with their recordings; the caller holds mutex_.
    std::vector<std::pair<uint64_t, Pending>> waiting_now() const;
    // Keeps them without a prompt; those kept and still waiting leave.
    std::vector<KeptLater> keep_these(std::vector<std::pair<uint64_t, Pending>>& tries, uint64_t now,
                                      std::optional<DictationError>* why);

    std::shared_ptr<const pipeline::SttClient> stt_;
    secrets::SharedSecretStore secrets_;
    std::shared_ptr<unsent::UnsentStore> unsent_;
    mutable std::mutex mutex_;
    PendingMap pending_;
    std::unordered_map<uint64_t, Sending> sending_;  // guarded by mutex_
    bool ending_ = false;                            // keep_at_end has begun; guarded by mutex_
    std::set<uint64_t> waiting_;                     // held ids whose keeping failed; guarded by mutex_
    std::function<void()> waiting_watcher_;          // guarded by mutex_
    std::atomic<uint64_t> next_id_{1};
};

}  // namespace kelmor::dictation
