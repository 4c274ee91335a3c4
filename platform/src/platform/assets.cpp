/*
 * Answers a request path from a table of Brotli-compressed files. serve_asset drives the rest:
 * find_asset picks an entry, decompress restores its bytes, and content_type_for reads the type
 * from the entry's own path, not from the requested one. For HTML the base policy is then rebuilt
 * with the script sources of the page policy and of the entry. No state is kept between calls: the
 * table is only read, and the answer holds its own copies.
 */
#include "platform/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace kelmor::platform {

namespace {

// The result points into the table's own array, so it lives no longer than that array. If two
// entries share a path, the first one answers.
const EmbeddedAsset* lookup(const AssetTable& table, std::string_view path) {
    for (const auto& a : table.assets)
        if (a.path == path) return &a;
    return nullptr;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Empty parts are dropped, so "a; ;b;" gives "a" and "b". The parts are copies, which lets the
// caller append to them.
std::vector<std::string> split_directives(std::string_view policy) {
    std::vector<std::string> out;
    while (!policy.empty()) {
        const auto semi = policy.find(';');
        const auto part = trim_spaces(policy.substr(0, semi));
        if (!part.empty()) out.emplace_back(part);
        // Needed for the last part: npos + 1 wraps to 0, so the remove_prefix below would take
        // nothing and the loop would not end.
        if (semi == std::string_view::npos) break;
        policy.remove_prefix(semi + 1);
    }
    return out;
}

std::string_view directive_name(std::string_view directive) { return directive.substr(0, directive.find(' ')); }

}  // namespace

const EmbeddedAsset* find_asset(const AssetTable& table, std::string_view request_path) {
    if (const auto* a = lookup(table, request_path)) return a;
    std::string base(request_path);
    // Tried before the slashes are cut, so "/docs" prefers "/docs.html" to "/docs/index.html".
    if (const auto* a = lookup(table, base + ".html")) return a;
    // "/docs/" and "/docs" both lead to "/docs/index.html".
    while (!base.empty() && base.back() == '/') base.pop_back();
    // For "/" the loop has emptied base, so this already asks for "/index.html".
    if (const auto* a = lookup(table, base + "/index.html")) return a;
    return lookup(table, "/index.html");
}

std::string_view content_type_for(std::string_view path) {
    // The leading dot keeps ".js" from matching "a.mjs", and ".woff" does not end "a.woff2", so
    // the order of the rows does not matter.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".webp", "image/webp"},
        {".ico", "image/vnd.microsoft.icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
    }};
    const auto slash = path.rfind('/');
    const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const auto& [ext, type] : kTypes)
        if (ends_with(name, ext)) return type;
    return "application/octet-stream";
}

tl::expected<std::string, AssetError> decompress(const EmbeddedAsset& asset) {
    std::string out(asset.size, '\0');
    size_t out_size = out.size();
    const auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size,
                                            reinterpret_cast<uint8_t*>(out.data()));
    // out_size goes in as the room available and comes back as the bytes written. A stream longer
    // than the declared size fails for lack of room; a shorter one succeeds and is caught by the
    // comparison.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
        return tl::unexpected(AssetError("the embedded file " + std::string(asset.path) + " is damaged"));
    return out;
}

std::string policy_with_script_sources(std::string_view policy, std::span<const std::string> sources) {
    auto directives = split_directives(policy);
    auto script = std::find_if(directives.begin(), directives.end(),
                               [](const std::string& d) { return directive_name(d) == "script-src"; });
    // With no sources the policy gains no directive; script may then stay at end(), which is
    // harmless because the loop below runs zero times.
    if (script == directives.end() && !sources.empty()) {
        // Without its own directive, scripts fall back to default-src: keep
        // those sources when adding the hashes, or 'self' would stop working.
        auto def = std::find_if(directives.begin(), directives.end(),
                                [](const std::string& d) { return directive_name(d) == "default-src"; });
        std::string made = "script-src";
        if (def != directives.end()) made += def->substr(std::string_view("default-src").size());
        // push_back may move the vector's storage and invalidate both iterators, so def is read
        // before it and script is set again after it.
        directives.push_back(std::move(made));
        script = directives.end() - 1;
    }
    // With the source 'sha256-x', "default-src 'self'" becomes "default-src 'self'; script-src
    // 'self' 'sha256-x'".
    for (const auto& s : sources) *script += " " + s;
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

tl::expected<ServedAsset, AssetError> serve_asset(const AssetTable& table, std::string_view request_path,
                                                  const AssetPolicy& policy) {
    const auto* asset = find_asset(table, request_path);
    if (!asset) return tl::unexpected(AssetError("the page has no file " + std::string(request_path)));
    auto body = decompress(*asset);
    if (!body) return tl::unexpected(body.error());
    ServedAsset served{std::string(asset->path), std::string(content_type_for(asset->path)), std::move(*body),
                       std::nullopt};
    if (served.content_type == "text/html") {
        // A copy, because the policy's own list serves every page and must not collect the hashes
        // of one entry.
        std::vector<std::string> sources = policy.script_hashes;
        sources.insert(sources.end(), asset->script_hashes.begin(), asset->script_hashes.end());
        served.content_security_policy = policy_with_script_sources(policy.content_security_policy, sources);
    }
    return served;
}

}  // namespace kelmor::platform
