/* SPDX-License-Identifier: MIT */
// What the command line's tests share: vornsshctl run as a user runs it, in the sandbox, with
// its standard output and standard error apart.
#pragma once

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <string>
#include <vector>

#include "command.h"
#include "json_value.h"
#include "service_fixture.h"

namespace vorntest {

// The daemon's configuration.
inline constexpr char kConfig[] = "/etc/ssh/sshd_config";

// Runs vornsshctl with args; input goes to its standard input.
CommandResult Ctl(const std::vector<std::string>& args, const std::string& input = "",
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The run printed nothing on standard error and ended with status 0.
void ExpectSuccess(const CommandResult& run);
// The run ended with status and exactly one line on standard error, which begins with the
// command ("vornsshctl ...: ") and matches pattern; nothing on standard output.
void ExpectOneErrorLine(const CommandResult& run, int status, const std::string& pattern);
// The run ended with status and standard error held exactly one line for each pattern, in
// order, each matching its pattern whole; nothing on standard output. Library lines are
// LoggedLine(...), the tool's summary begins with "vornsshctl COMMAND: ".
void ExpectErrorLines(const CommandResult& run, int status, const std::vector<std::string>& patterns);
// The pattern of a line the libraries log, as it reaches standard error too:
// "vornsshctl[PID]: unit.cpp:LINE body" (unit and body are patterns).
std::string LoggedLine(const std::string& unit, const std::string& body);
// Runs vornsshctl as the unprivileged user nobody.
CommandResult CtlAsNobody(const std::vector<std::string>& args);

// What the bash completion offers after words ("vornsshctl conf set ''"), joined by blanks.
std::string Complete(const std::string& words);

// Standard output as JSON, which must parse: a document of this version, its "version" first.
JsonValue ParsedOutput(const CommandResult& run);
// A JSON array of names joined by commas, as the daemon's configuration writes a list.
std::string JoinedNames(const JsonValue& array);
// The run failed with status and one line on standard error; under --json its standard output is
// the error's document, which repeats that line.
void ExpectJsonFailure(const CommandResult& run, int status, const std::string& pattern);

// While it lives, OpenSSH's client cannot run (/dev/null over /usr/bin/ssh): nothing names the
// algorithms the daemon offers, so the tool leaves the names to the daemon's own check.
class WithoutTheClient {
public:
    WithoutTheClient();
    WithoutTheClient(const WithoutTheClient&) = delete;
    WithoutTheClient& operator=(const WithoutTheClient&) = delete;
    ~WithoutTheClient();
    bool hidden() const { return hidden_; }

private:
    bool hidden_ = false;
};

// Where vornsshctl keeps a try, and its notice for every login.
inline constexpr char kTryFolder[] = "/var/lib/vornsshctl";
inline constexpr char kTryNotice[] = "/run/vornsshctl.notice";

// Leftovers of a try: its listener, its record and copies, its notice, a temporary file beside
// the configuration.
void ExpectNoTryLeftovers();

// /etc/ssh/sshd_config as OpenSSH ships it: read by the first fixture to start, before any
// test changed the sandbox's copy.
const std::string& StockSshdConfig();

// Terminals of the sandbox's own: a devpts instance of its own over /dev/pts, whose ptmx
// serves /dev/ptmx, while it lives.
class PrivateTerminals {
public:
    PrivateTerminals() {
        mounted_ = mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") == 0 &&
                   mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) == 0;
    }
    PrivateTerminals(const PrivateTerminals&) = delete;
    PrivateTerminals& operator=(const PrivateTerminals&) = delete;
    ~PrivateTerminals() {
        umount2("/dev/ptmx", MNT_DETACH);
        umount2("/dev/pts", MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    bool mounted_ = false;
};

// The library's files as a fresh system has them, and the stock daemon configuration.
class CliTest : public LibraryTest {
protected:
    void SetUp() override;
};

// The same, with a real service manager whose sshd.service runs OpenSSH's daemon on the
// sandbox's /etc/ssh/sshd_config, so that the settings the tool changes are the daemon's own.
class CliDaemonTest : public ServiceTest {
protected:
    void SetUp() override;
    // The daemon's own job ends since the last call: a try's timer has jobs of its own.
    std::vector<JobEnd> DaemonJobEnds();
};

}  // namespace vorntest
