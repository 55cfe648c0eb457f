#include <gtest/gtest.h>

#include "sandbox.h"

int main(int argc, char** argv) {
    if (!vorntest::EnterSandbox()) return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
