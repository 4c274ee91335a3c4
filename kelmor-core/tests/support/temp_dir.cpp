/*
 * Gives a test its own temporary folder, environment and working directory, and undoes each in a
 * destructor. ScopedHome builds its tree inside a TempDir member, while ScopedCwd only moves to a
 * folder the caller supplies. Environment and working directory belong to the whole process, so
 * overlapping objects must end in reverse order of creation, or an older value comes back too
 * early.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kelmor::testing {

namespace {
constexpr const char* kVars[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"};
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so templ holds the
    // real name only after the call.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kelmor-test-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

struct ScopedHome::Saved {
    std::vector<std::pair<std::string, std::optional<std::string>>> vars;
};

ScopedHome::ScopedHome() : saved_(new Saved) {
    for (const char* v : kVars) {
        const char* old = std::getenv(v);
        // nullopt records an unset variable, which differs from one set to an empty string.
        saved_->vars.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    const auto& h = dir_.path();
    std::filesystem::create_directories(h / ".config");
    std::filesystem::create_directories(h / ".local/share");
    std::filesystem::create_directories(h / ".cache");
    std::filesystem::create_directories(h / "run");
    std::filesystem::permissions(h / "run", std::filesystem::perms::owner_all);
    ::setenv("HOME", h.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (h / ".config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (h / ".local/share").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (h / ".cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (h / "run").c_str(), 1);
}

ScopedHome::~ScopedHome() {
    for (const auto& [name, value] : saved_->vars) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    // dir_ is destroyed after this body, so the variables stop naming the folder before it is
    // removed.
    delete saved_;
}

ScopedCwd::ScopedCwd(const std::filesystem::path& to) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(to);
}

ScopedCwd::~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(before_, ec);
}

}  // namespace kelmor::testing
