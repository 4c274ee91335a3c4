// support/keyring_session.h — which keyring session a test runs in
// (scripts/with-keyring), and running one suite of this test binary again in
// a session of another mode (locked, no Secret Service, no bus).
#pragma once

#include <string>

namespace kelmor::testing {

// "unlocked", "locked", "filling", "no-service", "no-bus", or empty outside with-keyring.
std::string keyring_mode();

struct ChildRun {
    int status;
    std::string output;
};

// Runs this binary's tests of the suite under with-keyring with the flag
// ("--locked", "--no-service", "--no-bus"); its output and exit status.
ChildRun run_in_keyring(const std::string& mode_flag, const std::string& suite);

}  // namespace kelmor::testing
