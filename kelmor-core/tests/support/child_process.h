// support/child_process.h — starting a program for a test: in a process group of
// its own, so that ending the group ends its helpers too, and killed with the
// test process if that ends without unwinding.
// Not here: waiting for it or reading its output (its users do).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelmor::testing {

// This process's environment.
std::map<std::string, std::string> current_env();

// The program's path in a folder of $PATH, or nothing where it is not installed.
std::optional<std::filesystem::path> find_program(const std::string& name);

// Starts argv[0] (a path) with exactly that environment, its standard output
// on out_fd and its standard error on err_fd (-1 keeps this process's), in cwd
// unless that is empty, its standard input from in_fd (-1 keeps this
// process's); its pid, which leads its process group. Throws
// std::runtime_error when it cannot fork.
pid_t start_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int out_fd,
                  int err_fd = -1, const std::filesystem::path& cwd = {}, int in_fd = -1);

}  // namespace kelmor::testing
