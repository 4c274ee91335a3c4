// base/base64.h — the one Base64 codec (RFC 4648 standard alphabet, with padding).
// Decoding is strict: length a multiple of four, padding only at the end,
// the unused bits of the last character zero, no white space.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::base64 {

std::string encode(std::span<const uint8_t> bytes);
std::string encode(std::string_view bytes);
// Appends the encoding of the pieces' bytes taken as one run, without
// joining them first.
void encode_append(std::string& out, std::span<const std::span<const uint8_t>> pieces);
// Writes the encoding of bytes, (size + 2) / 3 * 4 characters, at out.
void encode_to(char* out, std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> decode(std::string_view text);

}  // namespace kelmor::base64
