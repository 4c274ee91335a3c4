// The main of the test binaries that keep this process's HOME.
#include "support/run_tests.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return kelmor::testing::run_tests();
}
