// What an update server sends: any manifest is a release or an error, and any
// signature text (plain or inside the manifest's Base64) is refused unless it
// verifies; never a crash, and a refused signature never passes.
#include "platform/updater.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// Scheme letters are case-insensitive: "hTtps://" is https too.
bool is_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    return url.size() >= kScheme.size() &&
           std::equal(kScheme.begin(), kScheme.end(), url.begin(), [](char want, char got) {
               return want == (got >= 'A' && got <= 'Z' ? static_cast<char>(got - 'A' + 'a') : got);
           });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace platform = kelmor::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto release = platform::parse_manifest(text, "linux-x86_64"); release) {
        if (!platform::SemVer::parse(release->version) || !is_https(release->url)) std::abort();
    }
    (void)platform::minisign::parse_public_key(text);
    (void)platform::SemVer::parse(text);
    (void)platform::minisign::signed_version(text);
    // A key nobody holds: whatever the signature says, the file is not trusted.
    platform::minisign::PublicKey key;
    key.key[0] = 1;
    if (auto signature = platform::minisign::parse_signature(text); signature) {
        key.key_id = signature->key_id;
        if (platform::minisign::verify(key, *signature, {data, size})) std::abort();
    }
    platform::Release release;
    release.version = "1.0.2";
    release.signature = std::string(text);
    if (platform::verify_release(key, release, {data, size}, {"kelmor-desktop", "linux-x86_64"})) std::abort();
    return 0;
}
