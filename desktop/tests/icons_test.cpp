// The program's icons: the packaging files have their formats and sizes, and
// the window's built-in icon and the page's title-bar icon show the drawing
// they are all made from.
#include "app_config.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace kelmor::desktop {
namespace {

namespace fs = std::filesystem;
const fs::path kSource = KELMOR_SOURCE_DIR;

struct PixbufUnref {
    void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufUnref>;

Pixbuf load(const fs::path& file) {
    GError* error = nullptr;
    Pixbuf p(gdk_pixbuf_new_from_file(file.c_str(), &error));
    if (error) {
        ADD_FAILURE() << file << ": " << error->message;
        g_error_free(error);
    }
    return p;
}

// The pixel at (x, y) as straight RGBA.
std::array<int, 4> pixel(GdkPixbuf* p, int x, int y) {
    const guchar* row = gdk_pixbuf_read_pixels(p) + y * gdk_pixbuf_get_rowstride(p);
    const int n = gdk_pixbuf_get_n_channels(p);
    const guchar* px = row + x * n;
    return {px[0], px[1], px[2], n == 4 ? px[3] : 255};
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t big_endian(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b.at(at + i));
    return v;
}

// The format a file's header names and the pixel sizes of the images it holds
// ({} when the header is not one of the three).
struct Contents {
    std::string format;
    std::set<int> sizes;
};

Contents contents(const std::string& b) {
    if (b.size() >= 24 && b.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && b.compare(12, 4, "IHDR") == 0) {
        const int w = static_cast<int>(big_endian(b, 16)), h = static_cast<int>(big_endian(b, 20));
        return {"png", {w == h ? w : -1}};
    }
    if (b.size() >= 8 && b.compare(0, 4, "icns") == 0 && big_endian(b, 4) == b.size()) {
        // The element types of the sizes an icon family holds.
        const std::map<std::string, int> types{{"is32", 16},  {"il32", 32},  {"ih32", 48},  {"it32", 128},
                                               {"ic07", 128}, {"ic08", 256}, {"ic09", 512}, {"ic10", 1024}};
        Contents c{"icns", {}};
        for (std::size_t at = 8; at + 8 <= b.size();) {
            const std::uint32_t length = big_endian(b, at + 4);
            if (length < 8 || at + length > b.size()) return {};
            if (const auto t = types.find(b.substr(at, 4)); t != types.end()) c.sizes.insert(t->second);
            at += length;
        }
        return c;
    }
    if (b.size() >= 6 && b.compare(0, 4, std::string("\0\0\1\0", 4)) == 0) {
        const std::size_t count = static_cast<unsigned char>(b[4]) | static_cast<unsigned char>(b[5]) << 8;
        if (b.size() < 6 + 16 * count) return {};
        Contents c{"ico", {}};
        for (std::size_t i = 0; i < count; ++i) {
            const int w = static_cast<unsigned char>(b[6 + 16 * i]), h = static_cast<unsigned char>(b[7 + 16 * i]);
            c.sizes.insert(w != h ? -1 : w == 0 ? 256 : w);  // 0 stands for 256
        }
        return c;
    }
    return {};
}

TEST(Icons, EachPackagingIconHasItsFormatAndSize) {
    struct Case {
        const char* file;
        const char* format;
        std::set<int> sizes;
    };
    const Case cases[] = {
        {"32x32.png", "png", {32}},
        {"128x128.png", "png", {128}},
        {"128x128@2x.png", "png", {256}},
        {"icon.icns", "icns", {32, 128, 256, 512}},
        {"icon.ico", "ico", {16, 32, 48, 256}},
        {"icon.png", "png", {512}},
    };
    const auto files = application_config().icon_files;
    ASSERT_EQ(files.size(), std::size(cases));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.file);
        EXPECT_EQ(files[i], std::string("icons/") + c.file);
        const Contents got = contents(read_file(kSource / "desktop" / files[i]));
        EXPECT_EQ(got.format, c.format);
        EXPECT_EQ(got.sizes, c.sizes);
    }
    // Each one is an image the desktop's own loader reads, with transparency.
    for (const auto& file : files) {
        SCOPED_TRACE(file);
        auto image = load(kSource / "desktop" / file);
        ASSERT_TRUE(image);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image.get()));
    }
}

TEST(Icons, TheWindowIconIsThePackagingIconOfItsSize) {
    const ApplicationConfig c = application_config();
    ASSERT_NE(c.icon, nullptr);
    auto png = load(kSource / "desktop" / "icons" / "32x32.png");
    ASSERT_TRUE(png);
    ASSERT_EQ(gdk_pixbuf_get_width(png.get()), kIconSize);
    int differing = 0;
    for (int y = 0; y < kIconSize; ++y)
        for (int x = 0; x < kIconSize; ++x) {
            const auto want = pixel(png.get(), x, y);
            const unsigned char* got = c.icon->data() + (y * kIconSize + x) * 4;
            for (int k = 0; k < 4; ++k) differing += got[k] != want[k];
        }
    EXPECT_EQ(differing, 0) << "run scripts/make-icons";
}

// The page draws its 64 px icon at 18 px: scaled to the window icon's size it
// must show the same picture (only the edges' smoothing may differ).
TEST(Icons, ThePageIconShowsTheWindowIconsDrawing) {
    const ApplicationConfig c = application_config();
    ASSERT_NE(c.icon, nullptr);
    auto page = load(kSource / "ui" / "src" / "assets" / "app-icon.png");
    ASSERT_TRUE(page);
    Pixbuf small(gdk_pixbuf_scale_simple(page.get(), kIconSize, kIconSize, GDK_INTERP_BILINEAR));
    ASSERT_TRUE(small);
    int unlike = 0;
    for (int y = 0; y < kIconSize; ++y)
        for (int x = 0; x < kIconSize; ++x) {
            const auto want = pixel(small.get(), x, y);
            const unsigned char* got = c.icon->data() + (y * kIconSize + x) * 4;
            int worst = 0;
            for (int k = 0; k < 4; ++k) worst = std::max(worst, std::abs(got[k] - want[k]));
            unlike += worst > 96;
        }
    EXPECT_LE(unlike, kIconSize * kIconSize / 100) << unlike << " pixels differ";
}

}  // namespace
}  // namespace kelmor::desktop
