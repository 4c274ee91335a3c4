// Every test binary runs with its own HOME and XDG folders, so no test can
// read or write the developer's real configuration.
#include "support/run_tests.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    auto home = std::make_unique<kelmor::testing::ScopedHome>();
    const int rc = kelmor::testing::run_tests();
    home.reset();
    return rc;
}
