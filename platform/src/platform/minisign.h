// minisign.h — checking minisign signatures (Ed25519, through libsodium), and
// the release version a signature's trusted comment vouches for.
// Guarantees: a file is accepted only when its signature was made by the key
// given (same key id), over the file itself ("Ed") or its BLAKE2b-512 hash
// ("ED"), and the global signature covers the signature and the trusted
// comment as they stand; anything malformed is an error, never a pass.
// Not here: where keys and signatures come from (updater.h).
#pragma once

#include <tl/expected.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::platform::minisign {

class Error {
public:
    explicit Error(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }

private:
    std::string text_;
};

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// A public key from the text of a minisign public-key file (an untrusted
// comment line, then the key line).
tl::expected<PublicKey, Error> parse_public_key(std::string_view file_text);
// The same from the Base64 of that text, as configurations carry it.
tl::expected<PublicKey, Error> parse_public_key_base64(std::string_view base64);

struct Signature {
    bool prehashed = false;  // "ED": the file's BLAKE2b-512 hash was signed
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// A signature from the text of a .minisig file (four lines).
tl::expected<Signature, Error> parse_signature(std::string_view file_text);

// Checks the file against the signature and the key; answers the trusted comment.
tl::expected<std::string, Error> verify(const PublicKey& key, const Signature& signature,
                                        std::span<const std::uint8_t> file);

// The values of the tab-separated fields that begin with name (such as
// "file:") in a trusted comment, in order, without the name.
std::vector<std::string> signed_fields(std::string_view trusted_comment, std::string_view name);
// The value of the first tab-separated field "version:" in a trusted
// comment, or nothing when the comment has no such field.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Strict Base64 (standard alphabet, padding), as libsodium reads it.
tl::expected<std::string, Error> decode_base64(std::string_view text);

}  // namespace kelmor::platform::minisign
