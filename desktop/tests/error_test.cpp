// Every row of the command error's code and detail tables, as the exact JSON
// text the page receives: which members appear, their values and their order;
// and every code among them is one the page has a sentence for.
#include "error.h"

#include "audio/alsa.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace kelmor::desktop {
namespace {

using assistant::AssistantError;
using dictation::DictationError;
using fsutil::IoError;
using providers::ProviderError;
using secrets::KeyGroup;
using secrets::SecretError;
using vault::VaultError;

// The reply as the page's JSON text, so that tests compare bytes and not fields. The parameter is
// a CommandError by const reference, which also takes a module's own error through its implicit
// conversion: the UTF-8 test below hands over a bare platform::PlatformError and gets the kind
// "app". Changing the parameter to a template or making that conversion explicit would break such
// calls and the rows of the table.
std::string text(const CommandError& e) { return to_reply(e).str(); }

// One recording for the rows and tests that wrap an error with kept(). Its fields come out in the
// reply as "id", "createdAt" and "seconds", in that order and not in name order, unlike the
// members around them. 2.5 has an exact binary form, so its JSON text is simply 2.5 with no
// rounding digits; pick a replacement with the same property.
const unsent::UnsentRecording kKept{"1700000000-2500-0", 1700000000, 2.5};

using PlaybackCause = audio::PlaybackError::Cause;

// A reading whose output did not open, as the reader makes it.
reader::SpeechError playback_failed(const audio::PlaybackError& e) {
    // Both the message and the cause have to be passed on. The message lands behind "no output
    // device could be opened: ", while the cause picks the code: with NoSoundServer the row
    // expects "playbackNoSoundServer" and no detail. A Playback built from a text alone, as in the
    // row "speech playback", gives the plain code "playback" with that text as its detail.
    return reader::SpeechError(reader::SpeechError::Playback{e.message(), e.cause()});
}

// The codes the page words in every language: its KNOWN_ERROR_CODES, whose
// texts the page's own tests hold to be there in each table.
std::set<std::string> page_codes() {
    // Read from the source tree while the test runs, so an edit to the page's list counts at the
    // next run without compiling this test again. KELMOR_SOURCE_DIR has to be defined by the
    // build. A failed open is not reported here: the stream yields no text, the searches below
    // find nothing, and the empty set makes the calling test stop with its own message.
    std::ifstream in(std::string(KELMOR_SOURCE_DIR) + "/ui/src/errors.ts");
    std::stringstream read;
    // Copies the whole file in one go through its buffer. With a file that did not open or is
    // empty, this inserts nothing and sets the fail bit of the string stream; str() still works
    // after that and returns an empty string.
    read << in.rdbuf();
    const std::string all = read.str();
    // The search is for literal text, so the name, the spaces around the equals sign and the
    // bracket have to stand in the TypeScript source exactly like this. A type annotation or a
    // line break before the bracket would make the list count as not found. The position is that
    // of the K, ahead of the first quoted code.
    const size_t start = all.find("KNOWN_ERROR_CODES = [");
    // Searching from start takes the first closing mark after the list's opening, so a constant
    // list further up or down in the file adds no codes. When start is npos this search gives npos
    // too, because find begins past the end of the text.
    const size_t end = all.find("] as const", start);
    std::set<std::string> codes;
    // This has to come before the iterator arithmetic below. Cast to a signed type, npos becomes
    // -1, and begin() plus that would point before the string. The empty set is the signal for
    // "list not found", which the caller has to check, since otherwise it looks the same as a page
    // that words no code.
    if (start == std::string::npos || end == std::string::npos) return codes;
    // One or more letters, digits or underscores between double quotes; group 1 is the word
    // without its quotes, so "noDevice" gives noDevice. Codes in single quotes or with a hyphen
    // would be passed over, and a double-quoted word inside a comment in the list would be taken
    // for a code. The regex needs a name of its own because the iterator keeps a pointer to it and
    // refuses a temporary.
    const std::regex quoted("\"(\\w+)\"");
    // Walks the matches between the two positions. The second iterator, done, is
    // default-constructed, which is the end mark of a regex iterator. The casts turn the unsigned
    // positions into the signed offsets that string iterators take. The string has to outlive the
    // loop, as the matches point into it; insert makes a copy of group 1, so the set no longer
    // depends on it.
    for (std::sregex_iterator it(all.begin() + static_cast<std::ptrdiff_t>(start),
                                 all.begin() + static_cast<std::ptrdiff_t>(end), quoted),
         done;
         it != done; ++it)
        codes.insert((*it)[1]);
    // Still empty when both marks were found but no quoted word stood between them, so the
    // caller's check covers that case as well. Duplicates in the page's list collapse into one
    // entry and go unnoticed.
    return codes;
}

// Converts one error per row to a CommandError, compares its whole reply, then looks its code up
// in the page's list. The same reason may be worded differently by area, so rows that look alike
// are not copies: VaultError::undecryptable() gives "locked" in the history, "undecryptable" in
// the draft, and "undecryptable" with a detail for kept recordings. A new error or code needs its
// row here and, if it has a code, its entry in the page's list.
TEST(CommandErrorTest, EveryRowGivesItsMembersInNameOrder) {
    // Shared by the rows of failed file access. EACCES reads "Permission denied" in the system's
    // error text. In the storage rows the message names the path and ends with that text, while
    // the detail is the text alone: the history row has "/d/history.klh" in its message but not in
    // its detail. The settings row has the same error and yet neither code nor detail.
    const IoError denied(EACCES);
    // clang-format off
    const struct {
        // Used only to tell which row failed, so it may be any text, but two rows with the same
        // name could not be told apart in the output. A plain pointer is enough because the names
        // are string literals, which live as long as the program.
        const char* name;
        // Filled by implicit conversion, and the type converted from decides the kind. A bare
        // ProviderError becomes "dictation", but the same error inside an AssistantError becomes
        // "ai" and inside a SpeechError "speech". Decode and text file errors share "file", and
        // draft errors go to "app". The text can matter too: SecretError::unavailable gives
        // "keychain" for "no bus" but "noKeyring" for kNoDefaultStore.
        CommandError error;
        // The full reply. A member without a value is left out and not written as null, so "audio
        // no device" has no "detail". Top-level names are sorted: code, detail, group, kept, kind,
        // message, pending, setAside. The literals are raw, so a backslash before a quote is part
        // of the expected JSON, as in the row "unsent not found". The row "update system" pastes
        // kSystemInstalled in unescaped, which holds only while that text needs no JSON escaping.
        std::string want;
    } cases[] = {
        {"settings io", settings::SettingsError::io("/c/settings.json", denied),
         R"({"kind":"settings","message":"could not read or write the settings file /c/settings.json: Permission denied"})"},
        {"app", platform::PlatformError("the tray is gone"), R"({"kind":"app","message":"the tray is gone"})"},
        // The updater's failures by what failed; the text is the detail.
        {"update connection", platform::UpdateError("could not download the update manifest: Connection refused", platform::UpdateFailure::connection),
         R"({"code":"updateConnection","detail":"could not download the update manifest: Connection refused","kind":"app","message":"could not download the update manifest: Connection refused"})"},
        {"update missing", platform::UpdateError("the update server answered the update manifest request with HTTP 404", platform::UpdateFailure::missing),
         R"({"code":"updateMissing","detail":"the update server answered the update manifest request with HTTP 404","kind":"app","message":"the update server answered the update manifest request with HTTP 404"})"},
        {"update status", platform::UpdateError("the update server answered the update manifest request with HTTP 500", platform::UpdateFailure::status),
         R"({"code":"updateStatus","detail":"the update server answered the update manifest request with HTTP 500","kind":"app","message":"the update server answered the update manifest request with HTTP 500"})"},
        {"update invalid", platform::UpdateError("the update manifest is invalid: not a JSON object", platform::UpdateFailure::invalid),
         R"({"code":"updateInvalid","detail":"the update manifest is invalid: not a JSON object","kind":"app","message":"the update manifest is invalid: not a JSON object"})"},
        {"update system", platform::UpdateError(std::string(platform::kSystemInstalled), platform::UpdateFailure::system),
         R"({"code":"updateSystem","detail":")" + std::string(platform::kSystemInstalled) + R"(","kind":"app","message":")" + std::string(platform::kSystemInstalled) + R"("})"},
        {"update other", platform::UpdateError("no update address is configured"),
         R"({"code":"updateOther","detail":"no update address is configured","kind":"app","message":"no update address is configured"})"},
        {"audio no device", audio::AudioError::no_device(),
         R"({"code":"noDevice","kind":"audio","message":"no microphone was found"})"},
        {"audio disconnected", audio::AudioError::disconnected(),
         R"({"code":"deviceGone","kind":"audio","message":"the chosen microphone is not connected"})"},
        {"audio denied", audio::AudioError::denied(),
         R"({"code":"permissionDenied","kind":"audio","message":"access to the microphone was refused"})"},
        {"audio busy", audio::AudioError::busy(),
         R"({"code":"busy","kind":"audio","message":"the microphone is in use by another app"})"},
        {"audio failed", audio::AudioError::failed("xrun"),
         R"({"code":"device","detail":"xrun","kind":"audio","message":"the microphone failed: xrun"})"},
        // The page says it all, and what to do: no detail.
        {"audio without a sound server", audio::AudioError::without_server(),
         R"({"code":"noSoundServer","kind":"audio","message":"the microphone failed: the sound server is not running"})"},
        {"audio told by the plugin that no server runs", audio::AudioError::from_alsa(-EHOSTDOWN),
         R"({"code":"noSoundServer","kind":"audio","message":"the microphone failed: the sound server is not running"})"},
        {"audio with a sound server that does not answer", audio::AudioError::unanswered(),
         R"({"code":"soundServerNoAnswer","kind":"audio","message":"the microphone failed: the sound server does not answer"})"},
        {"audio whose sound server stopped while recording", audio::AudioError::server_stopped(),
         R"({"code":"soundServerStopped","kind":"audio","message":"the microphone failed: the sound server stopped"})"},
        {"audio from a device without a clock", audio::AudioError::clockless(),
         R"({"code":"deviceClockless","kind":"audio","message":"the microphone failed: it delivers sound faster than real time"})"},
        {"decode io", audio::DecodeError::io("No such file or directory"),
         R"({"code":"fileUnreadable","detail":"No such file or directory","kind":"file","message":"the file could not be opened: No such file or directory"})"},
        {"decode unsupported", audio::DecodeError::unsupported("tty"),
         R"({"code":"fileUnsupported","detail":"tty","kind":"file","message":"this is not an audio format Kelmor reads: tty"})"},
        {"decode no audio", audio::DecodeError::no_audio(),
         R"({"code":"fileNoAudio","kind":"file","message":"the file contains no audio"})"},
        {"decode damaged", audio::DecodeError::damaged("bad header"),
         R"({"code":"fileDamaged","detail":"bad header","kind":"file","message":"the file is damaged: bad header"})"},
        {"decode too long", audio::DecodeError::too_long("all day.flac", 4 * 3600.0),
         R"({"code":"fileTooLong","detail":"all day.flac","kind":"file","message":"the file \"all day.flac\" is longer than 4 hours, the longest Kelmor transcribes"})"},
        {"decode too large", audio::DecodeError::too_large("streams.ogg"),
         R"({"code":"fileTooLarge","detail":"streams.ogg","kind":"file","message":"the file \"streams.ogg\" needs more memory to decode than Kelmor gives one file"})"},
        {"not audio", CommandError::NotAudio{},
         R"({"code":"notAudio","kind":"file","message":"only audio files can be opened"})"},
        {"dictation empty", DictationError::empty(),
         R"({"code":"empty","kind":"dictation","message":"nothing was recorded"})"},
        {"dictation not pending", DictationError::not_pending("7"),
         R"({"code":"noRecording","kind":"dictation","message":"there is no recording 7"})"},
        {"dictation missing key", DictationError::missing_key(KeyGroup::OpenAi),
         R"({"code":"missingKey","group":"openai","kind":"dictation","message":"no API key is stored for openai"})"},
        {"dictation unreadable", DictationError::unreadable(),
         R"({"code":"damaged","kind":"dictation","message":"the recording could not be read"})"},
        {"dictation provider", DictationError(ProviderError::quota("monthly")),
         R"({"code":"quota","detail":"monthly","kind":"dictation","message":"the quota of this account is used up: monthly"})"},
        {"dictation secret", DictationError(SecretError::refused("locked")),
         R"({"code":"keychain","detail":"locked","kind":"dictation","message":"the credential store refused: locked"})"},
        {"dictation unsent io", DictationError(unsent::UnsentError::io("/d/unsent", denied)),
         R"({"code":"storage","detail":"Permission denied","kind":"dictation","message":"could not read or write kept recordings in /d/unsent: Permission denied"})"},
        {"dictation unsent vault", DictationError(unsent::UnsentError(VaultError::undecryptable())),
         R"({"code":"undecryptable","detail":"the data cannot be decrypted","kind":"dictation","message":"the data cannot be decrypted"})"},
        {"dictation task", DictationError::task("worker gone"),
         R"({"kind":"dictation","message":"a background task failed: worker gone"})"},
        {"dictation kept", DictationError::kept(kKept, DictationError(ProviderError::rate_limited())),
         R"({"code":"rateLimited","kept":{"id":"1700000000-2500-0","createdAt":1700000000,"seconds":2.5},"kind":"dictation","message":"the provider is busy, try again later"})"},
        {"dictation still pending",
         DictationError::still_pending(DictationError(ProviderError::network("connection refused")), 4),
         R"({"code":"network","detail":"connection refused","kind":"dictation","message":"the provider could not be reached: connection refused","pending":4})"},
        {"dictation missing key still pending",
         DictationError::still_pending(DictationError::missing_key(KeyGroup::Mistral), 9),
         R"({"code":"missingKey","group":"mistral","kind":"dictation","message":"no API key is stored for mistral","pending":9})"},
        {"ai no text", AssistantError::no_text(), R"({"code":"emptyText","kind":"ai","message":"there is no text"})"},
        {"ai consent declined", AssistantError::consent_declined(),
         R"({"code":"consentDeclined","kind":"ai","message":"sending to a service is declined"})"},
        {"ai missing key", AssistantError::missing_key(KeyGroup::Google),
         R"({"code":"missingKey","group":"google","kind":"ai","message":"no API key is stored for google"})"},
        {"ai provider", AssistantError(ProviderError::api(404, "no such model")),
         R"({"code":"api","detail":"no such model","kind":"ai","message":"the provider answered 404: no such model"})"},
        {"ai provider without detail", AssistantError(ProviderError::declined()),
         R"({"code":"declined","kind":"ai","message":"the model declined the request"})"},
        {"ai secret", AssistantError(SecretError::unavailable("no bus")),
         R"({"code":"keychain","detail":"no bus","kind":"ai","message":"no credential store is available on this system: no bus"})"},
        {"ai secret not text", AssistantError(SecretError::not_text()),
         R"({"code":"keychain","kind":"ai","message":"the stored API key is not text"})"},
        {"ai task", AssistantError::task("worker gone"),
         R"({"kind":"ai","message":"a background task failed: worker gone"})"},
        {"speech no text", reader::SpeechError(reader::SpeechError::NoText{}),
         R"({"code":"emptyText","kind":"speech","message":"there is no text"})"},
        {"speech consent declined", reader::SpeechError(reader::SpeechError::ConsentDeclined{}),
         R"({"code":"consentDeclined","kind":"speech","message":"sending to a service is declined"})"},
        {"speech missing key", reader::SpeechError(reader::SpeechError::MissingKey{KeyGroup::ElevenLabs}),
         R"({"code":"missingKey","group":"elevenlabs","kind":"speech","message":"no API key is stored for elevenlabs"})"},
        {"speech provider", reader::SpeechError(ProviderError::overloaded("busy")),
         R"({"code":"overloaded","detail":"busy","kind":"speech","message":"the provider is overloaded: busy"})"},
        {"speech provider without detail", reader::SpeechError(ProviderError::rate_limited()),
         R"({"code":"rateLimited","kind":"speech","message":"the provider is busy, try again later"})"},
        {"speech playback", reader::SpeechError(reader::SpeechError::Playback{"No such file or directory"}),
         R"({"code":"playback","detail":"No such file or directory","kind":"speech","message":"no output device could be opened: No such file or directory"})"},
        {"speech refused by the device", reader::SpeechError(reader::SpeechError::Unheard{"Input/output error"}),
         R"({"code":"playback","detail":"Input/output error","kind":"speech","message":"the output device refused the sound: Input/output error"})"},
        {"speech refused without a sound server", reader::SpeechError(reader::SpeechError::Unheard{std::string(audio::alsa::kNoSoundServer), PlaybackCause::NoSoundServer}),
         R"({"code":"playbackNoSoundServer","kind":"speech","message":"the output device refused the sound: the sound server is not running"})"},
        {"speech unopened without a sound server", playback_failed(audio::PlaybackError::without_server()),
         R"({"code":"playbackNoSoundServer","kind":"speech","message":"no output device could be opened: the sound server is not running"})"},
        {"speech unopened as the plugin finds no server", playback_failed(audio::PlaybackError::from_alsa(-ECONNREFUSED)),
         R"({"code":"playbackNoSoundServer","kind":"speech","message":"no output device could be opened: the sound server is not running"})"},
        {"speech unopened with a sound server that does not answer", playback_failed(audio::PlaybackError::unanswered()),
         R"({"code":"playbackNoAnswer","kind":"speech","message":"no output device could be opened: the sound server does not answer"})"},
        {"speech heard nothing", reader::SpeechError(reader::SpeechError::Unheard{}),
         R"({"code":"playback","kind":"speech","message":"the output device played nothing"})"},
        {"speech secret", reader::SpeechError(SecretError::unavailable("no bus")),
         R"({"code":"keychain","detail":"no bus","kind":"speech","message":"no credential store is available on this system: no bus"})"},
        {"speech task", reader::SpeechError(reader::SpeechError::Task{"worker gone"}),
         R"({"kind":"speech","message":"a background task failed: worker gone"})"},
        {"text file unsupported", text_file::TextFileError::unsupported(),
         R"({"code":"notTextFile","kind":"file","message":"only text, Markdown and HTML files can be read aloud"})"},
        {"text file too large", text_file::TextFileError::too_large(),
         R"({"code":"textTooLarge","kind":"file","message":"the file is larger than 4 MB"})"},
        {"text file not text", text_file::TextFileError::not_text(),
         R"({"code":"notText","kind":"file","message":"the file is not text"})"},
        {"text file io", text_file::TextFileError::io("Permission denied"),
         R"({"code":"fileUnreadable","detail":"Permission denied","kind":"file","message":"the file could not be opened: Permission denied"})"},
        {"provider invalid key", ProviderError::invalid_key(),
         R"({"code":"invalidKey","kind":"dictation","message":"the API key was rejected"})"},
        {"provider forbidden", ProviderError::forbidden("region"),
         R"({"code":"forbidden","detail":"region","kind":"dictation","message":"the API key may not use this service: region"})"},
        {"provider rate limited", ProviderError::rate_limited(),
         R"({"code":"rateLimited","kind":"dictation","message":"the provider is busy, try again later"})"},
        {"provider overloaded", ProviderError::overloaded("busy"),
         R"({"code":"overloaded","detail":"busy","kind":"dictation","message":"the provider is overloaded: busy"})"},
        {"provider timeout", ProviderError::timeout(),
         R"({"code":"timeout","kind":"dictation","message":"the provider did not answer in time"})"},
        {"provider quota", ProviderError::quota("q"),
         R"({"code":"quota","detail":"q","kind":"dictation","message":"the quota of this account is used up: q"})"},
        {"provider api", ProviderError::api(500, "internal"),
         R"({"code":"api","detail":"internal","kind":"dictation","message":"the provider answered 500: internal"})"},
        {"provider network", ProviderError::network("dns"),
         R"({"code":"network","detail":"dns","kind":"dictation","message":"the provider could not be reached: dns"})"},
        {"provider bad answer", ProviderError::bad_answer("not JSON"),
         R"({"code":"badAnswer","detail":"not JSON","kind":"dictation","message":"the answer could not be read: not JSON"})"},
        {"provider no language", ProviderError::no_language(),
         R"({"code":"noLanguage","kind":"dictation","message":"no language could be told apart in the recording"})"},
        {"provider no transcript", ProviderError::no_transcript(),
         R"({"code":"noTranscript","kind":"dictation","message":"the provider returned no transcript"})"},
        {"provider declined", ProviderError::declined(),
         R"({"code":"declined","kind":"dictation","message":"the model declined the request"})"},
        {"provider no answer", ProviderError::no_answer(),
         R"({"code":"noAnswer","kind":"dictation","message":"the model returned no answer"})"},
        {"provider closed", ProviderError::closed(1008, "Invalid session"),
         R"({"code":"closed","detail":"the provider closed the connection with code 1008: Invalid session","kind":"dictation","message":"the provider closed the connection with code 1008: Invalid session"})"},
        {"provider incomplete", ProviderError::incomplete("incomplete (content_filter); no audio had arrived"),
         R"({"code":"incomplete","detail":"incomplete (content_filter); no audio had arrived","kind":"dictation","message":"the provider did not finish the answer: incomplete (content_filter); no audio had arrived"})"},
        {"secret unavailable", SecretError::unavailable("no bus"),
         R"({"code":"keychain","detail":"no bus","kind":"keys","message":"no credential store is available on this system: no bus"})"},
        // No Secret Service to be reached at all: the page says to install or start a keyring.
        {"no keyring", SecretError::unavailable(std::string(secrets::kNoDefaultStore)),
         R"({"code":"noKeyring","detail":"no keyring is running","kind":"keys","message":"no credential store is available on this system: no keyring is running"})"},
        {"history without a keyring", history::HistoryError(VaultError(SecretError::unavailable(std::string(secrets::kNoDefaultStore)))),
         R"({"code":"noKeyring","detail":"no keyring is running","kind":"history","message":"no credential store is available on this system: no keyring is running"})"},
        {"draft without a keyring", draft::DraftError(VaultError(SecretError::unavailable(std::string(secrets::kNoDefaultStore)))),
         R"({"code":"noKeyring","detail":"no keyring is running","kind":"app","message":"no credential store is available on this system: no keyring is running"})"},
        {"secret refused", SecretError::refused("locked"),
         R"({"code":"keychain","detail":"locked","kind":"keys","message":"the credential store refused: locked"})"},
        {"secret not text", SecretError::not_text(),
         R"({"code":"keychain","kind":"keys","message":"the stored API key is not text"})"},
        {"secret locked", SecretError::keyring(SecretError::Cause::Locked),
         R"({"code":"keychainLocked","detail":"the keyring is locked","kind":"keys","message":"no credential store is available on this system: the keyring is locked"})"},
        {"secret no keyring open", SecretError::keyring(SecretError::Cause::NoKeyringOpen),
         R"({"code":"keychainClosed","detail":"no keyring is open","kind":"keys","message":"no credential store is available on this system: no keyring is open"})"},
        {"secret access refused", SecretError::keyring(SecretError::Cause::AccessRefused),
         R"({"code":"keychainRefused","detail":"the keyring refused access to the entry","kind":"keys","message":"no credential store is available on this system: the keyring refused access to the entry"})"},
        {"secret waiting on its prompt",
         SecretError::unavailable("the keyring's prompt was not answered within 2 minutes", SecretError::Cause::Waiting),
         R"({"code":"keychainWaiting","detail":"the keyring's prompt was not answered within 2 minutes","kind":"keys","message":"no credential store is available on this system: the keyring's prompt was not answered within 2 minutes"})"},
        // What the prompt still open asks: the page names it.
        {"secret waiting on KeePassXC's unlock dialog",
         SecretError::waiting("the keyring's prompt was not answered within 2 minutes", SecretError::Prompt::Unlock, SecretError::Keyring::KeePassXc),
         R"({"code":"keychainWaitingKeePassXc","detail":"the keyring's prompt was not answered within 2 minutes","kind":"keys","message":"no credential store is available on this system: the keyring's prompt was not answered within 2 minutes"})"},
        {"secret waiting on a new keyring's password",
         SecretError::waiting("the keyring's prompt was not answered within 2 minutes", SecretError::Prompt::Create, SecretError::Keyring::GnomeKeyring),
         R"({"code":"keychainWaitingCreate","detail":"the keyring's prompt was not answered within 2 minutes","kind":"keys","message":"no credential store is available on this system: the keyring's prompt was not answered within 2 minutes"})"},
        {"dictation secret waiting on access",
         DictationError(SecretError::waiting("the keyring waits for its prompt to be answered", SecretError::Prompt::Access)),
         R"({"code":"keychainWaitingAccess","detail":"the keyring waits for its prompt to be answered","kind":"dictation","message":"no credential store is available on this system: the keyring waits for its prompt to be answered"})"},
        {"secret without an answer",
         SecretError::unavailable("the keyring did not answer within 5 seconds", SecretError::Cause::NoAnswer),
         R"({"code":"keychainNoAnswer","detail":"the keyring did not answer within 5 seconds","kind":"keys","message":"no credential store is available on this system: the keyring did not answer within 5 seconds"})"},
        {"no keyring open in KeePassXC", SecretError::closed(SecretError::Keyring::KeePassXc),
         R"({"code":"keychainClosedKeePassXc","detail":"no keyring is open","kind":"keys","message":"no credential store is available on this system: no keyring is open"})"},
        {"no keyring in GNOME Keyring", SecretError::closed(SecretError::Keyring::GnomeKeyring),
         R"({"code":"keychainClosedGnome","detail":"no keyring is open","kind":"keys","message":"no credential store is available on this system: no keyring is open"})"},
        {"no wallet in KWallet", SecretError::closed(SecretError::Keyring::KWallet),
         R"({"code":"keychainClosedKWallet","detail":"no keyring is open","kind":"keys","message":"no credential store is available on this system: no keyring is open"})"},
        {"ai secret locked", AssistantError(SecretError::keyring(SecretError::Cause::Locked)),
         R"({"code":"keychainLocked","detail":"the keyring is locked","kind":"ai","message":"no credential store is available on this system: the keyring is locked"})"},
        {"speech secret refused", reader::SpeechError(SecretError::keyring(SecretError::Cause::AccessRefused)),
         R"({"code":"keychainRefused","detail":"the keyring refused access to the entry","kind":"speech","message":"no credential store is available on this system: the keyring refused access to the entry"})"},
        {"history vault closed", history::HistoryError(VaultError(SecretError::keyring(SecretError::Cause::NoKeyringOpen))),
         R"({"code":"keychainClosed","detail":"no keyring is open","kind":"history","message":"no credential store is available on this system: no keyring is open"})"},
        {"history io", history::HistoryError::io("/d/history.klh", denied),
         R"({"code":"storage","detail":"Permission denied","kind":"history","message":"could not read or write the history at /d/history.klh: Permission denied"})"},
        {"history vault secret", history::HistoryError(VaultError(SecretError::unavailable("no bus"))),
         R"({"code":"keychain","detail":"no bus","kind":"history","message":"no credential store is available on this system: no bus"})"},
        {"history no data key", history::HistoryError(VaultError::no_data_key()),
         R"({"code":"dataKeyHidden","kind":"history","message":"the key for this data was not found in the open keyring; it may be in a keyring or database that is not open"})"},
        {"history wrong key length", history::HistoryError(VaultError::wrong_key_length()),
         R"({"code":"storage","kind":"history","message":"the stored key has the wrong length"})"},
        {"history undecryptable", history::HistoryError(VaultError::undecryptable()),
         R"({"code":"locked","kind":"history","message":"the data cannot be decrypted"})"},
        {"history damaged", history::HistoryError::damaged(json::JsonError("not a list")),
         R"({"code":"storage","detail":"not a list","kind":"history","message":"the history file is damaged: not a list"})"},
        {"draft vault secret", draft::DraftError(VaultError(SecretError::refused("no"))),
         R"({"code":"keychain","detail":"no","kind":"app","message":"the credential store refused: no"})"},
        {"draft io", draft::DraftError::io("/d/draft.kld", denied),
         R"({"code":"storage","detail":"Permission denied","kind":"app","message":"could not read or write the draft at /d/draft.kld: Permission denied"})"},
        {"draft no data key", draft::DraftError(VaultError::no_data_key()),
         R"({"code":"dataKeyHidden","kind":"app","message":"the key for this data was not found in the open keyring; it may be in a keyring or database that is not open"})"},
        {"draft undecryptable", draft::DraftError(VaultError::undecryptable()),
         R"({"code":"undecryptable","kind":"app","message":"the data cannot be decrypted"})"},
        {"draft damaged", draft::DraftError::damaged(json::JsonError("missing speech")),
         R"({"code":"storage","detail":"missing speech","kind":"app","message":"the draft file is damaged: missing speech"})"},
        {"draft set aside, its key out of sight", draft::DraftError(VaultError::no_data_key()).kept_aside(),
         R"({"code":"dataKeyHidden","kind":"app","message":"the key for this data was not found in the open keyring; it may be in a keyring or database that is not open","setAside":true})"},
        {"draft set aside, unreadable", draft::DraftError::io("/d/draft.aside-1.kld", denied).kept_aside(),
         R"({"code":"storage","detail":"Permission denied","kind":"app","message":"could not read or write the draft at /d/draft.aside-1.kld: Permission denied","setAside":true})"},
        {"unsent io", unsent::UnsentError::io("/d/unsent", denied),
         R"({"code":"storage","detail":"Permission denied","kind":"unsent","message":"could not read or write kept recordings in /d/unsent: Permission denied"})"},
        {"unsent vault", unsent::UnsentError(VaultError::no_data_key()),
         R"({"code":"dataKeyHidden","detail":"the key for this data was not found in the open keyring; it may be in a keyring or database that is not open","kind":"unsent","message":"the key for this data was not found in the open keyring; it may be in a keyring or database that is not open"})"},
        {"unsent not found", unsent::UnsentError::not_found("1-2-3"),
         R"({"code":"storage","detail":"no kept recording has the id \"1-2-3\"","kind":"unsent","message":"no kept recording has the id \"1-2-3\""})"},
        {"not recording", CommandError::NotRecording{},
         R"({"code":"notRecording","kind":"audio","message":"no recording is running"})"},
        {"empty key", CommandError::EmptyKey{}, R"({"code":"emptyKey","kind":"keys","message":"the key is empty"})"},
        {"missing key", CommandError::MissingKey{KeyGroup::Mistral},
         R"({"code":"missingKey","group":"mistral","kind":"dictation","message":"no API key is stored for mistral"})"},
        {"task", runtime::TaskError("job 3 panicked"),
         R"({"kind":"app","message":"a background task failed: job 3 panicked"})"},
        {"shortcut invalid", shortcut::ShortcutError::invalid("unknown key Foo"),
         R"({"code":"shortcutInvalid","detail":"unknown key Foo","kind":"shortcut","message":"not a shortcut: unknown key Foo"})"},
        {"shortcut needs modifier", shortcut::ShortcutError::needs_modifier(),
         R"({"code":"shortcutNeedsModifier","kind":"shortcut","message":"a shortcut needs Cmd, Ctrl or Alt, unless it is a function key"})"},
        {"shortcut reserved", shortcut::ShortcutError::reserved(),
         R"({"code":"shortcutReserved","kind":"shortcut","message":"the system and most apps use this shortcut"})"},
        {"shortcut taken", shortcut::ShortcutError::taken("BadAccess"),
         R"({"code":"shortcutTaken","detail":"BadAccess","kind":"shortcut","message":"the shortcut could not be registered: BadAccess"})"},
    };
    // clang-format on
    const std::set<std::string> worded = page_codes();
    // An ASSERT, so the test ends here when the list was not found. With an empty set the lookup
    // below would fail for each row that has a code, and one moved or renamed constant would look
    // like dozens of missing sentences.
    ASSERT_FALSE(worded.empty()) << "no KNOWN_ERROR_CODES in ui/src/errors.ts";
    // The row type has no name, so auto is the only way to refer to it, and the reference avoids
    // copying the error and its text. The checks inside are EXPECTs, so a failing row does not
    // hide the ones after it and one run shows all the rows that a change has touched.
    for (const auto& c : cases) {
        // Adds the row's name to any failure reported until the end of this pass of the loop.
        // Without it a failure would give the same source line for whichever row it came from.
        SCOPED_TRACE(c.name);
        // Compares the text as a whole, so a missing, extra, renamed or reordered member fails
        // just as a wrong value does. Adding a member to the replies therefore means changing the
        // rows in which it appears, even if the page would ignore it.
        EXPECT_EQ(text(c.error), c.want);
        // The code is optional: rows such as "app", "settings io" and the background task failures
        // have none, and for these there is nothing to look up. Their replies still had to match
        // above, so a code that appears there by mistake is caught by the text. The code is taken
        // from detail() rather than cut out of the JSON.
        if (const auto code = c.error.detail().code) {
            // Checks one direction only: a code given by a row has to be in the page's list, but a
            // code in the list that no row gives passes unnoticed. The lookup is exact and depends
            // on case, so "nodevice" would not match "noDevice". The code is printed because a
            // bare failed contains() would say only true or false.
            EXPECT_TRUE(worded.contains(*code)) << "the page has no sentence for the code " << *code;
        }
    }
}

// The table has a row for kept() and rows for still_pending(), each around a single reason; here
// one wraps the other. The innermost timeout has to give the code, the inner wrapper the count 3
// and the outer one the recording. A version that looked through just one layer would pass the
// table and fail here.
TEST(CommandErrorTest, AKeptRecordingUnderAStillPendingOneCarriesBoth) {
    // Wrappers nest: each adds its member on top of the innermost reason's.
    const DictationError nested = DictationError::kept(
        kKept, DictationError::still_pending(DictationError(ProviderError::timeout()), 3));
    // Asks for the detail directly and not through the JSON, so that a failure shows which of the
    // members was lost on the way through the wrappers.
    const ErrorDetail d = dictation_detail(nested);
    // The code is an optional compared with a plain value, which is unequal when the optional is
    // empty. So this fails both when a wrapper hides the code and when it puts another in its
    // place.
    EXPECT_EQ(d.code, "timeout");
    // An ASSERT because the next line reads through the optional; going on with an empty one would
    // be undefined behaviour instead of a clear failure.
    ASSERT_TRUE(d.kept);
    // The id is enough to show that the recording handed to kept() is the one that arrives. How
    // its other two fields are written is held by the row "dictation kept" above.
    EXPECT_EQ(d.kept->id, kKept.id);
    // The count comes from the inner wrapper, so this is the member lost if the outer wrapper
    // started a fresh detail instead of adding to the one beneath it. An empty optional is unequal
    // to 3 as well. The u suffix keeps the comparison with an unsigned count free of a mixed-sign
    // warning.
    EXPECT_EQ(d.pending, 3u);
    // Goes through the conversion to CommandError, not through dictation_detail. Neither wrapper
    // may make up a cause for a plain timeout, so the answer has to be an empty optional and not
    // some default value.
    EXPECT_EQ(CommandError(nested).cause(), std::nullopt);
}

// File names on Linux are bytes with no promised encoding, and error messages quote paths, while
// JSON text has to be valid Unicode. The byte 0xFF occurs nowhere in valid UTF-8, so it is certain
// to need replacing. The space after the escape matters: a hex escape runs on over hex digits, and
// the b of "byte" is one.
TEST(CommandErrorTest, TextThatIsNotUtf8StillMakesAReply) {
    // A path's bytes reach the message; the reply must still be one JSON value.
    const std::string reply = text(platform::PlatformError("bad \xff byte"));
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. One bad byte becomes one
    // such character, and the text on both sides stays whole; cutting the message at the bad byte,
    // dropping the byte or throwing would each fail here. The literal is not raw, unlike those in
    // the table, because a raw one would keep the hex escapes as plain text.
    EXPECT_EQ(reply, "{\"kind\":\"app\",\"message\":\"bad \xEF\xBF\xBD byte\"}");
}

}  // namespace
}  // namespace kelmor::desktop
