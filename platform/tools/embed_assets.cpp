// embed_assets — build-time generator of a page's asset table.
// Compresses every file below a folder with Brotli and writes a C++ source with
// the byte tables (request path "/" + relative path, in sorted order) and a
// header declaring the table's accessor. HTML files get the CSP hash sources
// of their inline scripts, so the policy admits exactly the scripts built in.
//
// usage: embed_assets FOLDER OUT.cpp OUT.h NAMESPACE FUNCTION
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct File {
    std::string request_path;
    std::string bytes;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string sha256_source(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
    // Appended piece by piece: g++ 12 at -O3 warns falsely on "literal" + string&&.
    std::string out = "'sha256-";
    out.append(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
    out += '\'';
    return out;
}

// The hash sources of the inline scripts of an HTML document: every <script>
// element without a src attribute, its text exactly as written.
std::vector<std::string> inline_script_hashes(const std::string& html) {
    std::vector<std::string> out;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while ((pos = low.find("<script", pos)) != std::string::npos) {
        const auto after = pos + 7;
        if (after < low.size() && !std::isspace(static_cast<unsigned char>(low[after])) && low[after] != '>') {
            pos = after;
            continue;
        }
        const auto tag_end = low.find('>', after);
        if (tag_end == std::string::npos) break;
        const std::string attrs = low.substr(after, tag_end - after);
        const auto close = low.find("</script", tag_end + 1);
        if (close == std::string::npos) break;
        const bool has_src = attrs.find(" src=") != std::string::npos || attrs.find("\tsrc=") != std::string::npos ||
                             attrs.find("\nsrc=") != std::string::npos;
        const std::string body = html.substr(tag_end + 1, close - tag_end - 1);
        if (!has_src && !body.empty()) out.push_back(sha256_source(body));
        pos = close + 8;
    }
    return out;
}

bool compress(const std::string& in, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(in.size());
    if (size == 0) size = 16;  // the bound is 0 only for impossible sizes; empty input needs a few bytes
    out.assign(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<const uint8_t*>(in.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

std::string cpp_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool write_if_changed(const fs::path& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (old == text) return true;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: embed_assets FOLDER OUT.cpp OUT.h NAMESPACE FUNCTION\n";
        return 2;
    }
    const fs::path folder = argv[1];
    const std::string ns = argv[4], fn = argv[5];

    std::vector<File> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::ifstream in(it->path(), std::ios::binary);
        if (!in) {
            std::cerr << "embed_assets: cannot read " << it->path() << "\n";
            return 1;
        }
        std::ostringstream buf;
        buf << in.rdbuf();
        std::string request_path = "/";
        request_path += fs::relative(it->path(), folder).generic_string();
        files.push_back({std::move(request_path), buf.str()});
    }
    if (ec) {
        std::cerr << "embed_assets: cannot list " << folder << ": " << ec.message() << "\n";
        return 1;
    }
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.request_path < b.request_path; });

    std::ostringstream cpp;
    cpp << "// Generated by embed_assets from " << folder.filename().string() << "; do not edit.\n"
        << "#include \"platform/assets.h\"\n\n#include <string_view>\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string packed;
        if (!compress(files[i].bytes, packed)) {
            std::cerr << "embed_assets: cannot compress " << files[i].request_path << "\n";
            return 1;
        }
        cpp << "// " << files[i].request_path << ": " << files[i].bytes.size() << " bytes, " << packed.size()
            << " compressed\nconst unsigned char data" << i << "[] = {";
        for (std::size_t j = 0; j < packed.size(); ++j) {
            if (j % 20 == 0) cpp << "\n   ";
            cpp << ' ' << static_cast<unsigned>(static_cast<unsigned char>(packed[j])) << ',';
        }
        cpp << "\n};\n";
        const bool html = files[i].request_path.ends_with(".html");
        const auto hashes = html ? inline_script_hashes(files[i].bytes) : std::vector<std::string>{};
        cpp << "const std::string_view hashes" << i << "[] = {";
        for (const auto& h : hashes) cpp << cpp_string(h) << ", ";
        cpp << (hashes.empty() ? "\"\"" : "") << "};\n";
        cpp << "constexpr std::size_t hash_count" << i << " = " << hashes.size() << ";\n\n";
    }
    cpp << "const ::kelmor::platform::EmbeddedAsset entries[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
        cpp << "    {" << cpp_string(files[i].request_path) << ", {data" << i << ", sizeof data" << i << "}, "
            << files[i].bytes.size() << ", {hashes" << i << ", hash_count" << i << "}},\n";
    }
    if (files.empty()) cpp << "    {},\n";
    cpp << "};\n\n}  // namespace\n\nnamespace " << ns << " {\n\nconst ::kelmor::platform::AssetTable& " << fn
        << "() {\n    static const ::kelmor::platform::AssetTable table{{entries, " << files.size()
        << "}};\n    return table;\n}\n\n}  // namespace " << ns << "\n";

    std::ostringstream h;
    h << "// Generated by embed_assets; do not edit.\n#pragma once\n\n#include \"platform/assets.h\"\n\nnamespace "
      << ns << " {\n\n// The embedded files of " << folder.filename().string()
      << ".\nconst ::kelmor::platform::AssetTable& " << fn << "();\n\n}  // namespace " << ns << "\n";

    if (!write_if_changed(argv[2], cpp.str()) || !write_if_changed(argv[3], h.str())) {
        std::cerr << "embed_assets: cannot write the output\n";
        return 1;
    }
    return 0;
}
