// SPDX-License-Identifier: MIT
// The per-thread error state, and the one wording of its codes.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "sandbox.h"
#include "vorn/core_errors.h"
#include "vorncore.h"

namespace {

// The codes as the header defines them and as libvorncore(3)'s ERRORS section gives them, each
// with its entry's text (its lines joined, groff's \- read as a hyphen), against the table of
// names and words that the tools print: one wording for each code, and no code left out anywhere.
TEST(CoreError, TheManualAndTheHeaderGiveEachCodeTheTablesWords) {
    std::map<std::string, std::string> defined;  // name -> its code, "0x%04X"
    const std::string header = vorntest::ReadFile(VORNCORE_HEADER);
    // The groups capture the name and its four-digit code in capital hex. The closing \b keeps a
    // longer number from matching by its first four digits.
    const std::regex definition(R"(#define (VLIBC_ERR_[A-Z]+) +(0x[0-9A-F]{4})\b)");
    for (std::sregex_iterator at(header.begin(), header.end(), definition), end; at != end; ++at) {
        // VLIBC_ERR_NONE is left out here, so the comparison of the two maps at the end holds only
        // if the table has no row for it either.
        if ((*at)[1] != "VLIBC_ERR_NONE") defined[(*at)[1]] = (*at)[2];
    }

    const std::string manual = vorntest::ReadFile(VORNCORE_MANUAL);
    const size_t begin = manual.find("\n.SH ERRORS\n");
    ASSERT_NE(begin, std::string::npos) << "libvorncore.3 has no ERRORS section";
    // The section starts after the newline at begin, and the search for the next heading starts
    // there too, so it can't find this one again. With begin at 100 and the next heading's newline
    // at 300, the copy covers 101 to 300. That last newline is needed, because the entry pattern
    // wants every text line ended. If no heading follows, the length is huge and substr stops at
    // the end of the manual.
    const std::string section = manual.substr(begin + 1, manual.find("\n.SH ", begin + 1) - begin);
    std::map<std::string, std::pair<std::string, std::string>> documented;  // name -> code, text
    // The third group takes one or more lines that neither are empty nor start with a dot, so the
    // next groff request ends an entry's text.
    const std::regex entry(R"re(\.TP\n\.BR (VLIBC_ERR_[A-Z]+) " \((0x[0-9A-F]{4})\)"\n((?:[^.\n][^\n]*\n)+))re");
    for (std::sregex_iterator at(section.begin(), section.end(), entry), end; at != end; ++at) {
        // The final newline goes first, so that joining the lines leaves no blank at the end:
        // "a\nb\n" becomes "a\nb" and then "a b".
        std::string text = std::regex_replace(std::string((*at)[3]), std::regex("\n$"), "");
        text = std::regex_replace(std::regex_replace(text, std::regex("\n"), " "), std::regex(R"(\\-)"), "-");
        documented[(*at)[1]] = {(*at)[2], text};
    }

    std::map<std::string, std::string> tabled;
    for (const vorn::CoreError& error : vorn::kCoreErrors) {
        SCOPED_TRACE(error.name);
        char code[16];
        (void)std::snprintf(code, sizeof code, "0x%04X", static_cast<unsigned>(error.code));
        tabled[error.name] = code;
        // Indexing adds an empty entry for a name the header lacks. Such a name fails here, and a
        // header code without a row is left for the map comparison below.
        EXPECT_EQ(defined[error.name], code) << "vorncore.h";
        // The table holds bare words, while the manual prints them as a sentence: "some words" is
        // compared as "Some words.". The cast to unsigned char is needed because toupper is
        // undefined for negative values.
        std::string sentence = std::string(error.words) + ".";
        sentence[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sentence[0])));
        EXPECT_EQ(documented[error.name], std::make_pair(std::string(code), sentence)) << "libvorncore.3, ERRORS";
        EXPECT_STREQ(vorn::CoreErrorText(error.code), error.words);
    }
    EXPECT_EQ(defined, tabled) << "a code of vorncore.h without its row, or a row without its code";
    // The loop has already added every table name to documented, so a larger size here means an
    // entry in the manual that has no row.
    EXPECT_EQ(documented.size(), tabled.size()) << section;
}

// A null text is a simple way to make a call fail. The failure must record the code, a file name
// without folders and a positive line number.
TEST(CoreError, FailureRecordsCodeAndWhere) {
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    ASSERT_LT(VLIBCStrTrimSpace(nullptr, 0), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    const std::string unit = VLIBCErrorGetFile();
    EXPECT_FALSE(unit.empty());
    EXPECT_EQ(unit.find('/'), std::string::npos) << unit << " should be a base name";
    EXPECT_GT(VLIBCErrorGetLine(), 0);
}

TEST(CoreError, SuccessfulCallsLeaveTheStateAlone) {
    // A recognizable state is planted first. The calls that follow all succeed, so any change to
    // it means that a success wrote to the error state.
    VLIBCErrSetEx(VLIBC_ERR_WRITE, "earlier.cpp", 17);
    char text[] = "  X  ";
    EXPECT_EQ(VLIBCStrTrimSpace(text, 0), 1);
    EXPECT_EQ(VLIBCStrCaseLower(text, 0, 0, 0), 0);
    SzHash* map = VLIBCSzHashAlloc(0);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(VLIBCSzHashSetValue(&map, "k", "v"), 0);
    EXPECT_STREQ(VLIBCSzHashGetValue(map, "k"), "v");
    VLIBCSzHashFree(map);
    // This test never took that lock, and unlocking it must still count as a success.
    EXPECT_EQ(VLIBCFileUnlock(0x7E570000), 0);

    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
    EXPECT_STREQ(VLIBCErrorGetFile(), "earlier.cpp");
    EXPECT_EQ(VLIBCErrorGetLine(), 17);
}

TEST(CoreError, UnitIsCopiedAndCutToFit) {
    std::string unit(1000, 'u');
    VLIBCErrSetEx(VLIBC_ERR_READ, unit.c_str(), 3);
    // The new content has the same length and overwrites the string's buffer in place, so a state
    // that had kept only the pointer would now show 'x'. The limit itself isn't fixed here: the
    // kept name must be non-empty, shorter than 1000 and made of 'u' alone.
    unit.assign(unit.size(), 'x');  // the state must hold its own copy
    const std::string cut = VLIBCErrorGetFile();
    EXPECT_FALSE(cut.empty());
    EXPECT_LT(cut.size(), 1000u);
    EXPECT_EQ(cut, std::string(cut.size(), 'u'));

    VLIBCErrSetEx(VLIBC_ERR_READ, "short.cpp", 4);
    EXPECT_STREQ(VLIBCErrorGetFile(), "short.cpp");  // nothing left over from the long one

    // A null unit is stored as an empty name, while the code and line are still recorded.
    VLIBCErrSetEx(VLIBC_ERR_NOMEM, nullptr, 5);
    EXPECT_STREQ(VLIBCErrorGetFile(), "");
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NOMEM);
    EXPECT_EQ(VLIBCErrorGetLine(), 5);
}

TEST(CoreError, StateIsPerThread) {
    // The state is set before the thread starts, so the thread would see it if it were shared or
    // inherited. The thread then fails on its own, which must not reach this one.
    VLIBCErrSetEx(VLIBC_ERR_LOCK, "main.cpp", 11);
    std::thread other([] {
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NONE);
        ASSERT_NE(VLIBCErrorGetFile(), nullptr);
        EXPECT_STREQ(VLIBCErrorGetFile(), "");
        EXPECT_EQ(VLIBCErrorGetLine(), 0);
        EXPECT_LT(VLIBCStrTrimSpace(nullptr, 0), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    });
    // Joining first makes sure the other thread's failure has happened before this thread's state
    // is checked.
    other.join();
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
    EXPECT_STREQ(VLIBCErrorGetFile(), "main.cpp");
    EXPECT_EQ(VLIBCErrorGetLine(), 11);
}

}  // namespace
