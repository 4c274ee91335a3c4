/*
 * Holds recordings in memory, sends them for transcription and puts them into the unsent store
 * when a send fails or consent is refused. A held recording starts in pending_; start_sending
 * moves it to sending_ with an owner, and from there it ends as text, as a stored recording, or
 * back in pending_ and marked in waiting_ when storing failed. mutex_ guards these containers and
 * ending_, and is not held while a recording is transcribed or stored, so each step looks again at
 * who owns the recording. keep_at_end stops new sends and takes over running ones, while
 * keep_waiting tries the waiting ones again.
 */
#include "dictation/dictation.h"

#include "audio/resample.h"
#include "audio/wav.h"
#include "base/report.h"
#include "base/text.h"

#include <fmt/format.h>

#include <exception>
#include <type_traits>

namespace kelmor::dictation {

using providers::SttProviderId;

// The source sits behind a shared pointer because an error cannot contain another of its own type
// by value.
DictationError DictationError::kept(unsent::UnsentRecording recording, DictationError source) {
    return DictationError(Kind::Kept,
                          KeptPayload{std::move(recording), std::make_shared<const DictationError>(std::move(source))});
}

DictationError DictationError::still_pending(DictationError source, uint64_t id) {
    return DictationError(Kind::StillPending,
                          StillPendingPayload{std::make_shared<const DictationError>(std::move(source)), id});
}

// Only for Kept and StillPending: any kind but Kept is read as StillPending, and std::get throws
// when the payload is of another type.
const DictationError& DictationError::source() const {
    if (kind_ == Kind::Kept) return *std::get<KeptPayload>(payload_).source;
    return *std::get<StillPendingPayload>(payload_).source;
}

std::string DictationError::message() const {
    switch (kind_) {
        case Kind::Empty: return "nothing was recorded";
        case Kind::NotPending: return "there is no recording " + id();
        case Kind::MissingKey: return "no API key is stored for " + std::string(secrets::key_group_name(group()));
        case Kind::Unreadable: return "the recording could not be read";
        case Kind::Provider: return provider().message();
        case Kind::Secret: return secret().message();
        case Kind::Unsent: return unsent().message();
        case Kind::Task: return "a background task failed: " + cause();
        case Kind::Kept:
        // The wrapping kinds speak with the words of the error inside; where the recording is now
        // shows only in the kind and its payload.
        case Kind::StillPending: return source().message();
    }
    return {};
}

std::string DictationError::diagnostic() const {
    const secrets::SecretError* secret = nullptr;
    if (kind_ == Kind::Secret) secret = &this->secret();
    // A store error can carry a vault error, which can carry a secret error; all three levels must
    // be there before the pointer is set.
    if (kind_ == Kind::Unsent && unsent().vault() && unsent().vault()->secret()) secret = &*unsent().vault()->secret();
    // Kept and StillPending hand the question on to the error they wrap, so a secret error inside
    // is still found.
    if (kind_ == Kind::Kept || kind_ == Kind::StillPending) return source().diagnostic();
    // The detail is used only for an unavailable secret store with a cause other than Other; the
    // rest falls back to message().
    if (secret && secret->kind() == secrets::SecretError::Kind::Unavailable &&
        secret->cause() != secrets::SecretError::Cause::Other)
        return secret->detail();
    return message();
}

json::OrderedJson SendOutcome::to_json() const {
    json::OrderedJson out = json::OrderedJson::object();
    switch (kind_) {
        case Kind::Transcribed:
            out["kind"] = "transcribed";
            out["text"] = text_;
            break;
        case Kind::NeedsConsent: out["kind"] = "needsConsent"; break;
        case Kind::Held:
            out["kind"] = "held";
            // A Held outcome has to carry a recording, as it is read here without a check.
            out["recording"] = unsent::to_json(*recording_);
            break;
    }
    return out;
}

LanguageDefaults language_defaults(settings::UiLanguage ui) {
    switch (ui) {
        case settings::UiLanguage::De: return {language::SpokenLanguage::known("de-DE"), "Person"};
        case settings::UiLanguage::Es: return {language::SpokenLanguage::known("es-ES"), "Persona"};
        case settings::UiLanguage::En: break;
    }
    return {language::SpokenLanguage::known("en-US"), "Speaker"};
}

Dictation::Dictation(std::shared_ptr<const pipeline::SttClient> stt, secrets::SharedSecretStore secrets,
                     std::shared_ptr<unsent::UnsentStore> unsent)
    : stt_(std::move(stt)), secrets_(std::move(secrets)), unsent_(std::move(unsent)) {}

uint64_t Dictation::hold(std::vector<uint8_t> wav, double seconds) {
    // The counter is atomic, so two calls at once get different ids before either has the lock.
    const uint64_t id = next_id_.fetch_add(1);
    Pending entry{Wav::of(std::move(wav)), seconds};
    std::lock_guard lock(mutex_);
    pending_.insert_or_assign(id, std::move(entry));
    return id;
}

// An unknown id does nothing. A recording already in sending_ is not touched, so its send goes on;
// one that keep_these is storing loses its waiting mark, which makes keep_these remove the copy.
void Dictation::discard(uint64_t id) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    waiting_.erase(id);
}

Result<Pending, DictationError> Dictation::take_pending(uint64_t id) {
    std::lock_guard lock(mutex_);
    // The mark goes with the recording, which tells a keep_these now storing it that it has been
    // taken.
    waiting_.erase(id);
    auto node = pending_.extract(id);
    if (node.empty()) return unexpected(DictationError::not_pending(std::to_string(id)));
    return std::move(node.mapped());
}

std::optional<double> Dictation::pending_seconds(uint64_t id) const {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    return it->second.seconds;
}

Dictation::Locked Dictation::pending_map() { return Locked(mutex_, pending_); }

Result<Pending, DictationError> Dictation::start_sending(uint64_t id, Owner owner) {
    std::lock_guard lock(mutex_);
    // An ending has begun: it no longer looks for recordings to keep.
    auto node = ending_ ? PendingMap::node_type() : pending_.extract(id);
    // The node is empty for an unknown id, for one already being sent and after an ending has
    // begun, so the caller gets the same error for all three.
    if (node.empty()) return unexpected(DictationError::not_pending(std::to_string(id)));
    waiting_.erase(id);
    // A copy stays in sending_ while the caller works with its own, so that keep_at_end can store
    // the recording in the middle of a transcription.
    sending_.insert_or_assign(id, Sending{node.mapped(), owner});
    return std::move(node.mapped());
}

// True when the send still owned the recording and has now let go of it. Check and erase share one
// lock, so either the send or keep_at_end gets the recording, not both.
bool Dictation::end_sending(uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = sending_.find(id);
    if (it == sending_.end() || it->second.owner != Owner::send) return false;
    sending_.erase(it);
    return true;
}

// The entry stays in sending_, so in_memory still counts it, but the new owner makes keep_at_end
// pass it over: this send stores it itself.
bool Dictation::keep_sending(uint64_t id) {
    std::lock_guard lock(mutex_);
    const auto it = sending_.find(id);
    if (it == sending_.end() || it->second.owner != Owner::send) return false;
    it->second.owner = Owner::send_keeps;
    return true;
}

Dictation::InMemory Dictation::in_memory() const {
    std::lock_guard lock(mutex_);
    InMemory in;
    in.sending = sending_.size();
    // Each pending entry counts once, as waiting or as held: three entries with one of them marked
    // give held 2 and waiting 1.
    for (const auto& [id, pending] : pending_) ++(waiting_.contains(id) ? in.waiting : in.held);
    return in;
}

namespace {

// Seconds. The comparisons use "below", so a recording of exactly 0.3 is still sent.
constexpr double kShortest = 0.3;

bool is_blank(std::string_view s) { return text::trim(s).empty(); }

// Runs work that yields a Result<T, DictationError>; whatever it throws (a
// provider client or the pipeline running out of memory) becomes a Task
// error, so that the caller still keeps or puts back what it took.
template <typename F>
auto catching(F&& work) -> std::invoke_result_t<F&> {
    try {
        return work();
    } catch (const std::exception& e) {
        return unexpected(DictationError::task(e.what()));
    } catch (...) {
        return unexpected(DictationError::task("an unknown exception"));
    }
}

}  // namespace

// Length and key are checked before any audio work, so a recording that cannot be sent costs no
// decoding. It changes none of the maps; what happens to the recording afterwards is up to
// send_now.
Result<std::string, DictationError> Dictation::transcribe(const Wav& wav, double seconds,
                                                          const settings::DictationSettings& settings,
                                                          language::SpokenLanguage fallback_language,
                                                          std::string_view speaker_label) {
    if (seconds < kShortest) return unexpected(DictationError::empty());

    const SttProviderId provider = settings.provider;
    const secrets::KeyGroup group = secrets::key_group(provider);
    KELMOR_ASSIGN_OR_RETURN(std::optional<secrets::ApiKey> key,
                            off_thread([store = secrets_, group] { return secrets::api_key(*store, group); }));
    // The lookup worked but found no key; a lookup that failed has already returned its own error
    // above.
    if (!key) return unexpected(DictationError::missing_key(group));

    // A held WAV as encode_wav wrote it at 16000 Hz is sent from its own
    // samples; anything else is decoded, brought to 16000 Hz and encoded again.
    std::optional<pipeline::HeldPcm> pcm;
    if (const auto held = audio::encoded_samples(wav.bytes(), audio::kTranscriptionRate)) {
        pcm = pipeline::HeldPcm{*held, wav.owner()};
    }
    // Stays empty when pcm is set; the pipeline then gets the audio through pcm.
    std::vector<float> samples;
    if (!pcm) {
        // Decoding and resampling run on the blocking pool, though this call waits for them. Audio
        // already at the target rate skips the resampling.
        KELMOR_ASSIGN_OR_RETURN(samples, off_thread([wav]() -> Result<std::vector<float>, DictationError> {
                                    auto decoded = audio::decode_wav(wav.bytes());
                                    if (!decoded) return unexpected(DictationError::unreadable());
                                    if (decoded->rate == audio::kTranscriptionRate) return std::move(decoded->samples);
                                    return audio::resample(decoded->samples, decoded->rate, audio::kTranscriptionRate);
                                }));
    }

    const std::string model = settings.model(provider);
    const pipeline::Input input{
        .provider = provider,
        .samples = samples,
        .pcm = std::move(pcm),
        .model = model,
        .fallback_language = fallback_language,
        .vocabulary = settings.vocabulary,
        .language = settings.language,
        .speaker_label = settings.speakers ? std::optional<std::string_view>(speaker_label) : std::nullopt,
    };
    auto text = pipeline::transcribe(*stt_, *key, input);
    if (!text) return unexpected(DictationError(std::move(text).error()));
    return std::move(*text);
}

// consent has three states: no value means not asked yet, false keeps a held recording in the
// store instead of sending it, and true sends.
Result<SendOutcome, DictationError> Dictation::send(const SendSource& source,
                                                    const settings::DictationSettings& settings,
                                                    language::SpokenLanguage fallback_language,
                                                    std::string_view speaker_label, uint64_t now,
                                                    std::optional<bool> consent) {
    const auto* held = std::get_if<SendSource::Pending>(&source.what);
    // Too short is dropped whatever the consent answer.
    if (held) {
        if (const auto seconds = pending_seconds(held->id); seconds && *seconds < kShortest) {
            discard(held->id);
            return unexpected(DictationError::empty());
        }
    }
    // A "no" for a recording that is already in the unsent store leaves nothing to keep, so it is
    // answered like a question not yet asked.
    if (!consent || (!*consent && !held)) {
        // Goes first so that an unknown id is reported as such and not as a missing key.
        KELMOR_TRY(check_exists(source));
        // Consent is asked only once a send could follow: a missing key is said first.
        KELMOR_TRY(require_key(source, settings.provider, now));
        return SendOutcome::needs_consent();
    }
    if (!*consent) {
        // held is set here, since the branch above returned for a "no" without it.
        // Owner::send_keeps stops keep_at_end from storing the same recording a second time.
        KELMOR_ASSIGN_OR_RETURN(Pending pending, start_sending(held->id, Owner::send_keeps));
        auto kept = keep(held->id, pending.wav, pending.seconds, now);
        // keep has put the recording back into pending_, so the error names the id under which it
        // can be tried again.
        if (!kept) return unexpected(DictationError::still_pending(std::move(kept).error(), held->id));
        return SendOutcome::held(std::move(*kept));
    }
    return send_now(source, settings, fallback_language, speaker_label, now);
}

// Only looks and takes nothing, so the answer may be out of date once consent comes; for a held
// recording start_sending looks again under the lock.
Result<void, DictationError> Dictation::check_exists(const SendSource& source) {
    if (const auto* held = std::get_if<SendSource::Pending>(&source.what)) {
        const auto map = pending_map();
        if (map->contains(held->id)) return {};
        return unexpected(DictationError::not_pending(std::to_string(held->id)));
    }
    const auto& id = std::get<SendSource::Unsent>(source.what).id;
    KELMOR_ASSIGN_OR_RETURN(auto entry, listed(id));
    if (!entry) return unexpected(DictationError::not_pending(id));
    return {};
}

Result<SendOutcome, DictationError> Dictation::send_now(const SendSource& source,
                                                        const settings::DictationSettings& settings,
                                                        language::SpokenLanguage fallback_language,
                                                        std::string_view speaker_label, uint64_t now) {
    if (const auto* held = std::get_if<SendSource::Pending>(&source.what)) {
        const uint64_t id = held->id;
        KELMOR_ASSIGN_OR_RETURN(Pending pending, start_sending(id, Owner::send));
        // Works on the local copy without the lock, so the recording can change owner meanwhile;
        // each way out below asks first whether it is still this send's.
        auto text = catching(
            [&] { return transcribe(pending.wav, pending.seconds, settings, fallback_language, speaker_label); });
        // Taken over by the program's ending meanwhile: kept there, so this
        // send gives nothing.
        const auto ended = [id] { return unexpected(DictationError::not_pending(std::to_string(id))); };
        if (text) {
            // The finished text is dropped here: keep_at_end has taken the recording to store it,
            // and giving out the text too would deal with it twice.
            if (!end_sending(id)) return ended();
            return SendOutcome::transcribed(std::move(*text));
        }
        DictationError failure = std::move(text).error();
        // Too short to be worth keeping, so it leaves sending_ without going to the store.
        if (failure.kind() == DictationError::Kind::Empty) {
            (void)end_sending(id);
            return unexpected(std::move(failure));
        }
        // Claimed before storing starts; without this, keep_at_end could take the recording while
        // keep_failed is adding it.
        if (!keep_sending(id)) return ended();
        return unexpected(keep_failed(id, pending, std::move(failure), now));
    }

    const std::string& id = std::get<SendSource::Unsent>(source.what).id;
    // From here on nothing touches pending_ or sending_: the recording stays in the store during
    // the send, so any failure can simply be returned.
    KELMOR_ASSIGN_OR_RETURN(auto bytes, off_thread([store = unsent_, id] { return store->read(id); }));
    KELMOR_ASSIGN_OR_RETURN(auto entry, listed(id));
    // A recording missing from the list counts as 0.0 seconds, which is below kShortest, so
    // transcribe answers Empty.
    const double seconds = entry ? entry->seconds : 0.0;
    const Wav wav = Wav::of(std::move(bytes));
    KELMOR_ASSIGN_OR_RETURN(std::string text, catching([&] {
                                return transcribe(wav, seconds, settings, fallback_language, speaker_label);
                            }));
    // A kept recording is done with only once it has given some text.
    if (is_blank(text)) return SendOutcome::transcribed(std::move(text));
    auto removed = off_thread([store = unsent_, id] { return store->remove(id); });
    // A failed removal is only reported, because the text is already there and an error would
    // withhold it.
    if (!removed) report(fmt::format("sent {}, but could not remove it: {}", id, removed.error().message()));
    return SendOutcome::transcribed(std::move(text));
}

// Does more than check: without a usable key a held recording leaves memory for the store, and the
// error says whether that worked. With a key nothing changes.
Result<void, DictationError> Dictation::require_key(const SendSource& source, SttProviderId provider, uint64_t now) {
    const secrets::KeyGroup group = secrets::key_group(provider);
    auto key = off_thread([store = secrets_, group] { return secrets::api_key(*store, group); });
    if (key && *key) return {};
    // A lookup that worked without finding a key becomes missing_key; one that failed keeps its
    // own error.
    DictationError failure = key ? DictationError::missing_key(group) : std::move(key).error();
    const auto* held = std::get_if<SendSource::Pending>(&source.what);
    if (!held) return unexpected(std::move(failure));
    // Fails when the recording was sent, discarded or caught by an ending since check_exists; that
    // error then replaces the one about the key.
    KELMOR_ASSIGN_OR_RETURN(Pending pending, start_sending(held->id, Owner::send_keeps));
    return unexpected(keep_failed(held->id, pending, std::move(failure), now));
}

// Expects the recording in sending_ under Owner::send_keeps. The result wraps the failure of the
// send, as Kept or StillPending; the reason why storing failed goes only to the report.
DictationError Dictation::keep_failed(uint64_t id, const Pending& pending, DictationError failure, uint64_t now) {
    auto kept = keep(id, pending.wav, pending.seconds, now);
    if (kept) return DictationError::kept(std::move(*kept), std::move(failure));
    bool ending = false;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock so that report can run after it is released.
        ending = ending_;
    }
    // An ending says in its own line what it loses.
    if (!ending) report(fmt::format("could not keep recording {}: {}", id, kept.error().diagnostic()));
    return DictationError::still_pending(std::move(failure), id);
}

// Ends the time in sending_ either way: a stored recording leaves memory, any other goes back to
// pending_ with a waiting mark for keep_waiting.
Result<unsent::UnsentRecording, DictationError> Dictation::keep(uint64_t id, const Wav& wav, double seconds,
                                                                uint64_t now) {
    auto kept = off_thread([store = unsent_, wav, now, seconds] { return store->add(wav.bytes(), now, seconds); });
    if (kept) {
        std::lock_guard lock(mutex_);
        // Erased only after the store has the recording, so in_memory counts it until then.
        sending_.erase(id);
        return std::move(*kept);
    }
    std::function<void()> watcher;
    {
        std::lock_guard lock(mutex_);
        // All three changes share one lock, so in_memory sees the recording either as sending or
        // as waiting, not as both or neither.
        sending_.erase(id);
        pending_.insert_or_assign(id, Pending{wav, seconds});
        waiting_.insert(id);
        watcher = waiting_watcher_;
    }
    // Called on a copy after the lock is released, so the watcher may itself call methods that
    // take mutex_, such as has_waiting.
    if (watcher) watcher();
    return unexpected(std::move(kept).error());
}

bool Dictation::has_waiting() const {
    std::lock_guard lock(mutex_);
    return !waiting_.empty();
}

// There is one watcher, and a new one replaces it. It is not called for recordings that wait
// already; has_waiting tells about those.
void Dictation::on_waiting(std::function<void()> watcher) {
    std::lock_guard lock(mutex_);
    waiting_watcher_ = std::move(watcher);
}

namespace {

// Nobody is there to answer a keyring prompt for work nobody asked for, nor
// at the program's end.
Result<unsent::UnsentRecording, DictationError> keep_quietly(const std::shared_ptr<unsent::UnsentStore>& store,
                                                             const Pending& pending, uint64_t now) {
    return off_thread([store, wav = pending.wav, now, seconds = pending.seconds] {
        // Made inside the job so that it is in place on the thread that does the add, and for as
        // long as the add runs.
        secrets::WithoutPrompts quiet;
        return store->add(wav.bytes(), now, seconds);
    });
}

}  // namespace

Dictation::KeptAtEnd Dictation::keep_at_end(uint64_t now, bool waiting_too) {
    std::vector<std::pair<uint64_t, Pending>> taken;
    std::vector<std::pair<uint64_t, Pending>> waiting;
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock that collects the sends: one that starts earlier is seen in the
        // loop below, a later one is refused by start_sending.
        ending_ = true;
        // Left where they are, so that they count as in memory until kept.
        for (auto& [id, sending] : sending_) {
            // The other owners are storing their recording already.
            if (sending.owner != Owner::send) continue;
            // From now on end_sending and keep_sending return false to the running send, which
            // then gives up its result.
            sending.owner = Owner::ending;
            taken.emplace_back(id, sending.pending);
        }
        // Gathered before the loop below can add its own failures to waiting_, so those are not
        // tried twice in one ending.
        if (waiting_too) waiting = waiting_now();
    }
    KeptAtEnd done;
    for (auto& [id, pending] : taken) {
        auto kept = keep_quietly(unsent_, pending, now);
        // Taken after the store call and released at the end of each round, so other calls are not
        // blocked while a recording is being written.
        std::lock_guard lock(mutex_);
        sending_.erase(id);
        if (kept) {
            ++done.kept;
            continue;
        }
        ++done.failed;
        if (!done.why) done.why = std::move(kept).error();
        pending_.insert_or_assign(id, std::move(pending));
        // The watcher is not called here, unlike in keep; the caller learns of the failure from
        // done.
        waiting_.insert(id);
    }
    // why keeps the first error only, so a failed send above hides later ones. Two sends taken
    // over, one of them failing, and one waiting recording stored give kept 2 and failed 1.
    done.kept += keep_these(waiting, now, done.why ? nullptr : &done.why).size();
    return done;
}

// The caller must hold mutex_. It returns copies, so the lock can be released before they are
// stored.
std::vector<std::pair<uint64_t, Pending>> Dictation::waiting_now() const {
    std::vector<std::pair<uint64_t, Pending>> tries;
    for (const uint64_t id : waiting_)
        if (auto it = pending_.find(id); it != pending_.end()) tries.emplace_back(id, it->second);
    return tries;
}

std::vector<Dictation::KeptLater> Dictation::keep_waiting(uint64_t now) {
    std::vector<std::pair<uint64_t, Pending>> tries;
    {
        std::lock_guard lock(mutex_);
        tries = waiting_now();
    }
    // No place for an error is passed: a recording that fails again just stays waiting for the
    // next call.
    return keep_these(tries, now, nullptr);
}

// Stores the copies one by one without the lock, then checks whether each is still wanted. Returns
// only those that moved from memory to the store.
std::vector<Dictation::KeptLater> Dictation::keep_these(std::vector<std::pair<uint64_t, Pending>>& tries, uint64_t now,
                                                        std::optional<DictationError>* why) {
    std::vector<KeptLater> done;
    for (auto& [id, pending] : tries) {
        auto kept = keep_quietly(unsent_, pending, now);
        if (!kept) {
            if (why && !*why) *why = std::move(kept).error();
            // The entries in pending_ and waiting_ are untouched, so the recording can be tried
            // again.
            continue;
        }
        bool still_waiting = false;
        {
            std::lock_guard lock(mutex_);
            // The mark decides: if recording 7 was discarded during the add, erase returns 0,
            // pending_ is left alone and the new copy is removed below.
            still_waiting = waiting_.erase(id) > 0;
            if (still_waiting) pending_.erase(id);
        }
        if (still_waiting) {
            done.push_back({id, std::move(*kept)});
            continue;
        }
        // Sent or discarded while it was being kept: the copy goes again.
        auto removed = off_thread([store = unsent_, kept_id = kept->id] { return store->remove(kept_id); });
        if (!removed)
            report(fmt::format("could not remove the copy of recording {}: {}", id, removed.error().message()));
    }
    return done;
}

// An unknown id gives an empty optional, while an error means that the list itself could not be
// read; callers treat the two differently.
Result<std::optional<unsent::UnsentRecording>, DictationError> Dictation::listed(std::string_view id) {
    KELMOR_ASSIGN_OR_RETURN(auto all, off_thread([store = unsent_] { return store->list(); }));
    for (auto& entry : all)
        if (entry.id == id) return std::optional<unsent::UnsentRecording>(std::move(entry));
    return std::optional<unsent::UnsentRecording>();
}

}  // namespace kelmor::dictation
