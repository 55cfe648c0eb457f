// SPDX-License-Identifier: MIT
// StrTok, StrTrimSpace, StrCaseLower.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core_test_util.h"
#include "vorncore.h"

namespace {

using coretest::Items;
using coretest::ListPtr;

// Each row runs on a fresh list and a writable copy of its text. The call must return the number
// of tokens and leave them in the list in order. A run of delimiters counts as one, and delimiters
// at either end give no empty token, so ",,a,b,," gives just "a" and "b". With no delimiters, the
// whole text is one token.
TEST(CoreStrTok, SplitsOnRunsOfDelimitersWithoutChangingText) {
    struct Case {
        const char* text;
        const char* delimiters;
        std::vector<std::string> tokens;
    };
    const Case cases[] = {
        {"a,b,c", ",", {"a", "b", "c"}},
        {"a,,b,,,c", ",", {"a", "b", "c"}},
        {",,a,b,,", ",", {"a", "b"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"one", ",", {"one"}},
        {"a b\t\tc \n", " \t\n", {"a", "b", "c"}},
        {"key=value; other", "=; ", {"key", "value", "other"}},
        {"no delimiters at all", "", {"no delimiters at all"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("text \"") + c.text + "\" delimiters \"" + c.delimiters + "\"");
        ListPtr list(VLIBCSzListAlloc(0));
        SzList* raw = list.get();
        const std::string before = c.text;
        std::vector<char> text(before.begin(), before.end());
        text.push_back('\0');
        EXPECT_EQ(VLIBCStrTok(text.data(), c.delimiters, &raw), static_cast<int>(c.tokens.size()));
        EXPECT_EQ(Items(raw), c.tokens);
        // This reads the text up to its first NUL, so a tokenizer that cut it in place, as strtok
        // does, would leave "a" of "a,b,c" and fail here.
        EXPECT_EQ(std::string(text.data()), before);
        EXPECT_EQ(text.size(), before.size() + 1);
    }
}

// The result counts what the call added, not what the list then holds: the second call returns 2
// though the list has three entries by then.
TEST(CoreStrTok, AppendsToWhatTheListHolds) {
    ListPtr list(VLIBCSzListAlloc(1));
    SzList* raw = list.get();
    ASSERT_EQ(VLIBCStrTok("x", " ", &raw), 1);
    EXPECT_EQ(VLIBCStrTok("  y z ", " ", &raw), 2);
    EXPECT_EQ(VLIBCStrTok("   ", " ", &raw), 0);
    EXPECT_EQ(Items(raw), (std::vector<std::string> {"x", "y", "z"}));
}

TEST(CoreStrTok, NullArgumentsAreArgumentErrors) {
    ListPtr list(VLIBCSzListAlloc(0));
    SzList* raw = list.get();
    SzList* none = nullptr;
    struct Case {
        const char* text;
        const char* delimiters;
        SzList** list;
    };
    const Case cases[] = {{nullptr, ",", &raw}, {"a,b", nullptr, &raw}, {"a,b", ",", nullptr}, {"a,b", ",", &none}};
    for (const Case& c : cases) {
        // The row's index identifies it here, because a null pointer cannot be made into a
        // std::string.
        SCOPED_TRACE(&c - cases);
        // Cleared before each call, so that the error a previous row left cannot pass for this
        // row's.
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(VLIBCStrTok(c.text, c.delimiters, c.list), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    }
    EXPECT_EQ(raw->nItem, 0);
}

TEST(CoreStrTrimSpace, TrimsBothEndsInPlace) {
    struct Case {
        const char* text;
        const char* trimmed;
    };
    const Case cases[] = {
        {"  a b  ", "a b"}, {"\t\n x \r\n", "x"}, {"\v\fword\f\v", "word"},
        {"", ""},           {" \t\r\n ", ""},     {"inner  space", "inner  space"},
        {"lead", "lead"},   {"  lead", "lead"},   {"trail  ", "trail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        std::string buffer = c.text;
        EXPECT_EQ(VLIBCStrTrimSpace(buffer.data(), 0), static_cast<int>(std::string(c.trimmed).size()));
        // The std::string keeps its old size after the trim, 7 for "  a b  ", so the text is
        // compared up to the NUL. It must start at the buffer's first byte.
        EXPECT_STREQ(buffer.c_str(), c.trimmed);
    }
}

TEST(CoreStrTrimSpace, RejectsFlagsAndNull) {
    char text[] = "  kept  ";
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_LT(VLIBCStrTrimSpace(text, 1), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    EXPECT_STREQ(text, "  kept  ");
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_LT(VLIBCStrTrimSpace(nullptr, 0), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
}

// The arguments after the text are start, flags and length. A length of zero or less means up to
// the end. Start 2 with length 2 lowers the characters at indices 2 and 3, which turns "HeLLo"
// into "Hello".
TEST(CoreStrCaseLower, LowersTheAskedRangeOnly) {
    struct Case {
        const char* text;
        int start;
        int length;
        const char* lowered;
    };
    const Case cases[] = {
        {"HeLLo WORLD", 0, 0, "hello world"},
        {"HeLLo WORLD", 0, -5, "hello world"},
        {"HeLLo WORLD", 6, 0, "HeLLo world"},
        {"HeLLo WORLD", 0, 3, "helLo WORLD"},
        {"HeLLo WORLD", 2, 2, "Hello WORLD"},
        {"ABC", 1, 1000, "Abc"},                   // stops at the NUL
        {"ABC", 3, 0, "ABC"},                      // start at the NUL: nothing to do
        {"A1-Z_\xC3\x84", 0, 0, "a1-z_\xC3\x84"},  // ASCII only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.start) + " length " + std::to_string(c.length));
        std::string buffer = c.text;
        EXPECT_EQ(VLIBCStrCaseLower(buffer.data(), c.start, 0, c.length), 0);
        EXPECT_EQ(buffer, c.lowered);
    }
}

// A start at the NUL is accepted in the test above, so for "ABC" 3 is the last valid start and 4
// the first one refused.
TEST(CoreStrCaseLower, RejectsBadArguments) {
    struct Case {
        int start;
        int flags;
    };
    const Case cases[] = {{-1, 0}, {0, 1}, {4, 0}};  // 4: past the end of "ABC"
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "/" + std::to_string(c.flags));
        char text[] = "ABC";
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(VLIBCStrCaseLower(text, c.start, c.flags, 0), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
        EXPECT_STREQ(text, "ABC");
    }
    EXPECT_LT(VLIBCStrCaseLower(nullptr, 0, 0, 0), 0);
}

}  // namespace
