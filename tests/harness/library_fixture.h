/* SPDX-License-Identifier: MIT */
// What the library's tests share: a clean sandbox per test and checks of the log.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "fake_sshd.h"
#include "log_capture.h"
#include "sandbox.h"

namespace vorntest {

inline constexpr char kReference[] = "/usr/vorn/etc/sshd.reference";
inline constexpr char kSettings[] = "/etc/vorninfo.conf";
inline constexpr int kError = 3;
inline constexpr int kDebug = 7;

// A log line as expected: its level, the unit that must report it, and a pattern for the text
// after the "unit:line " prefix.
struct ExpectedLine {
    int level;
    std::string unit;
    std::string bodyPattern;
};

// A core error code (VLIBC_ERR_*) as the log lines write it: "0x%04X".
inline std::string ErrorCode(int code) {
    char text[16];
    (void)std::snprintf(text, sizeof text, "0x%04X", static_cast<unsigned>(code));
    return text;
}

// The trailing "[0x%04X %s:%d]" of a line about a failed platform call, for a given code or for
// any.
inline std::string PlatformError(int code) { return " \\[" + ErrorCode(code) + " core_[a-z_]+\\.cpp:[0-9]+\\]"; }
inline std::string AnyPlatformError() { return " \\[0x[0-9A-F]{4} core_[a-z_]+\\.cpp:[0-9]+\\]"; }

inline const char* Shown(const char* text) { return text != nullptr ? text : "(null)"; }

// Checks that the lines logged since the last check are exactly the expected ones, in order.
inline void ExpectLog(const std::vector<ExpectedLine>& expected) {
    const std::vector<LogLine> lines = TakeLogLines();
    std::string seen;
    for (const LogLine& line : lines) seen += "\n  <" + std::to_string(line.level) + "> " + line.text;
    ASSERT_EQ(lines.size(), expected.size()) << "logged:" << seen;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].level, expected[i].level) << lines[i].text;
        EXPECT_EQ(lines[i].unit, expected[i].unit) << lines[i].text;
        EXPECT_GT(lines[i].line, 0) << lines[i].text;
        EXPECT_TRUE(std::regex_match(lines[i].body, std::regex(expected[i].bodyPattern)))
            << "body: " << lines[i].body << "\npattern: " << expected[i].bodyPattern;
    }
}

// Values that lie within the words the daemon itself writes into titles (OpenSSH 9.2 and 10.0),
// so that they would reach sessions of every client: refused at registration, and signalling
// nothing when stored by hand.
inline const std::vector<std::string> kFixedWordValues = {
    // blank, and the prefixes
    " ",
    "\t",
    "  \t",
    "s",
    "sh",
    "sshd",
    ":",
    "d:",
    "sshd: ",
    "-session",
    "sshd-session: ",
    "n: ",
    "sshd-auth: ",
    "-auth",
    "auth: ",
    // before authentication
    "[accepted]",
    "accepted",
    "sshd: [acc",
    ": [accepted]",
    "[rexeced]",
    "rexec",
    "[session-auth early]",
    "session-auth",
    "auth early]",
    "sshd-auth: [session-auth]",
    // the monitor, the network child, the PAM child, and the unknown user
    "[priv]",
    " [priv]",
    "priv",
    "v]",
    " [",
    "[net]",
    " [net]",
    "net",
    "[pam]",
    "pam]",
    "unknown",
    "nknown [p",
    "sshd: unknown",
    "sshd: unknown [priv]",
    "sshd-session: unknown [priv]",
    "sshd-auth: unknown [net]",
    // the terminal part
    "@notty",
    "notty",
    "tty",
    "@",
    "@pts/",
    "@pts",
    "pts/",
    "pts",
    "/",
    "pts/0",
    "@pts/7",
    "pts/12",
    "/3",
    ",",
    "pts/0,pts/1",
    "0,pts/4,pts/15",
    "0",
    "12",
    "4711",
    // the listener's own words
    "listener",
    "[listener]",
    " [listener] ",
    "startups",
    " startups",
    "0 of 10-100",
    " of ",
    "of",
    "-100 star",
};

class LibraryTest : public testing::Test {
protected:
    void SetUp() override {
        ResetLibraryFiles();
        TakeLogLines();
    }
};

}  // namespace vorntest
