// SPDX-License-Identifier: MIT
// The service-manager wrapper against a real systemd manager: states, jobs, links and faults.
#include <signal.h>

#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "vornsystemd.h"

namespace vorntest {
namespace {

class WrapperTest : public ServiceTest {};

// A constant of the namespace, so that the lambdas below can use it without a capture.
constexpr char kUnit[] = "worker.service";

// One row of the state test. The unit file is written first, then setUp, which may be null, brings
// the unit into its state. The manager's word and the wrapper's answer are kept apart because they
// can differ: for a unit without a file the manager says "inactive", the wrapper NOT_FOUND.
struct StateCase {
    const char* what;
    std::string unitFile;  // "" for no unit file
    std::function<void(WrapperTest&)> setUp;
    std::string managerState;  // as the manager reports it
    int expected;
};

TEST_F(WrapperTest, StateReadTellsEachStateApart) {
    const std::string head = std::string(kUnitHead) + "[Service]\n";
    const std::vector<StateCase> cases = {
        {"loaded, never started", SleepUnit(), nullptr, "inactive", VORNCSYSTEMD_STATE_INACTIVE},
        {"running", SleepUnit(), [](WrapperTest& t) { t.StartDirectly(kUnit); }, "active", VORNCSYSTEMD_STATE_ACTIVE},
        {"start failed", head + "Type=oneshot\nExecStart=/bin/false\n",
         [](WrapperTest& t) { EXPECT_EQ(t.manager_->RunJob("StartUnit", kUnit), "failed"); }, "failed",
         VORNCSYSTEMD_STATE_FAILED},
        {"starting", head + "ExecStartPre=/bin/sleep infinity\nExecStart=/bin/sleep infinity\n",
         [](WrapperTest& t) { t.manager_->QueueJob("StartUnit", kUnit); }, "activating", VORNCSYSTEMD_STATE_ACTIVATING},
        {"stopping", head + "ExecStart=/bin/sleep infinity\nExecStop=/bin/sleep infinity\n",
         [](WrapperTest& t) {
             // Only a running unit can be stopping. Its ExecStop sleeps on, which holds the unit
             // in "deactivating" while the state is read; the job is queued and not run to its
             // end, since that end would not come in time.
             t.StartDirectly(kUnit);
             t.manager_->QueueJob("StopUnit", kUnit);
         },
         "deactivating", VORNCSYSTEMD_STATE_DEACTIVATING},
        {"reloading", head + "ExecStart=/bin/sleep infinity\nExecReload=/bin/sleep infinity\n",
         [](WrapperTest& t) {
             // The same for a reload: the unit must be active first, and an ExecReload that sleeps
             // on keeps it in "reloading".
             t.StartDirectly(kUnit);
             t.manager_->QueueJob("ReloadUnit", kUnit);
         },
         "reloading", VORNCSYSTEMD_STATE_RELOADING},
        {"no unit file", "", nullptr, "inactive", VORNCSYSTEMD_STATE_NOT_FOUND},
        {"unit file removed while it runs", SleepUnit(),
         [](WrapperTest& t) {
             t.StartDirectly(kUnit);
             // After the reload the manager no longer finds the file but still has the running
             // process. The load state alone would therefore give NOT_FOUND here; the wrapper must
             // let the active state win.
             std::filesystem::remove(t.manager_->UnitFolder() + "/" + kUnit);
             t.manager_->Reload();
             // Makes sure the row tests what it says: if the unit still counted as loaded, this
             // would only repeat the "running" row.
             EXPECT_EQ(t.manager_->Property(kUnit, "LoadState"), "not-found");
         },
         "active", VORNCSYSTEMD_STATE_ACTIVE},
    };
    for (const StateCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new manager for each row, because rows leave behind a failed unit or jobs that go on
        // sleeping, and all of them use the same unit name. The first pass replaces the manager
        // that the framework's own SetUp made.
        TearDown();
        SetUp();
        if (!c.unitFile.empty()) manager_->WriteUnit(kUnit, c.unitFile);
        if (c.setUp) c.setUp(*this);
        // A queued job takes a moment to show. Without this wait the read could still see the
        // state before it, such as "inactive" instead of "activating".
        AwaitState(kUnit, c.managerState);

        EXPECT_EQ(VORNCSystemdActiveStatusGet(kUnit), c.expected);
        ExpectLog({});
    }
}

// One row of the job test: the state before the call, the operation, and what must be true after
// it.
struct JobCase {
    const char* what;
    bool running;  // the unit runs before the call
    bool (*operation)(const char*);
    bool expected;
    std::string stateAfter;
    bool newProcess;  // the unit's main process after the call is not the one before
};

TEST_F(WrapperTest, JobOperationsWaitForTheirJob) {
    const JobCase cases[] = {
        {"start inactive", false, VORNCSystemdStart, true, "active", true},
        {"start active", true, VORNCSystemdStart, true, "active", false},
        {"stop active", true, VORNCSystemdStop, true, "inactive", true},
        {"stop inactive", false, VORNCSystemdStop, true, "inactive", false},
        {"restart active", true, VORNCSystemdRestart, true, "active", true},
        {"restart inactive", false, VORNCSystemdRestart, true, "active", true},
        {"restart-if-running active", true, VORNCSystemdTryRestart, true, "active", true},
        {"restart-if-running inactive", false, VORNCSystemdTryRestart, true, "inactive", false},
    };
    manager_->WriteUnit(kUnit, SleepUnit());
    for (const JobCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.running && State(kUnit) != "active") StartDirectly(kUnit);
        if (!c.running && State(kUnit) != "inactive") {
            ASSERT_EQ(manager_->RunJob("StopUnit", kUnit), "done");
        }
        const uint32_t before = manager_->MainPid(kUnit);
        manager_->TakeJobEnds();

        EXPECT_EQ(c.operation(kUnit), c.expected);

        EXPECT_EQ(State(kUnit), c.stateAfter);
        EXPECT_EQ(manager_->MainPid(kUnit) != before, c.newProcess);
        EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{kUnit, "done"}}));
        ExpectLog({});
    }
}

TEST_F(WrapperTest, AFailedStartIsFalse) {
    manager_->WriteUnit(kUnit, std::string(kUnitHead) + "[Service]\nType=oneshot\nExecStart=/bin/false\n");

    EXPECT_FALSE(VORNCSystemdStart(kUnit));

    EXPECT_EQ(State(kUnit), "failed");
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{kUnit, "failed"}}));
    ExpectLog({{kError, "systemd_job.cpp",
                "StartUnit worker\\.service: job /org/freedesktop/systemd1/job/[0-9]+ ended with result \"failed\""}});
}

// Debian's layout: the unit is "ssh.service", and "sshd.service" a link that its [Install]
// alias makes.
class AliasTest : public WrapperTest {
protected:
    void SetUp() override {
        WrapperTest::SetUp();
        // A skip in the base class only leaves the base's SetUp. Without this check the lines
        // below would use a manager that was not made.
        if (IsSkipped()) return;
        // Write first, then enable: the alias link comes from enabling the unit, not from writing
        // its file. The two assertions after it hold the starting point of both alias tests: the
        // alias link exists, and the unit is linked under its real name.
        manager_->WriteUnit("ssh.service", SleepUnit() + "Alias=sshd.service\n");
        manager_->Enable("ssh.service");
        ASSERT_TRUE(std::filesystem::is_symlink(manager_->UnitFolder() + "/sshd.service"));
        ASSERT_TRUE(Linked("ssh.service"));
    }
};

TEST_F(AliasTest, JobsByTheAliasEndOnTheRealUnit) {
    EXPECT_EQ(VORNCSystemdActiveStatusGet("sshd.service"), VORNCSYSTEMD_STATE_INACTIVE);
    EXPECT_TRUE(VORNCSystemdStart("sshd.service"));
    EXPECT_EQ(State("ssh.service"), "active");
    EXPECT_EQ(VORNCSystemdActiveStatusGet("sshd.service"), VORNCSYSTEMD_STATE_ACTIVE);
    EXPECT_TRUE(VORNCSystemdRestart("sshd.service"));
    EXPECT_TRUE(VORNCSystemdStop("sshd.service"));
    EXPECT_EQ(State("ssh.service"), "inactive");
    EXPECT_EQ(manager_->TakeJobEnds(),
              (std::vector<JobEnd> {{"ssh.service", "done"}, {"ssh.service", "done"}, {"ssh.service", "done"}}));
    ExpectLog({});
}

TEST_F(AliasTest, EnableAndDisableUseTheRealName) {
    const std::string alias = manager_->UnitFolder() + "/sshd.service";
    EXPECT_TRUE(VORNCSystemdDisable("sshd.service"));
    EXPECT_FALSE(Linked("ssh.service"));
    // As `systemctl disable` does, the install-time alias goes with the other links.
    EXPECT_FALSE(PathExists(alias));
    // The file of ssh.service is still there, but with its link gone the name sshd.service leads
    // nowhere.
    EXPECT_EQ(VORNCSystemdActiveStatusGet("sshd.service"), VORNCSYSTEMD_STATE_NOT_FOUND);
    ExpectLog({});

    // A start by the alias now fails, and the line says how to get it back.
    EXPECT_FALSE(VORNCSystemdStart("sshd.service"));
    ExpectLog({{kError, "systemd_bus.cpp",
                "StartUnit sshd\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: Unit sshd\\.service not "
                "found\\. If it is an alias that disabling its unit removed, enable the unit it names again .*"}});

    // Enabled by the real name, because at this point the manager no longer knows the alias. That
    // brings the alias link back, and the start by the alias works again.
    EXPECT_TRUE(VORNCSystemdEnable("ssh.service"));
    EXPECT_TRUE(Linked("ssh.service"));
    EXPECT_TRUE(std::filesystem::is_symlink(alias));
    EXPECT_TRUE(VORNCSystemdStart("sshd.service"));
    EXPECT_EQ(manager_->Property("ssh.service", "UnitFileState"), "enabled");

    // By the alias as well: the manager itself would refuse it (UnitLinked).
    EXPECT_TRUE(VORNCSystemdDisable("sshd.service"));
    EXPECT_FALSE(Linked("ssh.service"));
    // Disabling has removed the alias link once more, so it must be restored before the alias can
    // be used to enable. An assertion that ends the test, since the next step depends on it.
    ASSERT_TRUE(VORNCSystemdEnable("ssh.service"));
    EXPECT_TRUE(VORNCSystemdEnable("sshd.service"));
    EXPECT_TRUE(Linked("ssh.service"));
    // Enabling by the alias must act on the real unit and not leave a second link under the
    // alias's name.
    EXPECT_FALSE(Linked("sshd.service"));
    // Started by the alias further up and not stopped since: disabling and enabling change links
    // and leave the process alone.
    EXPECT_EQ(State("ssh.service"), "active");
    ExpectLog({});
}

TEST_F(WrapperTest, EnableAndDisableChangeTheLinks) {
    manager_->WriteUnit(kUnit, SleepUnit());
    EXPECT_TRUE(VORNCSystemdEnable(kUnit));
    EXPECT_TRUE(Linked(kUnit));
    EXPECT_EQ(manager_->Property(kUnit, "UnitFileState"), "enabled");
    EXPECT_TRUE(VORNCSystemdEnable(kUnit));  // already enabled: nothing to change
    EXPECT_TRUE(VORNCSystemdDisable(kUnit));
    EXPECT_FALSE(Linked(kUnit));
    EXPECT_EQ(manager_->Property(kUnit, "UnitFileState"), "disabled");
    EXPECT_TRUE(VORNCSystemdDisable(kUnit));
    EXPECT_EQ(State(kUnit), "inactive");  // links only: nothing started or stopped
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    ExpectLog({});
}

TEST_F(WrapperTest, EnableFailsWhereTheLinkCannotBeMade) {
    manager_->WriteUnit(kUnit, SleepUnit());
    // A plain file where the folder for the links belongs, so the link cannot be made, not even by
    // root, whom missing permissions would not stop.
    WriteFile(manager_->WantsFolder(), "not a folder\n");

    EXPECT_FALSE(VORNCSystemdEnable(kUnit));

    EXPECT_EQ(manager_->Property(kUnit, "UnitFileState"), "disabled");
    // The pattern leaves the error's name and text open and fixes only the operation, the unit and
    // the fact that both a name and a message follow.
    ExpectLog({{kError, "systemd_bus.cpp", "EnableUnitFiles worker\\.service failed: [A-Za-z0-9.]+: .+"}});
}

// Brings the state read and the true/false operations to one signature, so that a test can run the
// same check over all of them.
struct Operation {
    const char* name;
    std::function<int(const char*)> call;  // a state, or 1/0 for true/false
};

// The names must be those the wrapper begins its log lines with, as the tests build the expected
// lines from them. The list is made once and handed out by reference. An operation added here also
// needs a row in the test of unknown units and is then covered by the bus and null tests without
// further changes.
const std::vector<Operation>& AllOperations() {
    static const std::vector<Operation> operations = {
        {"GetUnitState", VORNCSystemdActiveStatusGet},
        {"StartUnit", [](const char* u) { return VORNCSystemdStart(u) ? 1 : 0; }},
        {"StopUnit", [](const char* u) { return VORNCSystemdStop(u) ? 1 : 0; }},
        {"RestartUnit", [](const char* u) { return VORNCSystemdRestart(u) ? 1 : 0; }},
        {"TryRestartUnit", [](const char* u) { return VORNCSystemdTryRestart(u) ? 1 : 0; }},
        {"EnableUnitFiles", [](const char* u) { return VORNCSystemdEnable(u) ? 1 : 0; }},
        {"DisableUnitFiles", [](const char* u) { return VORNCSystemdDisable(u) ? 1 : 0; }},
    };
    return operations;
}

// What each operation answers for a unit without a file, and the manager's reason.
TEST_F(WrapperTest, AnUnknownUnitIsRefused) {
    const struct {
        const char* operation;
        int expected;
        std::string pattern;  // "" for no line
    } cases[] = {
        // The error's name and the unit, not systemd's wording of the message, which changes
        // between its releases ("Unit file nope.service does not exist." in 252, "Unit
        // nope.service does not exist" in 257).
        {"GetUnitState", VORNCSYSTEMD_STATE_NOT_FOUND, ""},
        {"StartUnit", 0,
         "StartUnit nope\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: .*\\bnope\\.service\\b.*"},
        {"StopUnit", 0,
         "StopUnit nope\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: .*\\bnope\\.service\\b.*"},
        {"RestartUnit", 0,
         "RestartUnit nope\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: .*\\bnope\\.service\\b.*"},
        {"TryRestartUnit", 0,
         "TryRestartUnit nope\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: .*\\bnope\\.service\\b.*"},
        {"EnableUnitFiles", 0,
         "EnableUnitFiles nope\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: .*\\bnope\\.service\\b.*"},
        {"DisableUnitFiles", 0,
         "DisableUnitFiles nope\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: .*\\bnope\\.service\\b.*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        for (const Operation& op : AllOperations()) {
            if (std::string(op.name) != c.operation) continue;
            EXPECT_EQ(op.call("nope.service"), c.expected);
        }
        if (c.pattern.empty()) {
            ExpectLog({});
        } else {
            ExpectLog({{kError, "systemd_bus.cpp", c.pattern}});
        }
    }
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
}

TEST_F(WrapperTest, WithoutABusEveryOperationFailsOnce) {
    // The last row shows that the whole list is judged before any connection is tried: its first
    // address is a harmless socket path that does not exist, yet the expected reason is the
    // refusal, not "No such file or directory".
    const struct {
        const char* what;
        std::string address;
        std::string reason;
    } cases[] = {
        {"no socket", "unix:path=/run/vorntest/no-bus",
         "cannot connect to the system bus at \"unix:path=/run/vorntest/no-bus\": No such file or directory"},
        {"not an address", "nonsense",
         "refusing the system bus address \"nonsense\": only unix:path= and unix:abstract= addresses are accepted"},
        {"a program", "unixexec:path=/bin/true",
         "refusing the system bus address \"unixexec:path=/bin/true\": reaching it would start a program"},
        {"a program as the second choice", "unix:path=/run/vorntest/no-bus;unixexec:path=/bin/true",
         "refusing the system bus address \".*\": reaching it would start a program"},
    };
    manager_->WriteUnit(kUnit, SleepUnit());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Lives for one row, so each row has its own address in force for all the operations.
        const SystemBusAddress elsewhere(c.address);
        for (const Operation& op : AllOperations()) {
            SCOPED_TRACE(op.name);
            // The state read has a value of its own for "no answer", so that a missing bus cannot
            // pass for an inactive unit; the others answer false, here 0.
            EXPECT_EQ(op.call(kUnit), std::string(op.name) == "GetUnitState" ? VORNCSYSTEMD_STATE_NO_ANSWER : 0);
            ExpectLog({{kError, "systemd_bus.cpp", std::string(op.name) + " worker\\.service: " + c.reason}});
        }
    }
    // The unit exists and could have been started or enabled, so its unchanged state shows that no
    // call reached the manager by another way.
    EXPECT_EQ(State(kUnit), "inactive");
    EXPECT_FALSE(Linked(kUnit));
}

TEST_F(WrapperTest, ANullUnitNameIsRefused) {
    for (const Operation& op : AllOperations()) {
        SCOPED_TRACE(op.name);
        EXPECT_EQ(op.call(nullptr), std::string(op.name) == "GetUnitState" ? VORNCSYSTEMD_STATE_NO_ANSWER : 0);
        // Without a unit there is none to name: the line goes from the operation straight to the
        // reason.
        ExpectLog({{kError, "systemd_bus.cpp", std::string(op.name) + ": no unit name given"}});
    }
}

TEST_F(WrapperTest, EightThreadsAtOnce) {
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) manager_->WriteUnit("worker" + std::to_string(i) + ".service", SleepUnit());
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i, &failures] {
            const std::string unit = "worker" + std::to_string(i) + ".service";
            const char* u = unit.c_str();
            std::string& failed = failures[static_cast<size_t>(i)];
            if (VORNCSystemdActiveStatusGet(u) != VORNCSYSTEMD_STATE_INACTIVE) failed += " state-before";
            if (!VORNCSystemdStart(u)) failed += " start";
            if (!VORNCSystemdEnable(u)) failed += " enable";
            if (VORNCSystemdActiveStatusGet(u) != VORNCSYSTEMD_STATE_ACTIVE) failed += " state-running";
            if (!VORNCSystemdRestart(u)) failed += " restart";
            if (!VORNCSystemdTryRestart(u)) failed += " try-restart";
            if (!VORNCSystemdStop(u)) failed += " stop";
            if (!VORNCSystemdDisable(u)) failed += " disable";
            if (VORNCSystemdActiveStatusGet(u) != VORNCSYSTEMD_STATE_INACTIVE) failed += " state-after";
        });
    }
    for (std::thread& thread : threads) thread.join();

    const std::vector<JobEnd> ends = manager_->TakeJobEnds();
    for (int i = 0; i < kThreads; ++i) {
        const std::string unit = "worker" + std::to_string(i) + ".service";
        EXPECT_EQ(failures[static_cast<size_t>(i)], "") << unit;
        EXPECT_EQ(std::count(ends.begin(), ends.end(), JobEnd {unit, "done"}), 4) << unit;
        EXPECT_EQ(State(unit), "inactive");
        EXPECT_FALSE(Linked(unit));
    }
    EXPECT_EQ(ends.size(), 4u * kThreads);
    ExpectLog({});
}

// Every operation, each doing its real work, in a process that dies the moment it starts one.
TEST_F(WrapperTest, NoOperationStartsAProcess) {
    manager_->WriteUnit(kUnit, SleepUnit());
    // Each group of steps returns a number of its own, so the status of a failure tells which
    // group broke. The order matters: the unit must run before TryRestart has anything to restart,
    // and be enabled before disabling has links to remove.
    const int status = RunWithoutStartingProcesses([] {
        if (VORNCSystemdActiveStatusGet(kUnit) != VORNCSYSTEMD_STATE_INACTIVE) return 1;
        if (!VORNCSystemdStart(kUnit) || !VORNCSystemdEnable(kUnit)) return 2;
        if (!VORNCSystemdRestart(kUnit) || !VORNCSystemdTryRestart(kUnit)) return 3;
        if (VORNCSystemdActiveStatusGet(kUnit) != VORNCSYSTEMD_STATE_ACTIVE) return 4;
        if (!VORNCSystemdStop(kUnit) || !VORNCSystemdDisable(kUnit)) return 5;
        // An address that would have sd-bus start a program.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unixexec:path=/bin/true", 1);
        // Both calls must fail by refusing the address: the start gives false, the state read
        // NO_ANSWER. Connecting to it would start /bin/true.
        if (VORNCSystemdStart(kUnit) || VORNCSystemdActiveStatusGet(kUnit) != VORNCSYSTEMD_STATE_NO_ANSWER) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0) << (status == 128 + SIGSYS ? "an operation started a process" : "");
    // Start, restart, try-restart and stop; the start over the refused address adds none.
    EXPECT_EQ(manager_->TakeJobEnds().size(), 4u);
    EXPECT_FALSE(Linked(kUnit));
    // Drops the log lines unchecked; the test of the bus addresses checks the wording of a
    // refusal.
    TakeLogLines();
}

}  // namespace
}  // namespace vorntest
