// SPDX-License-Identifier: MIT
// The per-thread error state.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "vorncore.h"

namespace {

TEST(CoreError, FailureRecordsCodeAndWhere) {
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    ASSERT_LT(VLIBCStrTrimSpace(nullptr, 0), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    const std::string unit = VLIBCErrorGetFile();
    EXPECT_FALSE(unit.empty());
    // A source path such as "src/a.cpp" would fail here, while "a.cpp" passes.
    EXPECT_EQ(unit.find('/'), std::string::npos) << unit << " should be a base name";
    EXPECT_GT(VLIBCErrorGetLine(), 0);
}

TEST(CoreError, SuccessfulCallsLeaveTheStateAlone) {
    // Success does not clear the state, so a caller has to look at a function's result before the
    // error code. The values planted here must come through all the calls below unchanged.
    VLIBCErrSetEx(VLIBC_ERR_WRITE, "earlier.cpp", 17);
    char text[] = "  X  ";
    EXPECT_EQ(VLIBCStrTrimSpace(text, 0), 1);
    EXPECT_EQ(VLIBCStrCaseLower(text, 0, 0, 0), 0);
    SzHash* map = VLIBCSzHashAlloc(0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(VLIBCSzHashSetValue(&map, "k", "v"), 0);
    EXPECT_STREQ(VLIBCSzHashGetValue(map, "k"), "v");
    VLIBCSzHashFree(map);
    // This test takes no lock under that key, yet unlocking it returns 0 and so counts as a
    // success.
    EXPECT_EQ(VLIBCFileUnlock(0x7E570000), 0);

    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
    EXPECT_STREQ(VLIBCErrorGetFile(), "earlier.cpp");
    EXPECT_EQ(VLIBCErrorGetLine(), 17);
}

TEST(CoreError, UnitIsCopiedAndCutToFit) {
    std::string unit(1000, 'u');
    VLIBCErrSetEx(VLIBC_ERR_READ, unit.c_str(), 3);
    unit.assign(unit.size(), 'x');  // the state must hold its own copy
    const std::string cut = VLIBCErrorGetFile();
    EXPECT_FALSE(cut.empty());
    EXPECT_LT(cut.size(), 1000u);
    // The limit itself is left open: whatever length was kept must be all 'u'. An 'x' would mean
    // that the state points into the caller's string.
    EXPECT_EQ(cut, std::string(cut.size(), 'u'));

    VLIBCErrSetEx(VLIBC_ERR_READ, "short.cpp", 4);
    EXPECT_STREQ(VLIBCErrorGetFile(), "short.cpp");  // nothing left over from the long one

    // A null unit is stored as an empty string, and the code and line are still recorded.
    VLIBCErrSetEx(VLIBC_ERR_NOMEM, nullptr, 5);
    EXPECT_STREQ(VLIBCErrorGetFile(), "");
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOMEM);
    EXPECT_EQ(VLIBCErrorGetLine(), 5);
}

TEST(CoreError, StateIsPerThread) {
    // Set before the thread starts, so that a shared state would show up in the thread's first
    // checks.
    VLIBCErrSetEx(VLIBC_ERR_LOCK, "main.cpp", 11);
    std::thread other([] {
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NONE);
        ASSERT_NE(VLIBCErrorGetFile(), nullptr);
        EXPECT_STREQ(VLIBCErrorGetFile(), "");
        EXPECT_EQ(VLIBCErrorGetLine(), 0);
        // The thread now makes an error of its own, which must not reach the main thread's state.
        EXPECT_LT(VLIBCStrTrimSpace(nullptr, 0), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    });
    // Joining first makes sure that the thread's error has already happened when the main state is
    // checked.
    other.join();
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
    EXPECT_STREQ(VLIBCErrorGetFile(), "main.cpp");
    EXPECT_EQ(VLIBCErrorGetLine(), 11);
}

}  // namespace
