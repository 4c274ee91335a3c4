/*
 * Turns minisign key and signature texts into fixed-size fields and checks a file's bytes against
 * them with libsodium. Both parsers split the text into lines, decode the Base64 ones and cut the
 * bytes at fixed offsets, so every length is checked before anything is copied. A parsed trusted
 * comment is unproven until verify has succeeded; signed_fields and signed_version check nothing
 * themselves and should be given the text verify returns.
 */
#include "platform/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace kelmor::platform::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The static runs sodium_init once, even with several threads calling; a failure is remembered,
// not retried. The result is 1 when the library was started already, hence >= 0.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// The file's lines, each without its line feed (and a carriage return before it).
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into the caller's text and must not outlive it. A final line feed adds no
    // line: "a\n" gives "a", while "a\n\n" gives "a" and "".
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

template <std::size_t N>
bool copy_into(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    if (bytes.size() != N) return false;
    std::memcpy(out.data(), bytes.data(), N);
    return true;
}

}  // namespace

tl::expected<std::string, Error> decode_base64(std::string_view text) {
    if (!sodium_ready()) return tl::unexpected(Error("the signature library could not start"));
    // Room for the longest result, cut to size below: 56 characters get 45 bytes, of which a key
    // line fills 42.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t n = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops at a foreign character,
    // so only the comparison with the text's end refuses trailing bytes. No characters are
    // ignored, so a space or line feed fails too.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &n, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return tl::unexpected(Error("not Base64"));
    out.resize(n);
    return out;
}

tl::expected<PublicKey, Error> parse_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    // A comment line, the key line, and at most an empty line from the final line feed.
    if (lines.size() < 2 || lines.size() > 3 || (lines.size() == 3 && !lines[2].empty()) ||
        !lines[0].starts_with(kUntrusted))
        return tl::unexpected(Error("the public key is not a minisign public key"));
    auto bytes = decode_base64(lines[1]);
    // 42 bytes: 2 of algorithm, 8 of key id, 32 of key. With the size settled here, the copies
    // below cannot fail.
    if (!bytes || bytes->size() != 42 || !bytes->starts_with("Ed"))
        return tl::unexpected(Error("the public key is not a minisign Ed25519 key"));
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

tl::expected<PublicKey, Error> parse_public_key_base64(std::string_view base64) {
    // Two layers of Base64: this one wraps the whole file text, whose key line is Base64 again.
    auto text = decode_base64(base64);
    if (!text) return tl::unexpected(Error("the public key is not Base64"));
    return parse_public_key(*text);
}

tl::expected<Signature, Error> parse_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() < 4 || lines.size() > 5 || (lines.size() == 5 && !lines[4].empty()) ||
        !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return tl::unexpected(Error("the signature is not a minisign signature"));
    auto sig = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (!sig || sig->size() != 74) return tl::unexpected(Error("the signature line is malformed"));
    Signature out;
    if (sig->starts_with("ED")) out.prehashed = true;
    else if (!sig->starts_with("Ed")) return tl::unexpected(Error("the signature's algorithm is not Ed25519"));
    copy_into(out.key_id, std::string_view(*sig).substr(2, 8));
    copy_into(out.signature, std::string_view(*sig).substr(10, 64));
    // Kept without its prefix, because the global signature covers only the text after it.
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = decode_base64(lines[3]);
    if (!global || !copy_into(out.global_signature, *global))
        return tl::unexpected(Error("the signature's global signature is malformed"));
    return out;
}

tl::expected<std::string, Error> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> file) {
    if (!sodium_ready()) return tl::unexpected(Error("the signature library could not start"));
    if (signature.key_id != key.key_id) return tl::unexpected(Error("the signature was made with another key"));
    // Declared outside the branch because message may point into it until the check below; its 64
    // bytes make the hash BLAKE2b-512.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    const std::uint8_t* message = file.data();
    std::size_t length = file.size();
    if (signature.prehashed) {
        crypto_generichash(hash.data(), hash.size(), file.data(), file.size(), nullptr, 0);
        message = hash.data();
        length = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message, length, key.key.data()) != 0)
        return tl::unexpected(Error("the signature does not match the file"));
    // The global signature's message is the 64 raw signature bytes followed directly by the
    // comment; another order or a separator would make every check fail.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
        0)
        return tl::unexpected(Error("the signature's trusted comment was changed"));
    return signature.trusted_comment;
}

// The name needs its colon: in "file:a\tversion:2", "file:" gives "a" but "file" gives ":a".
// Repeated fields are all returned.
std::vector<std::string> signed_fields(std::string_view trusted_comment, std::string_view name) {
    std::vector<std::string> out;
    while (true) {
        const auto tab = trusted_comment.find('\t');
        const auto field = trusted_comment.substr(0, tab);
        if (field.starts_with(name)) out.emplace_back(field.substr(name.size()));
        if (tab == std::string_view::npos) return out;
        trusted_comment.remove_prefix(tab + 1);
    }
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
    // With "version:1\tversion:2" the answer is "1"; a bare "version:" gives an empty string, not
    // nullopt.
    auto versions = signed_fields(trusted_comment, "version:");
    if (versions.empty()) return std::nullopt;
    return std::move(versions.front());
}

}  // namespace kelmor::platform::minisign
