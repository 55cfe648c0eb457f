// SPDX-License-Identifier: MIT
#include "fleet_checks.h"

#include "service_manager.h"

namespace vorntest {

// GTEST_SKIP and a failed ASSERT_TRUE both return from here, and gtest then does not run the
// test's body; the private network is requested only once nothing is missing.
void FleetTest::SetUp() {
    const std::string missing = FleetMissing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_TRUE(UsePrivateNetwork());
}

std::string Shown(const PlayRun& run) {
    return "ansible-playbook: exit status " + std::to_string(run.command.status) +
           (run.command.timedOut ? " (timed out)" : "") + "\n" + run.command.output + "\n" + run.command.errors;
}

// A missing file is stored as "", so comparing two snapshots cannot tell a missing file from an
// empty one.
Snapshot Files(FleetHost& host) {
    Snapshot files;
    for (const char* path : {kSshdConfig, "/etc/vorninfo.conf", "/usr/vorn/etc/sshd.reference"})
        files[path] = host.ReadFile(path);
    return files;
}

std::string Joined(const JsonValue& list) {
    std::string joined;
    for (const JsonValue& item : list.items) joined += (joined.empty() ? "" : ",") + item.text;
    return joined;
}

// Searches depth first through arrays and objects; only string values can match, not the names of
// members.
bool Holds(const JsonValue& value, const std::string& needle) {
    if (value.kind == JsonValue::Kind::String) return value.text.find(needle) != std::string::npos;
    for (const JsonValue& item : value.items) {
        if (Holds(item, needle)) return true;
    }
    for (const auto& member : value.members) {
        if (Holds(member.second, needle)) return true;
    }
    return false;
}

bool HasLine(const std::string& text, const std::string& line) {
    // The newline put in front lets the first line match too. The match is of a whole line ended
    // by a newline: "a\nb" has the line "a" but not "b".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

bool HasEveryLine(const std::string& text, const std::string& lines) {
    for (size_t at = 0; at < lines.size();) {
        const size_t end = lines.find('\n', at);
        if (!HasLine(text, lines.substr(at, end - at))) return false;
        // For "A\nB\n", at goes 0, 2, 4 and the loop ends; a last line without a newline is
        // checked as well. Order is not compared, and empty lines give true.
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return true;
}

std::string ModernLines(Fleet& fleet) {
    const CommandResult policy = fleet.Ssh(1, "vornsshctl policy modern");
    EXPECT_EQ(policy.status, 0) << policy.errors;
    return policy.output;
}

// The login made here is one more in the daemon's log, so a test that counts logins must read the
// count first.
void ExpectServing(Fleet& fleet, int index, const std::string& config, const std::vector<std::string>& options) {
    FleetHost& host = fleet.Host(index);
    EXPECT_EQ(host.ReadFile(kSshdConfig), config) << FleetHostName(index) << "'s " << kSshdConfig;
    EXPECT_EQ(host.SshdState(), "active") << FleetHostName(index);
    const CommandResult login = fleet.Ssh(index, "true", options);
    EXPECT_EQ(login.status, 0) << "a new login to " << FleetHostName(index) << ": " << login.errors;
}

void ExpectNoTryFilesWithin(FleetHost& host, std::chrono::seconds deadline) {
    AwaitWithin(deadline, [&host] { return host.List(kTryFolder).empty(); });
    const std::vector<std::string> left = host.List(kTryFolder);
    // gtest evaluates the message only on failure, when left has a first element.
    EXPECT_TRUE(left.empty()) << FleetHostName(host.Index()) << " keeps " << kTryFolder << "/" << left.front();
}

bool TryWaits(FleetHost& host) {
    for (const std::string& name : host.List(kTryFolder)) {
        if (host.ReadFile(std::string(kTryFolder) + "/" + name).find("\"vornsshctl confirm\" within") !=
            std::string::npos)
            return true;
    }
    return false;
}

bool EveryTryWaits(Fleet& fleet) {
    for (int i = 1; i <= fleet.Size(); ++i) {
        if (!TryWaits(fleet.Host(i))) return false;
    }
    return true;
}

bool TryRuns(FleetHost& host) {
    for (const std::string& name : host.List(kTryFolder)) {
        // No file at all gives false, also before a try has begun. A file removed after List reads
        // as "" and counts as running, so callers poll again.
        if (host.ReadFile(std::string(kTryFolder) + "/" + name).find("\nvorn.ssh runner: exit status ") ==
            std::string::npos)
            return true;
    }
    return false;
}

}  // namespace vorntest
