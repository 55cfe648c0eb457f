/* SPDX-License-Identifier: MIT */
// The daemon control's calls, each with the connections to the manager it makes when every one
// is answered, and what stands once each has done its part: the tests that fail one connection
// of a call check that the call did exactly what the connections before it did.
#pragma once

#include <string>
#include <vector>

#include "service_fixture.h"
#include "vornssh.h"

namespace vorntest {

inline constexpr char kRelaySocket[] = "/run/vorntest/relay.sock";

// One connection of a call, and what stands once its work is done.
struct PlannedConnection {
    std::string what;
    std::vector<JobEnd> jobs;  // the jobs its work ends
    const char* state;         // the daemon's state after it; nullptr: as before
    int linked;                // whether the daemon is enabled after it; -1: as before
    bool reads = true;         // a read before anything changes: its failure leaves everything as it was
};

struct NoAnswerCase {
    const char* what;
    int (*call)();
    bool running;           // the daemon runs, enabled, before the call
    const char* reference;  // the registry: a client or none
    int cleanResult;        // the call's result when every connection is answered
    std::vector<PlannedConnection> connections;
};

// After the reads of a call, a job or change and the check of what the manager then says of
// the daemon (its state, its main process).
inline std::vector<PlannedConnection> ThenChecked(std::vector<PlannedConnection> before, PlannedConnection change) {
    const std::string what = change.what;
    before.push_back(std::move(change));
    for (const char* check : {"its state after ", "its main process after "}) {
        before.push_back({check + what, {}, nullptr, -1, false});
    }
    return before;
}

inline const std::vector<NoAnswerCase>& NoAnswerCases() {
    static const JobEnd done {kDaemonUnit, "done"};
    static const PlannedConnection restart {"the restart", {done}, "active", -1, false};
    static const std::vector<PlannedConnection> startReads = {{"the unit behind the name", {}, nullptr, -1},
                                                              {"its state", {}, nullptr, -1}};
    static const std::vector<PlannedConnection> stopReads = {{"the unit behind the name", {}, nullptr, -1},
                                                             {"its state", {}, nullptr, -1},
                                                             {"the sockets that start it", {}, nullptr, -1}};
    static const std::vector<NoAnswerCase> cases = {
        {"a start with no client, the daemon stopped", VORNServiceSSHSSHDStart, false, "ftp=\"x\"\n", 0, startReads},
        {"a start for a client, the daemon stopped", VORNServiceSSHSSHDStart, false, "shell=\"alice\"\n", 0,
         ThenChecked(ThenChecked(startReads, {"the start", {done}, "active", -1, false}),
                     {"the enable", {}, nullptr, 1, false})},
        {"a start for a client, the daemon running", VORNServiceSSHSSHDStart, true, "shell=\"alice\"\n", 0,
         ThenChecked(startReads, restart)},
        {"a start with no client, the daemon running", VORNServiceSSHSSHDStart, true, nullptr, 0,
         ThenChecked(startReads, restart)},
        {"a stop for a client, the daemon running", VORNServiceSSHSSHDStop, true, "shell=\"alice\"\n", 0,
         ThenChecked(stopReads, restart)},
        {"a stop with no client, the daemon running", VORNServiceSSHSSHDStop, true, "ftp=\"x\"\n", 0,
         [] {
             std::vector<PlannedConnection> plan = stopReads;
             plan.push_back({"the stop", {done}, "inactive", -1, false});
             plan.push_back({"the disable", {}, nullptr, 0, false});
             return plan;
         }()},
    };
    return cases;
}

// The daemon's unit as the case needs it, the registry as it says.
inline void PrepareNoAnswerCase(ServiceTest& test, const NoAnswerCase& c) {
    ResetLibraryFiles();
    if (c.reference != nullptr) WriteFile("/usr/vorn/etc/sshd.reference", c.reference);
    test.manager_->WriteUnit(kDaemonUnit, SshdUnitFile());
    if (c.running) test.StartDirectly(kDaemonUnit, true);
    test.manager_->TakeJobEnds();
    TakeLogLines();
}

// What stands once the connections before the failing one (counted from 1) have done their part.
inline void ExpectNoAnswerOutcome(ServiceTest& test, const NoAnswerCase& c, size_t failing) {
    std::vector<JobEnd> jobs;
    std::string state = c.running ? "active" : "inactive";
    bool linked = c.running;
    for (size_t i = 0; i + 1 < failing; ++i) {
        const PlannedConnection& done = c.connections[i];
        jobs.insert(jobs.end(), done.jobs.begin(), done.jobs.end());
        if (done.state != nullptr) state = done.state;
        if (done.linked >= 0) linked = done.linked == 1;
    }
    EXPECT_EQ(test.manager_->TakeJobEnds(), jobs);
    EXPECT_EQ(test.State(), state);
    EXPECT_EQ(test.Linked(), linked);
}

}  // namespace vorntest
