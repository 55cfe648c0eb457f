/* SPDX-License-Identifier: MIT */
// What the fleet tests check on every host, from the host's own sandbox and service manager and
// with logins of the test's own, never from the play.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fleet.h"

namespace vorntest {

// A cipher of OpenSSH's defaults that the modern policy drops: a controller that offers only it
// is locked out by that policy.
inline constexpr char kOldCipher[] = "Ciphers=aes128-ctr";
inline constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
// Where the collection keeps a try's output on the host while the try runs.
inline constexpr char kTryFolder[] = "/run/vornsshctl-ansible";

class FleetTest : public testing::Test {
protected:
    void SetUp() override;
};

std::string Shown(const PlayRun& run);

using Snapshot = std::map<std::string, std::string>;
// The files the collection changes, path by path.
Snapshot Files(FleetHost& host);

// A list of vornsshctl's JSON (an array of names) as the daemon's configuration writes it.
std::string Joined(const JsonValue& list);
// Whether any text within the value holds needle.
bool Holds(const JsonValue& value, const std::string& needle);
bool HasLine(const std::string& text, const std::string& line);
// Whether text holds every line of lines.
bool HasEveryLine(const std::string& text, const std::string& lines);
// The lines of the modern policy as host 1's vornsshctl gives them ("Ciphers ...\n...").
std::string ModernLines(Fleet& fleet);

// What every host must be after any roll-out: its daemon's file these bytes, its unit active and
// a new login through it working (with the client's options).
void ExpectServing(Fleet& fleet, int index, const std::string& config, const std::vector<std::string>& options = {});
// Waits (deadline) until the collection left no file in the host's state folder.
void ExpectNoTryFilesWithin(FleetHost& host, std::chrono::seconds deadline);
// Whether a try on the host waits for its confirmation (its output says so).
bool TryWaits(FleetHost& host);
// Whether a try waits on every host of the fleet.
bool EveryTryWaits(Fleet& fleet);
// Whether a try on the host still runs: its output there has no end yet (its runner writes the
// try's exit status last, after the daemon was started again).
bool TryRuns(FleetHost& host);
// Waits (deadline) until the predicate holds; false when it never did.
template <typename Predicate>
bool AwaitWithin(std::chrono::seconds deadline, Predicate holds) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace vorntest
