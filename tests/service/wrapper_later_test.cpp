// SPDX-License-Identifier: MIT
// The wrapper's operations of version nodes VORNSYSTEMD_7.1 and later on their own, against the real
// manager: the names they hand back, the room they are given, names that are not units.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "service_fixture.h"
#include "vornsystemd.h"

namespace vorntest {
namespace {

class WrapperLaterTest : public ServiceTest {};

// Takes apart names laid back to back, each with its NUL: with "a.socket" first, the next name
// begins 9 bytes on. The count must not exceed the names really stored, or the loop reads past
// them; at 0 or -1 it reads nothing. A set, because the tests do not rely on the order.
std::set<std::string> Names(const char* names, int count) {
    std::set<std::string> result;
    for (int i = 0; i < count; ++i, names += std::string(names).size() + 1) result.insert(names);
    return result;
}

TEST_F(WrapperLaterTest, TheUnitBehindAnAliasAndTheRoomForItsName) {
    // Written but not enabled, so there is no link for the alias yet: the answer has to come from
    // the Alias= line of the unit file.
    manager_->WriteUnit("ssh.service", SleepUnit() + "Alias=sshd.service\n");
    char unit[256] = "untouched";

    EXPECT_EQ(VORNCSystemdAliasUnitGet("sshd.service", unit, sizeof unit), 1);
    EXPECT_STREQ(unit, "ssh.service");
    ExpectLog({});

    // "ssh.service" and its NUL need 12 bytes.
    EXPECT_EQ(VORNCSystemdAliasUnitGet("sshd.service", unit, 11), -1);
    ExpectLog({{kError, "systemd_alias.cpp",
                "ListUnitFilesByPatterns sshd\\.service: the unit's name ssh\\.service does not fit in 11 bytes"}});
    // The exact fit must succeed: together with the failure at 11 this pins the limit to the byte.
    EXPECT_EQ(VORNCSystemdAliasUnitGet("sshd.service", unit, 12), 1);
    EXPECT_STREQ(unit, "ssh.service");

    // Finding no unit is an answer, not a fault: 0 and no log line, where the faults below give -1
    // and one line.
    const struct {
        const char* what;
        const char* alias;
        int expected;
    } cases[] = {
        {"a name no file declares", "nope.service", 0},
        {"a name without a type", "sshd", 0},
        {"a name of another type", "sshd.socket", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(VORNCSystemdAliasUnitGet(c.alias, unit, sizeof unit), c.expected);
        ExpectLog({});
    }
    EXPECT_EQ(VORNCSystemdAliasUnitGet(nullptr, unit, sizeof unit), -1);
    ExpectLog({{kError, "systemd_bus.cpp", "ListUnitFilesByPatterns: no unit name given"}});
    EXPECT_EQ(VORNCSystemdAliasUnitGet("sshd.service", nullptr, 0), -1);
    ExpectLog({{kError, "systemd_alias.cpp", "ListUnitFilesByPatterns sshd\\.service: no room for the unit's name"}});
}

// The unit behind a name, told from the unit files: the manager is never asked for the name
// itself, so no stand-in is loaded under a name that has no file.
TEST_F(WrapperLaterTest, TheRealUnitIsToldFromTheUnitFilesAlone) {
    const std::string daemon = SleepUnit();
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> units;  // written, then each enabled where asked
        std::vector<std::string> enabled;
        std::string link;  // "" or a link of the name to this file under the unit folder ("/dev/null" as is)
        int expected;
        const char* unit;
    } cases[] = {
        {"a unit of that name", {{"sshd.service", daemon}}, {}, "", VORNCSYSTEMD_REAL_UNIT_OWN, "sshd.service"},
        {"an alias link, as the package makes it",
         {{"ssh.service", daemon + "Alias=sshd.service\n"}},
         {"ssh.service"},
         "",
         VORNCSYSTEMD_REAL_UNIT_OWN,
         "ssh.service"},
        {"an alias link made by hand",
         {{"ssh.service", daemon}},
         {},
         "ssh.service",
         VORNCSYSTEMD_REAL_UNIT_OWN,
         "ssh.service"},
        {"the alias's link gone",
         {{"ssh.service", daemon + "Alias=sshd.service\n"}},
         {},
         "",
         VORNCSYSTEMD_REAL_UNIT_DECLARED,
         "ssh.service"},
        {"a masked name",
         {{"ssh.service", daemon + "Alias=sshd.service\n"}},
         {},
         "/dev/null",
         VORNCSYSTEMD_REAL_UNIT_OWN,
         "sshd.service"},
        {"no file, none declares it", {{"ssh.service", daemon}}, {}, "", VORNCSYSTEMD_REAL_UNIT_NONE, "sshd.service"},
        {"no file, two declare it",
         {{"ssh.service", daemon + "Alias=sshd.service\n"}, {"openssh.service", daemon + "Alias=sshd.service\n"}},
         {},
         "",
         VORNCSYSTEMD_REAL_UNIT_NONE,
         "sshd.service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        ServiceTest::SetUp();
        for (const auto& [name, content] : c.units) manager_->WriteUnit(name, content);
        for (const std::string& name : c.enabled) manager_->Enable(name);
        if (!c.link.empty()) {
            manager_->LinkUnit(kDaemonUnit, c.link[0] == '/' ? c.link : manager_->UnitFolder() + "/" + c.link);
        }
        char unit[256] = "untouched";

        EXPECT_EQ(VORNCSystemdRealUnitGet(kDaemonUnit, unit, sizeof unit), c.expected);

        EXPECT_STREQ(unit, c.unit);
        const std::vector<std::string> loaded = manager_->LoadedUnits();
        if (c.expected != VORNCSYSTEMD_REAL_UNIT_OWN) {
            EXPECT_EQ(std::count(loaded.begin(), loaded.end(), kDaemonUnit), 0) << "a unit loaded under the name";
        }
        ExpectLog({});
    }

    // "ssh.service" and its NUL need 12 bytes; the room is checked as the name is found.
    TearDown();
    ServiceTest::SetUp();
    manager_->WriteUnit("ssh.service", daemon + "Alias=sshd.service\n");
    char unit[16];
    EXPECT_EQ(VORNCSystemdRealUnitGet(kDaemonUnit, unit, 11), -1);
    ExpectLog({{kError, "systemd_alias.cpp",
                "ListUnitFilesByPatterns sshd\\.service: the unit's name ssh\\.service does not fit in 11 bytes"}});
    EXPECT_EQ(VORNCSystemdRealUnitGet(kDaemonUnit, unit, 12), VORNCSYSTEMD_REAL_UNIT_DECLARED);
    EXPECT_EQ(VORNCSystemdRealUnitGet(kDaemonUnit, nullptr, 0), -1);
    ExpectLog({{kError, "systemd_alias.cpp", "ListUnitFilesByPatterns sshd\\.service: no room for the unit's name"}});
    EXPECT_EQ(VORNCSystemdRealUnitGet(nullptr, unit, sizeof unit), -1);
    ExpectLog({{kError, "systemd_bus.cpp", "ListUnitFilesByPatterns: no unit name given"}});
}

TEST_F(WrapperLaterTest, TheSocketsThatStartAUnit) {
    manager_->WriteUnit(kDaemonUnit, SleepUnit());
    char names[64];
    EXPECT_EQ(VORNCSystemdTriggeringSocketsGet(kDaemonUnit, names, sizeof names), 0);

    for (const char* socket : {"sshd.socket", "second.socket"}) {
        manager_->WriteUnit(socket, std::string(kUnitHead) + "[Socket]\nListenStream=/run/vorntest/" + socket +
                                        "\nService=sshd.service\n");
        StartDirectly(socket);
    }
    // A timer starts it too, but it is no socket.
    manager_->WriteUnit("sshd.timer", std::string(kUnitHead) + "[Timer]\nOnCalendar=yearly\nUnit=sshd.service\n");
    StartDirectly("sshd.timer");
    ExpectLog({});

    const int count = VORNCSystemdTriggeringSocketsGet(kDaemonUnit, names, sizeof names);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Names(names, count), (std::set<std::string> {"sshd.socket", "second.socket"}));
    ExpectLog({});

    // "sshd.socket" and "second.socket" with their NULs: 26 bytes.
    EXPECT_EQ(VORNCSystemdTriggeringSocketsGet(kDaemonUnit, names, 25), -1);
    ExpectLog({{kError, "systemd_triggers.cpp",
                "GetTriggeringSockets sshd\\.service: the sockets' names do not fit in 25 bytes"}});
    EXPECT_EQ(VORNCSystemdTriggeringSocketsGet(kDaemonUnit, names, 26), 2);
    EXPECT_EQ(VORNCSystemdTriggeringSocketsGet(kDaemonUnit, nullptr, 0), -1);
    ExpectLog({{kError, "systemd_triggers.cpp", "GetTriggeringSockets sshd\\.service: no room for the names"}});
}

TEST_F(WrapperLaterTest, ASettledStateIsAnsweredAtOnce) {
    manager_->WriteUnit(kDaemonUnit, SleepUnit());
    EXPECT_EQ(VORNCSystemdSettledStatusGet(kDaemonUnit), VORNCSYSTEMD_STATE_INACTIVE);
    EXPECT_EQ(VORNCSystemdSettledStatusGet("nope.service"), VORNCSYSTEMD_STATE_NOT_FOUND);
    StartDirectly();
    EXPECT_EQ(VORNCSystemdSettledStatusGet(kDaemonUnit), VORNCSYSTEMD_STATE_ACTIVE);
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    ExpectLog({});
}

TEST_F(WrapperLaterTest, TheMainProcessIsTheManagersOwn) {
    manager_->WriteUnit(kDaemonUnit, SleepUnit());
    unsigned int pid = 12345;
    EXPECT_EQ(VORNCSystemdMainPidGet(kDaemonUnit, &pid), 0);
    EXPECT_EQ(pid, 0U);
    StartDirectly();
    EXPECT_EQ(VORNCSystemdMainPidGet(kDaemonUnit, &pid), 0);
    EXPECT_NE(pid, 0U);
    EXPECT_EQ(pid, manager_->MainPid(kDaemonUnit));
    ExpectLog({});

    EXPECT_EQ(VORNCSystemdMainPidGet(kDaemonUnit, nullptr), -1);
    ExpectLog({{kError, "systemd_state.cpp", "GetMainPID sshd\\.service: no room for the process id"}});
    // A socket has no main process: the manager has no such property for it.
    EXPECT_EQ(VORNCSystemdMainPidGet("ssh.socket", &pid), -1);
    ExpectLog({{kError, "systemd_bus.cpp", "Get MainPID of ssh\\.socket failed: .*"}});
}

// The manager's own state, as systemctl is-system-running reads it: what the manager says, and
// "stopping" once the shutdown's target is there (here alone, without the stops a shutdown brings
// with it); a state without room for it is no answer.
TEST_F(WrapperLaterTest, TheManagersOwnStateTellsAShutdown) {
    char state[32] = {};
    ASSERT_EQ(VORNCSystemdSystemStateGet(state, sizeof state), 0);
    EXPECT_EQ(std::string(state), manager_->SystemState());
    EXPECT_NE(std::string(state), "stopping");
    ExpectLog({});

    char small[4] = {};
    EXPECT_EQ(VORNCSystemdSystemStateGet(small, sizeof small), -1);
    EXPECT_EQ(VORNCSystemdSystemStateGet(nullptr, 0), -1);
    ExpectLog({{kError, "systemd_manager.cpp",
                "Get SystemState of the service manager: \"[a-z]+\" does not fit into 4 bytes"},
               {kError, "systemd_manager.cpp",
                "Get SystemState of the service manager: \"[a-z]+\" does not fit into 0 bytes"}});

    // The manager's own shutdown.target refuses a start by hand.
    manager_->WriteUnit("shutdown.target", "[Unit]\nDescription=The test's shutdown\nDefaultDependencies=no\n");
    manager_->QueueJob("StartUnit", "shutdown.target", "ignore-dependencies");
    AwaitState("shutdown.target", "active");
    ASSERT_EQ(VORNCSystemdSystemStateGet(state, sizeof state), 0);
    EXPECT_EQ(std::string(state), "stopping");
    EXPECT_EQ(manager_->SystemState(), "stopping");
    ExpectLog({});
}

// A program the manager runs once after a delay, with nothing of the caller's left to run it:
// the timer fires once and goes, a timer stopped before its time runs nothing, a name in use and
// bad arguments make no unit.
TEST_F(WrapperLaterTest, ATransientTimerRunsItsProgramOnceAfterItsDelay) {
    using namespace std::chrono_literals;
    const std::string ran = "/run/vorntest/timer-ran";
    unlink(ran.c_str());
    const char* const append[] = {"/bin/sh", "-c", "echo ran >> /run/vorntest/timer-ran", nullptr};
    ASSERT_TRUE(VORNCSystemdTransientTimerStart("vorntest-later", "a test's timer", 300, append));
    ExpectLog({});
    EXPECT_EQ(State("vorntest-later.timer"), "active");
    EXPECT_EQ(manager_->Property("vorntest-later.timer", "Description"), "a test's timer");
    EXPECT_EQ(manager_->Property("vorntest-later.service", "Description"), "a test's timer");
    EXPECT_FALSE(VORNCSystemdTransientTimerStart("vorntest-later", "a test's timer", 300, append));
    ExpectLog({{kError, "systemd_bus.cpp",
                "StartTransientUnit vorntest-later\\.timer failed: "
                "org\\.freedesktop\\.systemd1\\.UnitExists: .*"}});

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(ran).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ReadFile(ran), "ran\n");
    AwaitState("vorntest-later.service", "inactive");
    // Fired, the timer is gone: what the manager loads for its name now is a stand-in of no file.
    EXPECT_EQ(VORNCSystemdActiveStatusGet("vorntest-later.timer"), VORNCSYSTEMD_STATE_NOT_FOUND);
    const std::vector<JobEnd> fired = {{"vorntest-later.timer", "done"}, {"vorntest-later.service", "done"}};
    EXPECT_EQ(manager_->TakeJobEnds(), fired);

    // Stopped before its time, it never runs its program.
    const std::string never = "/run/vorntest/timer-never";
    const char* const touch[] = {"/bin/touch", never.c_str(), nullptr};
    ASSERT_TRUE(VORNCSystemdTransientTimerStart("vorntest-never", "disarmed", 500, touch));
    EXPECT_TRUE(VORNCSystemdStop("vorntest-never.timer"));
    std::this_thread::sleep_for(1500ms);  // past its time
    EXPECT_FALSE(PathExists(never));
    EXPECT_EQ(VORNCSystemdActiveStatusGet("vorntest-never.timer"), VORNCSYSTEMD_STATE_NOT_FOUND);
    ExpectLog({});

    const char* const relative[] = {"touch", never.c_str(), nullptr};
    const char* const empty[] = {nullptr};
    const std::string longName(201, 'a');
    const struct {
        const char* what;
        const char* name;
        const char* description;
        const char* const* argv;
        const char* line;
    } refused[] = {
        {"no name", nullptr, "x", touch, "StartTransientUnit: no unit name given"},
        {"an empty name", "", "x", touch, "StartTransientUnit \\.timer: the name must have 1 to 200 characters"},
        {"a path", "../x", "x", touch,
         "StartTransientUnit \\.\\./x\\.timer: the name may hold only letters, digits, ':', '_', '\\.' and '-'"},
        {"over-long", longName.c_str(), "x", touch,
         "StartTransientUnit a{201}\\.timer: the name must have 1 to 200 characters"},
        {"no description", "vorntest-bad", nullptr, touch,
         "StartTransientUnit vorntest-bad\\.timer: no description given"},
        {"no command", "vorntest-bad", "x", nullptr,
         "StartTransientUnit vorntest-bad\\.timer: the command must begin with a full path"},
        {"an empty command", "vorntest-bad", "x", empty,
         "StartTransientUnit vorntest-bad\\.timer: the command must begin with a full path"},
        {"a command searched for", "vorntest-bad", "x", relative,
         "StartTransientUnit vorntest-bad\\.timer: the command must begin with a full path"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(VORNCSystemdTransientTimerStart(c.name, c.description, 100, c.argv));
        ExpectLog({{kError, "systemd_timer.cpp", c.line}});
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(PathExists(never));
    const std::vector<JobEnd> disarmed = {{"vorntest-never.timer", "done"}, {"vorntest-never.timer", "done"}};
    EXPECT_EQ(manager_->TakeJobEnds(), disarmed);
}

// What status shows of the unit besides its state: whether it is enabled, and since when it runs.
TEST_F(WrapperLaterTest, TheUnitFileStateAndWhenTheUnitBecameActive) {
    manager_->WriteUnit(kDaemonUnit, SleepUnit());
    char state[32] = "untouched";
    unsigned long seconds = 1, microseconds = 1;
    EXPECT_EQ(VORNCSystemdUnitFileStateGet(kDaemonUnit, state, sizeof state), 0);
    EXPECT_STREQ(state, "disabled");
    EXPECT_EQ(VORNCSystemdActiveSinceGet(kDaemonUnit, &seconds, &microseconds), 0);
    EXPECT_EQ(seconds, 0UL);
    EXPECT_EQ(microseconds, 0UL);

    const auto before = std::chrono::system_clock::now();
    StartDirectly(kDaemonUnit, true);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(VORNCSystemdUnitFileStateGet(kDaemonUnit, state, sizeof state), 0);
    EXPECT_STREQ(state, "enabled");
    EXPECT_EQ(VORNCSystemdActiveSinceGet(kDaemonUnit, &seconds, &microseconds), 0);
    const auto since =
        std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::microseconds(microseconds));
    EXPECT_LE(std::chrono::floor<std::chrono::seconds>(before), since);
    EXPECT_LE(since, after);
    EXPECT_LT(microseconds, 1'000'000UL);
    ExpectLog({});

    // "enabled" and its NUL need 8 bytes.
    EXPECT_EQ(VORNCSystemdUnitFileStateGet(kDaemonUnit, state, 7), -1);
    ExpectLog({{kError, "systemd_state.cpp",
                "GetUnitFileState sshd\\.service: its unit file state \"enabled\" does not fit into 7 bytes"}});
    EXPECT_EQ(VORNCSystemdUnitFileStateGet(kDaemonUnit, nullptr, 0), -1);
    ExpectLog({{kError, "systemd_state.cpp", "GetUnitFileState sshd\\.service: no room for the state"}});
    EXPECT_EQ(VORNCSystemdActiveSinceGet(kDaemonUnit, nullptr, &microseconds), -1);
    ExpectLog({{kError, "systemd_state.cpp", "GetActiveSince sshd\\.service: no room for the time"}});
}

}  // namespace
}  // namespace vorntest
