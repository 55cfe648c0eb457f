// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstring>

#include "sandbox.h"

namespace {

// Listing the tests needs no sandbox, and so no privileges: a build discovers them this way.
bool OnlyListsTests(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!OnlyListsTests(argc, argv) && !vorntest::EnterSandbox()) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
