// What an update server sends: any manifest is a release or an error, and any
// signature text (plain or inside the manifest's Base64) is refused unless it
// verifies; never a crash, and a refused signature never passes.
#include "platform/updater.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace platform = kelmor::platform;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto release = platform::parse_manifest(text, "linux-x86_64"); release) {
        if (!platform::SemVer::parse(release->version) || !release->url.starts_with("https://")) std::abort();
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
    if (platform::verify_release(key, release, {data, size})) std::abort();
    return 0;
}
