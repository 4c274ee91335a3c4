// support/file_watch.h — counts how often one file is written and removed, by
// watching its folder with inotify, so a test can prove that an operation
// rewrote nothing. The folder must exist when the watch starts.
#pragma once

#include <filesystem>
#include <string>

namespace kelmor::testing {

class FileWatch {
public:
    explicit FileWatch(const std::filesystem::path& file);
    ~FileWatch();
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;

    // Since the watch started: completed writes of the file (a rename onto
    // its name or a close after writing it) and removals of it.
    int writes();
    int removals();

private:
    void drain();

    int fd_ = -1;
    std::string name_;
    int writes_ = 0;
    int removals_ = 0;
};

}  // namespace kelmor::testing
