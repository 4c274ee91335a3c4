/*
 * Runs one suite of the running test binary again as a child, through a shell and the with-keyring
 * script, and collects what it prints. The session's mode comes from the environment.
 */
#include "support/keyring_session.h"

#include <cstdio>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

namespace kelmor::testing {

std::string keyring_mode() {
    const char* m = std::getenv("KELMOR_KEYRING");
    return m ? m : "";
}

ChildRun run_in_keyring(const std::string& mode_flag, const std::string& suite) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {-1, "cannot find this test binary"};
    // readlink writes no terminator, hence the byte kept free above.
    self[n] = '\0';
    const std::string command = "'" KELMOR_SCRIPTS_DIR "/with-keyring' " + mode_flag + " '" + self +
                                "' --gtest_filter='" + suite + ".*' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, "popen failed"};
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    const int status = ::pclose(pipe);
    // A shell that did not exit normally also gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

}  // namespace kelmor::testing
