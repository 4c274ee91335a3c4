/*
 * Checks the way from a request path to a response: one group of tests looks at which embedded
 * entry a path selects, the next at the bytes, type and policy served for it, and the last two at
 * the policy and content type rules by themselves. The page table is built into the test program,
 * while the expected bodies are read from the page's source folder when the tests run. Both must
 * therefore come from the same files, or the byte comparison fails.
 */
#include "platform/assets.h"
#include "platform_test_page.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace kelmor::platform {
namespace {

// The path is appended to the folder as it stands, so it brings its own leading slash. Binary mode
// keeps the bytes unchanged for the comparison. A file that cannot be opened reads as an empty
// string and shows up as a body mismatch.
std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(PLATFORM_TEST_PAGE_DIR) + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A path without an entry of its own is tried in steps: "/about" finds /about.html, "/docs" finds
// /docs/index.html, and "/missing.js" ends at the page itself. A slash after a file name is not
// ignored, so "/assets/app.js/" gets the page and not the script.
TEST(FindAsset, ExactPathThenHtmlThenIndexThenThePage) {
    // clang-format off
    const struct {
        const char* request;
        const char* served;
    } cases[] = {
        {"/index.html", "/index.html"},   {"/assets/app.js", "/assets/app.js"}, {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},    {"/docs/", "/docs/index.html"},       {"/", "/index.html"},
        {"/INDEX.HTML", "/index.html"},   {"/missing.js", "/index.html"},       {"", "/index.html"},
        {"/assets/app.js/", "/index.html"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        const auto* asset = find_asset(test_page::assets(), c.request);
        ASSERT_NE(asset, nullptr);
        EXPECT_EQ(asset->path, c.served);
    }
    // With no entries there is no page to fall back to, so this is the case where a lookup gives
    // null.
    EXPECT_EQ(find_asset(AssetTable{}, "/index.html"), nullptr);
}

TEST(ServeAsset, GivesTheFilesBytesWithTheirTypeAndPolicyOnHtmlOnly) {
    const AssetPolicy policy{"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'",
                             {"'sha256-framework'"}};
    const struct {
        const char* request;
        const char* file;
        const char* type;
    } cases[] = {
        {"/", "/index.html", "text/html"},
        {"/assets/app.js", "/assets/app.js", "text/javascript"},
        {"/assets/style.css", "/assets/style.css", "text/css"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto served = serve_asset(test_page::assets(), c.request, policy);
        ASSERT_TRUE(served) << served.error().message();
        EXPECT_EQ(served->path, c.file);
        EXPECT_EQ(served->content_type, c.type);
        EXPECT_EQ(served->body, source_file(c.file));
        // The policy must be present for the page and absent for the script and the style sheet.
        EXPECT_EQ(served->content_security_policy.has_value(), served->content_type == "text/html");
    }
    // The page's one inline script is admitted by its own hash, after the
    // framework's; the other directives stay as they were.
    const auto page = serve_asset(test_page::assets(), "/index.html", policy);
    ASSERT_TRUE(page && page->content_security_policy);
    const std::string& csp = *page->content_security_policy;
    // The prefix stops just after "sha256-" of the page's own hash, so the next quote found from
    // there closes that hash.
    const std::string prefix = "default-src 'self'; script-src 'self' 'sha256-framework' 'sha256-";
    ASSERT_TRUE(csp.starts_with(prefix)) << csp;
    const auto hash_end = csp.find('\'', prefix.size());
    ASSERT_NE(hash_end, std::string::npos) << csp;
    // A digest of 32 bytes takes 44 Base64 characters, padding included.
    EXPECT_EQ(hash_end - prefix.size(), 44u) << csp;  // Base64 of a SHA-256 digest
    EXPECT_EQ(csp.substr(hash_end + 1), "; style-src 'self' 'unsafe-inline'");
    // A page without inline scripts gets only the framework's hash.
    EXPECT_EQ(serve_asset(test_page::assets(), "/about.html", policy)->content_security_policy,
              "default-src 'self'; script-src 'self' 'sha256-framework'; style-src 'self' 'unsafe-inline'");
}

TEST(ServeAsset, ADamagedEntryIsAnErrorNotGarbage) {
    static const unsigned char junk[] = {0xff, 0x00, 0x13, 0x37, 0x42};
    // The request "/" resolves to this entry, so the failure comes from unpacking it, and the
    // message names the entry rather than the request.
    const EmbeddedAsset entries[] = {{"/index.html", junk, 390, {}}};
    auto served = serve_asset(AssetTable{entries}, "/", AssetPolicy{});
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().message(), "the embedded file /index.html is damaged");
    // A size that does not match the stored bytes is damage too.
    const auto* real = find_asset(test_page::assets(), "/about.html");
    // The change is made on a copy because the table is shared by the tests. The stored bytes stay
    // intact, so being off by one is enough to fail.
    EmbeddedAsset wrong_size = *real;
    wrong_size.size += 1;
    EXPECT_FALSE(decompress(wrong_size));
}

// In a browser a script-src directive replaces default-src for scripts instead of adding to it. A
// new one therefore has to repeat the default sources before the hash, or the page would lose
// scripts from 'self'. With no sources to add, no directive is made.
TEST(PolicyWithScriptSources, AddsToScriptSrcOrMakesItFromDefaultSrc) {
    const std::vector<std::string> hash{"'sha256-x'"};
    const struct {
        const char* policy;
        std::vector<std::string> sources;
        const char* want;
    } cases[] = {
        {"default-src 'self'; script-src 'self'", hash, "default-src 'self'; script-src 'self' 'sha256-x'"},
        {"default-src 'self' data:;img-src data:", hash,
         "default-src 'self' data:; img-src data:; script-src 'self' data: 'sha256-x'"},
        {"img-src data:", hash, "img-src data:; script-src 'sha256-x'"},
        {"default-src 'self'; script-src 'self'", {}, "default-src 'self'; script-src 'self'"},
        {"", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.policy);
        EXPECT_EQ(policy_with_script_sources(c.policy, c.sources), c.want);
    }
}

// Only a dot in the last path segment counts: "/dir.js/file" has one in its folder name and still
// gets the general binary type.
TEST(ContentType, ByExtension) {
    // clang-format off
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"/index.html", "text/html"},     {"/a/b.js", "text/javascript"}, {"/s.css", "text/css"},
        {"/i.svg", "image/svg+xml"},      {"/f.woff2", "font/woff2"},     {"/no-extension", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(content_type_for(c.path), c.type);
    }
}

}  // namespace
}  // namespace kelmor::platform
