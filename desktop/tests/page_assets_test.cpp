// The built page as the program carries it: the asset table against the files
// of this build tree's page build, byte for byte, with the lookup fallbacks
// and the policy of the document.
#include "app_config.h"

#include "platform/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <vector>

namespace kelmor::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = KELMOR_PAGE_DIST;

// Read in binary so the bytes compare exactly. A file that cannot be opened gives an empty string
// and no error, which is why the tests assert that the document and the style sheet are not empty
// before they rely on them.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The preludes of the blocks open at `at` in a style sheet, outermost
// first ("@layer utilities", "@media (…)", a selector).
std::vector<std::string> open_blocks(std::string_view css, size_t at) {
    std::vector<std::string> open;
    // Where the text in front of the next brace begins. It moves past each brace, semicolon and
    // comment, so in "a{x:y;b{" the second block is recorded as "b" and not as "x:y;b".
    size_t prelude = 0;
    for (size_t i = 0; i < at && i < css.size(); ++i) {
        const char c = css[i];
        // Braces inside a quoted string open and close nothing, as in content:"}{". The inner loop
        // stops on the matching quote, and a backslash makes it step over the next character, so
        // an escaped quote does not end the string.
        if (c == '"' || c == '\'') {
            for (++i; i < css.size() && css[i] != c; ++i)
                if (css[i] == '\\') ++i;
        } else if (css.substr(i, 2) == "/*") {
            i = css.find("*/", i + 2);
            if (i == std::string_view::npos) break;
            ++i;
            prelude = i + 1;
        } else if (c == '{') {
            open.emplace_back(css.substr(prelude, i - prelude));
            prelude = i + 1;
        } else if (c == '}') {
            // A closing brace with nothing open is ignored, since pop_back on an empty vector is
            // undefined.
            if (!open.empty()) open.pop_back();
            prelude = i + 1;
        } else if (c == ';') {
            prelude = i + 1;
        }
    }
    return open;
}

class PageAssets : public ::testing::Test {
protected:
    // Must stay declared before table_, which refers to the table reached through it: members are
    // initialised in the order of their declaration.
    platform::AppConfig config_ = to_platform(application_config());
    const platform::AssetTable& table_ = *config_.page.assets;

    // A failed lookup is recorded as a test failure and gives an empty asset, so the caller's own
    // checks still run and the path appears in the output.
    platform::ServedAsset serve(std::string_view path) {
        auto served = platform::serve_asset(table_, path, config_.page.policy);
        EXPECT_TRUE(served) << path << ": " << (served ? "" : served.error().message());
        return served ? *served : platform::ServedAsset{};
    }
};

TEST_F(PageAssets, TheTableIsTheDocumentItsScriptAndItsStyleSheet) {
    std::vector<std::string> paths;
    for (const auto& a : table_.assets) paths.emplace_back(a.path);
    ASSERT_EQ(paths.size(), 3u);
    std::vector<std::string> built;
    for (const auto& f : fs::recursive_directory_iterator(kDist))
        if (f.is_regular_file()) built.push_back("/" + fs::relative(f.path(), kDist).generic_string());
    // A directory is walked in no fixed order, so both lists are sorted before they are compared.
    std::sort(paths.begin(), paths.end());
    std::sort(built.begin(), built.end());
    EXPECT_EQ(paths, built);

    const std::string html = serve("/index.html").body;
    const std::regex script(
        R"(<script type="module" crossorigin src="(/assets/index-[A-Za-z0-9_-]{8}\.js)\"></script>)");
    const std::regex style(R"(<link rel="stylesheet" crossorigin href="(/assets/index-[A-Za-z0-9_-]{8}\.css)\">)");
    // The matches hold iterators into html, so that string must be a named one that outlives them.
    // Group 1 of each is the path, in the form in which the table lists it.
    std::smatch js, css;
    ASSERT_TRUE(std::regex_search(html, js, script)) << html;
    ASSERT_TRUE(std::regex_search(html, css, style)) << html;
    // The document names exactly the two files of its own build.
    EXPECT_NE(std::find(paths.begin(), paths.end(), js[1].str()), paths.end());
    EXPECT_NE(std::find(paths.begin(), paths.end(), css[1].str()), paths.end());
    EXPECT_NE(html.find("<title>Kelmor</title>"), std::string::npos);
    EXPECT_NE(html.find(R"(<div id="root"></div>)"), std::string::npos);
}

TEST_F(PageAssets, EveryPathIsAnsweredWithItsFilesExactBytesAndType) {
    const std::string document = read_file(kDist / "index.html");
    ASSERT_FALSE(document.empty());
    // Everything that is no file of the page gets the document.
    for (const char* path : {"/index.html", "/", "/INDEX.HTML", "/index", "/settings", "/assets/", "/assets/x.js",
                             "/Index.html", "", "/%2e%2e/etc/passwd"}) {
        SCOPED_TRACE(path);
        const auto served = serve(path);
        EXPECT_EQ(served.path, "/index.html");
        EXPECT_EQ(served.content_type, "text/html");
        EXPECT_EQ(served.body, document);
        // An assertion and not an expectation, because the next lines dereference the policy.
        ASSERT_TRUE(served.content_security_policy.has_value());
        EXPECT_EQ(*served.content_security_policy, config_.page.policy.content_security_policy);
        EXPECT_NE(served.content_security_policy->find("script-src 'self'"), std::string::npos);
    }
    for (const auto& a : table_.assets) {
        if (a.path == "/index.html") continue;
        SCOPED_TRACE(a.path);
        const auto served = serve(a.path);
        EXPECT_EQ(served.path, a.path);
        EXPECT_EQ(served.content_type, a.path.ends_with(".js") ? "text/javascript" : "text/css");
        // The leading slash is dropped because joining an absolute path to kDist would replace
        // kDist instead of extending it.
        EXPECT_EQ(served.body, read_file(kDist / a.path.substr(1)));
        EXPECT_FALSE(served.content_security_policy.has_value());
        // Letter case matters: another spelling of the file is the document.
        std::string upper(a.path);
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(serve(upper).path, "/index.html");
    }
}

TEST(OpenBlocks, OfAStyleSheet) {
    // Braces stand in a string and in a comment here. Counting either would leave the wrong blocks
    // open by the time "c{" is reached, where the list must be empty.
    constexpr std::string_view css = R"(@layer base{a{color:red}@media x{b{content:"}{"}}}/* { */c{d:e})";
    EXPECT_EQ(open_blocks(css, css.find("red")), (std::vector<std::string>{"@layer base", "a"}));
    EXPECT_EQ(open_blocks(css, css.find("content")), (std::vector<std::string>{"@layer base", "@media x", "b"}));
    EXPECT_EQ(open_blocks(css, css.find("c{")), std::vector<std::string>{});
    EXPECT_EQ(open_blocks(css, css.find("d:e")), std::vector<std::string>{"c"});
}

TEST(PageStyleSheet, ForcedColoursRulesStandOutsideTheLayersSoNoUtilityWins) {
    std::string css;
    for (const auto& f : fs::recursive_directory_iterator(kDist))
        if (f.path().extension() == ".css") css = read_file(f.path());
    ASSERT_FALSE(css.empty());
    // The rules below are written in lower case, so the sheet is lowered to match keywords in any
    // case. The unsigned char parameter matters: tolower is undefined for negative values.
    std::transform(css.begin(), css.end(), css.begin(), [](unsigned char c) { return std::tolower(c); });
    // An unlayered rule wins over every layered one, whatever the specificity.
    for (const std::string rule : {"[aria-disabled=true]{color:graytext}", "[aria-disabled=true] svg{opacity:1}"}) {
        SCOPED_TRACE(rule);
        const size_t at = css.find(rule);
        ASSERT_NE(at, std::string::npos);
        // The whole list is compared, so a surrounding layer would fail the test by adding an
        // entry in front, such as "@layer utilities".
        EXPECT_EQ(open_blocks(css, at), std::vector<std::string>{"@media (forced-colors:active)"});
    }
}

}  // namespace
}  // namespace kelmor::desktop
