// The built page as the program carries it: the asset table against the files
// of this build tree's page build, byte for byte, with the lookup fallbacks
// and the policy of the document.
#include "app_config.h"

#include "platform/assets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace kelmor::desktop {
namespace {

namespace fs = std::filesystem;

const fs::path kDist = KELMOR_PAGE_DIST;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class PageAssets : public ::testing::Test {
protected:
    platform::AppConfig config_ = to_platform(application_config());
    const platform::AssetTable& table_ = *config_.page.assets;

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
    std::sort(paths.begin(), paths.end());
    std::sort(built.begin(), built.end());
    EXPECT_EQ(paths, built);

    const std::string html = serve("/index.html").body;
    const std::regex script(R"(<script type="module" crossorigin src="(/assets/index-[A-Za-z0-9_-]{8}\.js)\"></script>)");
    const std::regex style(R"(<link rel="stylesheet" crossorigin href="(/assets/index-[A-Za-z0-9_-]{8}\.css)\">)");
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
        EXPECT_EQ(served.body, read_file(kDist / a.path.substr(1)));
        EXPECT_FALSE(served.content_security_policy.has_value());
        // Letter case matters: another spelling of the file is the document.
        std::string upper(a.path);
        std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
        EXPECT_EQ(serve(upper).path, "/index.html");
    }
}

}  // namespace
}  // namespace kelmor::desktop
