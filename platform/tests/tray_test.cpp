// The icon folders that trays of ended processes left in the temporary
// folder, told from those of running ones and from anything else there.
#include "platform/tray.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace kelmor::platform {
namespace {

namespace fs = std::filesystem;

// The start of a process in clock ticks since boot, as /proc gives it.
unsigned long long start_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field, the program's name in brackets, may itself hold spaces and brackets, so
    // reading starts after the last closing one. What follows begins with field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string skipped;
    // Skips fields 3 to 21, nineteen of them, so that the next read takes field 22, the start
    // time.
    for (int field = 3; field < 22; ++field) fields >> skipped;
    unsigned long long start = 0;
    fields >> start;
    return start;
}

// A child that waits until it is let go, then ends and is reaped.
class ExitingChild {
public:
    ExitingChild() {
        if (::pipe(pipe_) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child must close its own copy of the writing end. Otherwise its read would never
            // see the end of the pipe when the parent closes the other copy, and waitpid in end()
            // would hang.
            char c;
            ::close(pipe_[1]);
            (void)!::read(pipe_[0], &c, 1);
            ::_exit(0);
        }
        ::close(pipe_[0]);
        // Read while the child is still blocked; once it has been reaped its /proc entry is gone.
        start_ = start_of(pid_);
    }
    ~ExitingChild() { end(); }
    void end() {
        if (pid_ <= 0) return;
        ::close(pipe_[1]);
        ::waitpid(pid_, nullptr, 0);
        // Makes a second call, such as the destructor's, do nothing. It also means that pid() must
        // be copied before end().
        pid_ = 0;
    }
    pid_t pid() const { return pid_; }
    unsigned long long start() const { return start_; }

private:
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
    unsigned long long start_ = 0;
};

// Builds a name like "kelmor-tray-1234-56789-aB3xY9": process id, start time and a tail of six
// letters or digits.
std::string folder_name(long pid, unsigned long long start, const std::string& tail = "aB3xY9") {
    return "kelmor-tray-" + std::to_string(pid) + "-" + std::to_string(start) + "-" + tail;
}

fs::path make_icon_folder(const fs::path& at) {
    fs::create_directory(at);
    fs::permissions(at, fs::perms::owner_all);
    std::ofstream(at / "tray-icon.png") << "png";
    return at;
}

class StaleIconFolders : public ::testing::Test {
protected:
    kelmor::testing::TempDir temp_;
    // Refers into temp_, so it has to be declared after it.
    const fs::path& dir_ = temp_.path();
};

TEST_F(StaleIconFolders, OnlyThoseOfThisUsersEndedProcessesGo) {
    ExitingChild ended;
    const pid_t ended_pid = ended.pid();
    const auto ended_start = ended.start();
    ended.end();
    ExitingChild running;

    // clang-format off
    const struct {
        const char* name;
        std::string entry;
        // Whether the cleaning is expected to take the folder away.
        bool removed;
    } cases[] = {
        {"a process that ended", folder_name(ended_pid, ended_start), true},
        {"a running process", folder_name(running.pid(), running.start()), false},
        {"this process", folder_name(::getpid(), start_of(::getpid())), false},
        {"a pid now given to a process started later", folder_name(running.pid(), running.start() + 1), true},
        {"a running process whose start was not known", folder_name(running.pid(), 0), false},
        {"a name one letter short", folder_name(ended_pid, ended_start, "aB3xY"), false},
        {"a name with a sign in its tail", folder_name(ended_pid, ended_start, "aB3x-9"), false},
        {"a pid with a leading zero", "kelmor-tray-0" + std::to_string(ended_pid) + "-" +
                                          std::to_string(ended_start) + "-aB3xY9", false},
        {"a name without the start", "kelmor-tray-" + std::to_string(ended_pid) + "-aB3xY9", false},
        {"another program's name", "other-tray-" + std::to_string(ended_pid) + "-" +
                                        std::to_string(ended_start) + "-aB3xY9", false},
    };
    // clang-format on
    for (const auto& c : cases) make_icon_folder(dir_ / c.entry);
    // One call sees all the folders side by side, so a removal that reaches too far shows up in
    // the cases that stay.
    remove_stale_icon_folders(dir_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fs::exists(dir_ / c.entry), !c.removed);
        // A folder that stays must also keep its picture; looking at the folder alone would miss
        // one that was emptied.
        if (!c.removed) {
            EXPECT_TRUE(fs::exists(dir_ / c.entry / "tray-icon.png"));
        }
    }
}

// The names here all belong to an ended process and have a well-formed tail, so a name gives no
// reason to stay. What decides is the kind of entry, its contents and its owner.
TEST_F(StaleIconFolders, WhatIsNotATraysOwnFolderStays) {
    ExitingChild ended;
    const pid_t pid = ended.pid();
    const auto start = ended.start();
    ended.end();

    // A link in the ended process's name, to a folder like an icon folder.
    const fs::path elsewhere = make_icon_folder(dir_ / "elsewhere");
    fs::create_directory_symlink(elsewhere, dir_ / folder_name(pid, start, "link00"));
    // A file in that name.
    std::ofstream(dir_ / folder_name(pid, start, "file00")) << "x";
    // A folder holding more than the picture.
    const fs::path more = make_icon_folder(dir_ / folder_name(pid, start, "more00"));
    std::ofstream(more / "notes.txt") << "mine";
    // An empty one goes.
    fs::create_directory(dir_ / folder_name(pid, start, "empty0"));

    remove_stale_icon_folders(dir_);
    // Asks about the link itself, since fs::exists would follow it. The next check shows that the
    // folder behind it was not emptied either.
    EXPECT_TRUE(fs::is_symlink(dir_ / folder_name(pid, start, "link00")));
    EXPECT_TRUE(fs::exists(elsewhere / "tray-icon.png"));
    EXPECT_TRUE(fs::is_regular_file(dir_ / folder_name(pid, start, "file00")));
    EXPECT_TRUE(fs::exists(more / "tray-icon.png"));
    EXPECT_TRUE(fs::exists(more / "notes.txt"));
    EXPECT_FALSE(fs::exists(dir_ / folder_name(pid, start, "empty0")));

    // Another user's folder stays, whatever its name says.
    if (::geteuid() == 0) {
        // Giving a folder away needs root, so this part is skipped for other users. The folder
        // holds just the picture and names an ended process, which leaves the owner as the only
        // reason to keep it.
        const fs::path theirs = make_icon_folder(dir_ / folder_name(pid, start, "other0"));
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        remove_stale_icon_folders(dir_);
        EXPECT_TRUE(fs::exists(theirs / "tray-icon.png"));
    }
}

}  // namespace
}  // namespace kelmor::platform
