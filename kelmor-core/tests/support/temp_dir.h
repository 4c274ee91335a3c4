// support/temp_dir.h — temporary folders for tests, removed when they go out of scope.
#pragma once

#include <filesystem>

namespace kelmor::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// Points HOME and the XDG folders at a fresh temporary folder for its
// lifetime and restores the earlier values afterwards.
class ScopedHome {
public:
    ScopedHome();
    ~ScopedHome();
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

    const std::filesystem::path& home() const { return dir_.path(); }

private:
    TempDir dir_;
    struct Saved;
    Saved* saved_;
};

// Working folder changed for the lifetime of the object.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::filesystem::path& to);
    ~ScopedCwd();

private:
    std::filesystem::path before_;
};

}  // namespace kelmor::testing
