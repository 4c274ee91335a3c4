/*
 * Finds programs and starts them with an explicit environment, working folder and descriptors.
 * start_child() prepares its argument and environment arrays before the fork, because the child of
 * a threaded process may make only async-signal-safe calls until it execs. Failures in the child
 * show up as exit codes: 125 for a parent already gone, 126 for the folder, 127 for the exec.
 */
#include "support/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kelmor::testing {

std::map<std::string, std::string> current_env() {
    std::map<std::string, std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string kv(*e);
        // Splits at the first "=", so "A=b=c" gives A the value "b=c".
        if (const auto eq = kv.find('='); eq != std::string::npos) out[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    return out;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::filesystem::path p = std::filesystem::path(dir) / name;
        // An empty entry in PATH is skipped, not taken as the current folder.
        if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

pid_t start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out_fd,
                  int err_fd, const std::filesystem::path& cwd, int in_fd) {
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> c_argv, c_env;
    for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
    c_argv.push_back(nullptr);
    // Taken only once env_text is complete, since growing it could move the strings these pointers
    // refer to.
    for (auto& e : env_text) c_env.push_back(e.data());
    c_env.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // Parent and child both call setpgid, so the group exists whichever of them runs first.
    if (pid == 0) {
        ::setpgid(0, 0);
        // A test that ends without unwinding (an abort, an exit from a
        // library) must not leave what it started running.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come. A changed parent
        // pid reveals that.
        if (::getppid() != parent) ::_exit(125);
        if (in_fd >= 0) ::dup2(in_fd, STDIN_FILENO);
        ::dup2(out_fd, STDOUT_FILENO);
        if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(c_argv[0], c_argv.data(), c_env.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

}  // namespace kelmor::testing
