// SPDX-License-Identifier: MIT
// The wrapper's deadlines, against a job that never ends and a bus that never answers: every
// operation of the wrapper, and every daemon control call of the library, gives up on its own
// deadline instead of hanging. This is the one slow test.
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <regex>

#include "bus_relay.h"
#include "no_answer_cases.h"
#include "service_fixture.h"
#include "vorn/unique_fd.h"
#include "vornssh.h"
#include "vornsystemd.h"

namespace vorntest {
namespace {

constexpr char kSilentBus[] = "/run/vorntest/silent-bus";

// A stand-in for a bus that accepts connections and never says a word: a listening socket no
// one reads from. Real systemd cannot be made to stay silent like this.
vorn::UniqueFd SilentBus() {
    vorn::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kSilentBus);
    unlink(kSilentBus);
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 16) != 0) {
        return {};
    }
    return listener;
}

class DeadlineTest : public ServiceTest {};

using Clock = std::chrono::steady_clock;

// One call over the silent bus: what it gives, how long it took, and the longest it may take,
// the budgets of the operations it makes added up.
struct SilentCall {
    const char* name;
    std::function<int()> call;
    int expected;
    std::chrono::seconds budget;
};

struct SilentOutcome {
    int result;
    long long milliseconds;
};

TEST_F(DeadlineTest, OperationsEndOnTheirDeadline) {
    // Started, never ready, and no timeout of the manager's own: the start job never ends.
    manager_->WriteUnit(
        "hang.service",
        std::string(kUnitHead) + "[Service]\nType=notify\nExecStart=/bin/sleep infinity\nTimeoutStartSec=infinity\n");
    const vorn::UniqueFd silent = SilentBus();
    ASSERT_TRUE(silent);
    // A client is registered: with an answer, the daemon control would go on to a job.
    WriteFile(kReference, "sftpd=\"bob\"\n");

    using namespace std::chrono_literals;
    const char* const hang = "hang.service";
    const std::vector<SilentCall> calls = {
        {"GetUnitState", [hang] { return VORNCSystemdActiveStatusGet(hang); }, VORNCSYSTEMD_STATE_NO_ANSWER, 30s},
        {"GetUnitState (settled)", [hang] { return VORNCSystemdSettledStatusGet(hang); }, VORNCSYSTEMD_STATE_NO_ANSWER,
         30s},
        {"ListUnitFilesByPatterns",
         [hang] {
             char unit[256];
             return VORNCSystemdAliasUnitGet(hang, unit, sizeof unit);
         },
         -1, 30s},
        {"ListUnitFilesByPatterns (the real unit)",
         [hang] {
             char unit[256];
             return VORNCSystemdRealUnitGet(hang, unit, sizeof unit);
         },
         -1, 30s},
        {"GetTriggeringSockets",
         [hang] {
             char names[256];
             return VORNCSystemdTriggeringSocketsGet(hang, names, sizeof names);
         },
         -1, 30s},
        {"EnableUnitFiles", [hang] { return int {VORNCSystemdEnable(hang)}; }, 0, 30s},
        {"Get SystemState",
         [] {
             char state[64];
             return VORNCSystemdSystemStateGet(state, sizeof state);
         },
         -1, 30s},
        {"DisableUnitFiles", [hang] { return int {VORNCSystemdDisable(hang)}; }, 0, 30s},
        {"StartUnit", [hang] { return int {VORNCSystemdStart(hang)}; }, 0, 120s},
        {"StopUnit", [hang] { return int {VORNCSystemdStop(hang)}; }, 0, 120s},
        {"RestartUnit", [hang] { return int {VORNCSystemdRestart(hang)}; }, 0, 120s},
        {"TryRestartUnit", [hang] { return int {VORNCSystemdTryRestart(hang)}; }, 0, 120s},
        {"StartTransientUnit",
         [] {
             const char* const argv[] = {"/bin/true", nullptr};
             return int {VORNCSystemdTransientTimerStart("vorntest-silent", "never armed", 1000, argv)};
         },
         0, 120s},
        // The library's daemon control: the unit behind the name is not told, so nothing is done.
        {"SSHDStart", [] { return VORNServiceSSHSSHDStart(); }, -1, 30s},
        {"SSHDStop", [] { return VORNServiceSSHSSHDStop(); }, -1, 30s},
        {"SSHDRestart", [] { return VORNServiceSSHSSHDRestart(); }, -1, 30s},
    };

    // Each call over the silent bus in a child of its own, all at once: the bus address belongs
    // to the whole process, and the daemon control's calls take turns through a lock, which
    // each child has of its own here, in a lock folder of its own.
    std::vector<pid_t> children;
    std::vector<int> reports;
    for (const SilentCall& call : calls) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        const pid_t child = fork();
        if (child == 0) {
            mkdir("/run/vorn", 0755);
            if (unshare(CLONE_NEWNS) != 0 || mount("tmpfs", "/run/vorn", "tmpfs", 0, "mode=0755") != 0) _exit(2);
            setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + kSilentBus).c_str(), 1);
            const auto start = Clock::now();
            SilentOutcome outcome {call.call(), 0};
            outcome.milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            _exit(write(report[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
        }
        close(report[1]);
        children.push_back(child);
        reports.push_back(report[0]);
    }

    EXPECT_FALSE(VORNCSystemdStart(hang));

    for (size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(calls[i].name);
        SilentOutcome outcome {};
        const ssize_t got = read(reports[i], &outcome, sizeof outcome);
        close(reports[i]);
        int status = 0;
        ASSERT_EQ(waitpid(children[i], &status, 0), children[i]);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof outcome));
        EXPECT_EQ(outcome.result, calls[i].expected);
        // Returns instead of hanging: within its budget and a little scheduling slack.
        EXPECT_LE(outcome.milliseconds, std::chrono::milliseconds(calls[i].budget + 5s).count());
    }

    // Our deadline ended the wait, not the manager: its job is still running.
    EXPECT_EQ(State(hang), "activating");
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    // One line each, from processes at once: in any order.
    std::vector<std::string> logged;
    for (const LogLine& line : TakeLogLines()) logged.push_back(line.unit + " " + line.body);
    std::sort(logged.begin(), logged.end());
    const std::string address = "\"unix:path=/run/vorntest/silent-bus\"";
    const auto queryLine = [&address](const std::string& method, const std::string& unit) {
        return "systemd_bus\\.cpp " + method + " " + unit + ": the system bus at " + address +
               " did not answer within 30 s";
    };
    // sd-bus gives up on a silent authentication by itself after 90 s, within our 120 s.
    const auto jobLine = [&address](const std::string& method, const std::string& unit) {
        return "systemd_bus\\.cpp " + method + " " + unit + ": (the system bus at " + address +
               " did not answer within 120 s|cannot connect to the system bus at " + address + ": .+)";
    };
    std::vector<std::string> expected = {
        queryLine("DisableUnitFiles", "hang\\.service"),
        queryLine("EnableUnitFiles", "hang\\.service"),
        queryLine("Get SystemState of", "the service manager"),
        queryLine("GetTriggeringSockets", "hang\\.service"),
        queryLine("GetUnitState", "hang\\.service"),
        queryLine("GetUnitState", "hang\\.service"),
        queryLine("ListUnitFilesByPatterns", "hang\\.service"),
        queryLine("ListUnitFilesByPatterns", "hang\\.service"),
        queryLine("ListUnitFilesByPatterns", "sshd\\.service"),
        queryLine("ListUnitFilesByPatterns", "sshd\\.service"),
        queryLine("ListUnitFilesByPatterns", "sshd\\.service"),
        jobLine("RestartUnit", "hang\\.service"),
        jobLine("StartTransientUnit", "vorntest-silent\\.timer"),
        jobLine("StartUnit", "hang\\.service"),
        jobLine("StopUnit", "hang\\.service"),
        jobLine("TryRestartUnit", "hang\\.service"),
        "systemd_job\\.cpp StartUnit hang\\.service: job /org/freedesktop/systemd1/job/[0-9]+ did not end within 120 s",
    };
    ASSERT_EQ(logged.size(), expected.size()) << testing::PrintToString(logged);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_TRUE(std::regex_match(logged[i], std::regex(expected[i]))) << logged[i];
}

// A manager that takes a connection and never answers the daemon control's first question on
// it (too busy, or a flood ahead of it): each read that decides what to do is made to wait out its
// deadline in turn, and the call then returns -1 having done nothing. The cases run at once, each
// in a child with a registry, a lock folder and a relay of its own, on one manager for the
// cases whose daemon runs and one for those whose daemon does not.
TEST_F(DeadlineTest, ASilentManagerDecidesNothing) {
    using namespace std::chrono_literals;
    ServiceManager stoppedManager;
    struct Child {
        const NoAnswerCase* c;
        size_t silent;
        pid_t pid;
        int report;
    };
    std::vector<Child> children;
    const std::string running = manager_->BusAddress();
    stoppedManager.WriteUnit(kDaemonUnit, SshdUnitFile());
    manager_->WriteUnit(kDaemonUnit, SshdUnitFile());
    StartDirectly(kDaemonUnit, true);
    manager_->TakeJobEnds();
    stoppedManager.TakeJobEnds();
    for (const NoAnswerCase& c : NoAnswerCases()) {
        for (size_t silent = 1; silent <= c.connections.size() && c.connections[silent - 1].reads; ++silent) {
            const std::string upstream = c.running ? running : stoppedManager.BusAddress();
            int report[2];
            ASSERT_EQ(pipe(report), 0);
            const pid_t child = fork();
            if (child == 0) {
                mkdir("/run/vorn", 0755);
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                    mount("tmpfs", "/run/vorn", "tmpfs", 0, "mode=0755") != 0 ||
                    mount("tmpfs", "/usr/vorn/etc", "tmpfs", 0, "mode=0755") != 0) {
                    _exit(2);
                }
                if (c.reference != nullptr) WriteFile(kReference, c.reference);
                SilentOutcome outcome {};
                {
                    BusRelay relay(upstream, "/run/vorn/relay.sock", static_cast<int>(silent), RelayFault::Silence);
                    setenv("DBUS_SYSTEM_BUS_ADDRESS", relay.Address().c_str(), 1);
                    const auto start = Clock::now();
                    outcome.result = c.call();
                    outcome.milliseconds =
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
                    // Nothing after the silent connection.
                    if (relay.Connections() != static_cast<int>(silent)) outcome.result = 100 + relay.Connections();
                }
                _exit(write(report[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 1);
            }
            close(report[1]);
            children.push_back({&c, silent, child, report[0]});
        }
    }
    for (const Child& child : children) {
        SCOPED_TRACE(testing::Message() << child.c->what << ", no answer on connection " << child.silent << " ("
                                        << child.c->connections[child.silent - 1].what << ")");
        SilentOutcome outcome {};
        const ssize_t got = read(child.report, &outcome, sizeof outcome);
        close(child.report);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_EQ(got, static_cast<ssize_t>(sizeof outcome));
        EXPECT_EQ(outcome.result, -1);
        // Returns on the read's deadline, not on a job's.
        EXPECT_LE(outcome.milliseconds, std::chrono::milliseconds(30s + 5s).count());
    }
    // Nothing was started, restarted, stopped, enabled or disabled.
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    EXPECT_EQ(stoppedManager.TakeJobEnds(), std::vector<JobEnd> {});
    EXPECT_EQ(State(), "active");
    EXPECT_TRUE(Linked());
    EXPECT_EQ(stoppedManager.Property(kDaemonUnit, "ActiveState"), "inactive");
    EXPECT_FALSE(PathExists(stoppedManager.WantsFolder() + "/" + kDaemonUnit));
    // One line each, the wrapper's.
    const std::vector<LogLine> lines = TakeLogLines();
    EXPECT_EQ(lines.size(), children.size());
    for (const LogLine& line : lines) EXPECT_EQ(line.unit.rfind("systemd_", 0), 0u) << line.text;
}

}  // namespace
}  // namespace vorntest
