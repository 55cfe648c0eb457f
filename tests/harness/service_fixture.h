/* SPDX-License-Identifier: MIT */
// What the daemon control's and the wrapper's tests share: a real service manager per test,
// reached by the library through its bus, and units for it, OpenSSH's daemon among them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "library_fixture.h"
#include "openssh.h"
#include "service_manager.h"
#include "sshd_unit.h"

namespace vorntest {

inline constexpr char kDaemonUnit[] = "sshd.service";

// The [Unit] section every test unit begins with: restarts are never refused by the start limit.
inline constexpr char kUnitHead[] = "[Unit]\nStartLimitIntervalSec=0\n";
inline constexpr char kInstall[] = "[Install]\nWantedBy=default.target\n";

// A unit whose daemon simply runs.
inline std::string SleepUnit() {
    return std::string(kUnitHead) + "[Service]\nExecStart=/bin/sleep infinity\n" + kInstall;
}

// Daemon arguments that make every start fail: the daemon refuses its configuration.
inline constexpr char kBrokenSshd[] = " -o NoSuchOption=yes";

class ServiceTest : public LibraryTest {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

public:  // for the tables of cases that set a unit up
    // The unit's ActiveState and whether the default target wants it (its enablement link).
    std::string State(const std::string& unit = kDaemonUnit) { return manager_->Property(unit, "ActiveState"); }
    bool Linked(const std::string& unit = kDaemonUnit) { return PathExists(manager_->WantsFolder() + "/" + unit); }
    // Starts (and optionally enables) the unit through the manager itself.
    void StartDirectly(const std::string& unit = kDaemonUnit, bool enable = false);
    // Waits (10 s) until the manager reports the unit in that state.
    void AwaitState(const std::string& unit, const std::string& state);

    std::unique_ptr<ServiceManager> manager_;
    std::unique_ptr<SystemBusAddress> bus_;
};

// Runs body in a child process in which starting a process (execve, execveat, fork, vfork,
// clone, clone3) kills the child at once. Returns body's result (0 to 99), or 128 plus the
// signal that ended the child: SIGSYS when the body tried to start a process.
int RunWithoutStartingProcesses(int (*body)());

}  // namespace vorntest
