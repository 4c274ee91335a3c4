// assets.h — the page's files embedded in the program, and how a request is answered.
// Guarantees: every request gets an answer from the table (exact path, then the
// ".html" and "/index.html" forms, then the page document); bodies are served
// decompressed; HTML carries the content security policy with its script hashes.
// Not here: the byte tables (generated at build time by kelmor_embed_assets) and
// the WebKit scheme glue (page.cpp).
#pragma once

#include <tl/expected.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelmor::platform {

struct EmbeddedAsset {
    std::string_view path;                            // request path, beginning with "/"
    std::span<const unsigned char> brotli;            // the file compressed with Brotli
    std::size_t size = 0;                             // its size after decompression
    std::span<const std::string_view> script_hashes;  // CSP sources of an HTML file's inline scripts
};

struct AssetTable {
    std::span<const EmbeddedAsset> assets;
};

class AssetError {
public:
    explicit AssetError(std::string text) : text_(std::move(text)) {}
    const std::string& message() const { return text_; }

private:
    std::string text_;
};

// The entry that answers a request path, after the fallbacks; null only when
// the table has no "/index.html" either.
const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view request_path);

// The content type of a file by its extension; "application/octet-stream" when unknown.
std::string_view content_type_for(std::string_view path);

// The entry's bytes as they were before compression.
tl::expected<std::string, AssetError> decompress(const EmbeddedAsset& asset);

// The policy with the sources added to its "script-src" directive (made from
// "default-src" when the policy has none).
std::string policy_with_script_sources(std::string_view policy, std::span<const std::string> sources);

struct ServedAsset {
    std::string path;  // the entry that answered
    std::string content_type;
    std::string body;
    std::optional<std::string> content_security_policy;  // HTML only
};

struct AssetPolicy {
    std::string content_security_policy;     // the base policy
    std::vector<std::string> script_hashes;  // sources added on every HTML page
};

tl::expected<ServedAsset, AssetError> serve_asset(const AssetTable& table, std::string_view request_path,
                                                  const AssetPolicy& policy);

}  // namespace kelmor::platform
