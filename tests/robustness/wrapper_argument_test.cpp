// SPDX-License-Identifier: MIT
// The service-manager wrapper's seven operations with every unit name they can be given that
// names no unit: empty, over-long, invalid UTF-8, control characters, a path, no type. Each
// gives "no answer" or false after one log line; the manager runs no job and no unit file
// changes. (A null name is the wrapper tests' matter.)
#include <functional>
#include <string>
#include <vector>

#include "file_snapshot.h"
#include "service_fixture.h"
#include "vornsystemd.h"

namespace vorntest {
namespace {

struct Operation {
    const char* name;
    std::function<int(const char*)> call;
    int refused;  // the answer to a name that names no unit
};

const std::vector<Operation>& Operations() {
    static const std::vector<Operation> operations = {
        {"GetUnitState", VORNCSystemdActiveStatusGet, VORNCSYSTEMD_STATE_NO_ANSWER},
        {"StartUnit", [](const char* unit) { return int {VORNCSystemdStart(unit)}; }, 0},
        {"StopUnit", [](const char* unit) { return int {VORNCSystemdStop(unit)}; }, 0},
        {"RestartUnit", [](const char* unit) { return int {VORNCSystemdRestart(unit)}; }, 0},
        {"TryRestartUnit", [](const char* unit) { return int {VORNCSystemdTryRestart(unit)}; }, 0},
        {"EnableUnitFiles", [](const char* unit) { return int {VORNCSystemdEnable(unit)}; }, 0},
        {"DisableUnitFiles", [](const char* unit) { return int {VORNCSystemdDisable(unit)}; }, 0},
    };
    return operations;
}

class WrapperArgumentTest : public ServiceTest {};

TEST_F(WrapperArgumentTest, NamesOfNoUnitAreRefusedAndChangeNothing) {
    manager_->WriteUnit(kDaemonUnit, SleepUnit());
    StartDirectly(kDaemonUnit, true);
    const struct {
        const char* what;
        std::string unit;
    } names[] = {
        {"empty", ""},
        {"over-long", std::string(16 * 1024, 'a') + ".service"},
        {"invalid UTF-8", "\xff\xfe.service"},
        {"a line feed", "sshd\n.service"},
        {"a path", "../../etc/passwd"},
        {"no type", "sshd"},
        {"an unknown type", "sshd.nothing"},
    };
    for (const auto& name : names) {
        for (const Operation& op : Operations()) {
            SCOPED_TRACE(std::string(name.what) + ", " + op.name);
            const Snapshot before = TakeSnapshot({manager_->UnitFolder(), manager_->WantsFolder()});
            EXPECT_EQ(op.call(name.unit.c_str()), op.refused);
            const std::vector<LogLine> lines = TakeLogLines();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].level, kError);
            EXPECT_EQ(lines[0].unit, "systemd_bus.cpp") << lines[0].text;
            EXPECT_EQ(Differences(before, TakeSnapshot({manager_->UnitFolder(), manager_->WantsFolder()})), "");
        }
    }
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    EXPECT_EQ(State(), "active");
    EXPECT_TRUE(Linked());
}

}  // namespace
}  // namespace vorntest
