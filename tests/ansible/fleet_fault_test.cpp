// SPDX-License-Identifier: MIT
// Roll-outs under faults: the controller killed during the wait, a host's network dropped during
// its try, a full /run, ssh arguments that would share a connection, and what must be refused
// before anything changes. After every one, each host is checked from its own sandbox: its
// daemon's file, its unit active, a new login working; and the play's report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "fleet_checks.h"
#include "sandbox.h"

namespace {

using namespace vorntest;
using namespace std::chrono_literals;

// The try's confirm timeout in these tests, and the controller's margin beyond it.
constexpr int kTimeout = 20;
constexpr int kMargin = 30;
const std::string kTimeoutVar = "timeout=" + std::to_string(kTimeout);
// Beyond the try's end, the runner keeps its output that long for the controller to read.
constexpr auto kTryFilesKept = std::chrono::seconds(kMargin + 10 + 20);

// The controller is killed with its whole process group (and every process it started) while
// every host's try waits (the controller cannot confirm: it offers only a cipher that the policy
// drops), each try a service of its host's manager, out of the login session that started it.
// Every host puts its file back by its deadline and serves, keeps no file of the try, and the
// same roll-out run again from a controller that can log in converges with a change on every host.
TEST_F(FleetTest, TheControllerKilledDuringTheWaitLeavesEveryHostAsItWas) {
    Fleet fleet(3);
    const std::string modern = ModernLines(fleet);
    std::map<int, std::map<std::string, std::string>> lockedOut;
    std::map<int, std::string> before;
    for (int i = 1; i <= 3; ++i) {
        lockedOut[i] = {{"ansible_ssh_common_args", std::string("-o ") + kOldCipher}};
        before[i] = fleet.Host(i).ReadFile(kSshdConfig);
    }
    fleet.WriteInventory(lockedOut);
    auto play = fleet.StartPlay("rollout.yml", {"-e", "policy=modern", "-e", kTimeoutVar, "-e", "batch=3"});
    ASSERT_TRUE(AwaitWithin(120s, [&fleet] { return EveryTryWaits(fleet); })) << Shown(play->Finish(1s));
    for (int i = 1; i <= 3; ++i) {
        // The try runs as a service of the host's manager, in no login session.
        const std::vector<std::string> cgroups = fleet.Host(i).CgroupsOf({"conf", "set", "--try"});
        ASSERT_FALSE(cgroups.empty()) << FleetHostName(i);
        for (const std::string& cgroup : cgroups) {
            EXPECT_NE(cgroup.find("/vornsshctl-ansible-try-"), std::string::npos) << cgroup;
            EXPECT_EQ(cgroup.find("sshd.service"), std::string::npos) << cgroup;
        }
    }
    play->KillAll();
    const PlayRun killed = play->Finish(1s);
    EXPECT_FALSE(killed.parsed) << "killed before its report: " << Shown(killed);

    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(FleetHostName(i));
        FleetHost& host = fleet.Host(i);
        EXPECT_TRUE(AwaitWithin(std::chrono::seconds(kTimeout + kMargin), [&] {
            return !TryRuns(host) && host.ReadFile(kSshdConfig) == before[i];
        })) << "back by its deadline";
        ExpectServing(fleet, i, before[i], {"-o", kOldCipher});
        ExpectNoTryFilesWithin(host, kTryFilesKept);
    }

    fleet.WriteInventory();
    const PlayRun again = fleet.Play("rollout.yml", {"-e", "policy=modern", "-e", kTimeoutVar, "-e", "batch=3"});
    ASSERT_TRUE(again.parsed) << Shown(again);
    EXPECT_EQ(again.command.status, 0) << Shown(again);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(FleetHostName(i));
        const JsonValue result = again.Result("Rollout", FleetHostName(i));
        EXPECT_TRUE(result["changed"].boolean);
        EXPECT_EQ(result["try"]["outcome"].text, "confirmed") << result["msg"].text;
        const std::string config = fleet.Host(i).ReadFile(kSshdConfig);
        EXPECT_TRUE(HasEveryLine(config, modern)) << config;
        ExpectServing(fleet, i, config);
        ExpectNoTryFilesWithin(fleet.Host(i), 10s);
    }
}

struct DropCase {
    const char* name;
    int maxFailPercentage;
    bool goesOn;  // whether the roll-out reaches the batch after the failed host's
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

class NetworkDropTest : public FleetTest, public testing::WithParamInterface<DropCase> {
protected:
    void SetUp() override {
        if (access("/usr/sbin/nft", X_OK) != 0) GTEST_SKIP() << "nftables is missing (scripts/setup.sh installs it)";
        FleetTest::SetUp();
    }
};

// Two hosts a batch; host 2's network to the controller goes away during its try: from the
// daemon's restart on, its new connections are dropped (so nothing can confirm the try), and
// once the controller's confirmation login runs, every packet is. The play ends while host 2 is
// still cut off - its follow is bounded - and reports it as reverted (unconfirmed); host 2 puts
// its file back by itself. With max_fail_percentage 0 the roll-out stops after that batch (host 3
// keeps its file); with 50 it goes on, and host 3 is confirmed.
TEST_P(NetworkDropTest, TheHostRevertsAndThePlayReportsItWithinTheBound) {
    const DropCase& c = GetParam();
    Fleet fleet(3);
    const std::string modern = ModernLines(fleet);
    std::map<int, std::string> before;
    for (int i = 1; i <= 3; ++i) before[i] = fleet.Host(i).ReadFile(kSshdConfig);
    std::string playbook = Fleet::PlaybookText("rollout.yml");
    const std::string stops = "max_fail_percentage: 0\n";
    ASSERT_NE(playbook.find(stops), std::string::npos);
    playbook.replace(playbook.find(stops), stops.size(),
                     "max_fail_percentage: " + std::to_string(c.maxFailPercentage) + "\n");
    const std::string path = fleet.Folder() + "/rollout.yml";
    WriteFile(path, playbook);

    fleet.Host(2).DropNewConnectionsAtNextStart();
    auto play = fleet.StartPlay(path, {"-e", "policy=modern", "-e", kTimeoutVar, "-e", "batch=2"});
    ASSERT_TRUE(AwaitWithin(120s, [&fleet] { return fleet.NewLoginsRunning(2) > 0; })) << Shown(play->Finish(1s));
    fleet.Host(2).DropNetwork();
    // Far beyond the bound: a follow that waited for the network would still be waiting.
    const PlayRun run = play->Finish(std::chrono::seconds(3 * (kTimeout + kMargin)));
    const bool ended = !run.command.timedOut;
    fleet.Host(2).RestoreNetwork();
    ASSERT_TRUE(ended) << "the play waited on the dropped host: " << Shown(run);
    ASSERT_TRUE(run.parsed) << Shown(run);
    EXPECT_NE(run.command.status, 0);

    const JsonValue dropped = run.Result("Rollout", "host2");
    std::printf("host2's result: msg: %s\n", dropped["msg"].text.c_str());
    EXPECT_TRUE(dropped["failed"].boolean);
    EXPECT_EQ(dropped["try"]["outcome"].text, "unconfirmed");
    EXPECT_NE(dropped["msg"].text.find("reverted (unconfirmed)"), std::string::npos) << dropped["msg"].text;
    EXPECT_FALSE(dropped["changed"].boolean) << "the host puts the lists back by itself";
    EXPECT_EQ(dropped["after"]["ciphers"].text, dropped["before"]["ciphers"].text);
    EXPECT_TRUE(AwaitWithin(std::chrono::seconds(kTimeout + kMargin), [&] {
        return !TryRuns(fleet.Host(2)) && fleet.Host(2).ReadFile(kSshdConfig) == before[2];
    }));
    ExpectServing(fleet, 2, before[2]);
    ExpectNoTryFilesWithin(fleet.Host(2), kTryFilesKept);

    const JsonValue first = run.Result("Rollout", "host1");
    EXPECT_EQ(first["try"]["outcome"].text, "confirmed") << first["msg"].text;
    const std::string confirmed = fleet.Host(1).ReadFile(kSshdConfig);
    EXPECT_TRUE(HasEveryLine(confirmed, modern)) << confirmed;
    ExpectServing(fleet, 1, confirmed);

    const JsonValue last = run.Result("Rollout", "host3");
    if (c.goesOn) {
        EXPECT_EQ(last["try"]["outcome"].text, "confirmed") << Shown(run);
        const std::string config = fleet.Host(3).ReadFile(kSshdConfig);
        EXPECT_TRUE(HasEveryLine(config, modern)) << config;
        ExpectServing(fleet, 3, config);
    } else {
        EXPECT_EQ(last.kind, JsonValue::Kind::Null) << "the roll-out stopped";
        ExpectServing(fleet, 3, before[3]);
    }
}

INSTANTIATE_TEST_SUITE_P(MaxFailPercentage, NetworkDropTest,
                         testing::Values(DropCase {"Stops", 0, false}, DropCase {"GoesOn", 50, true}),
                         [](const testing::TestParamInfo<DropCase>& p) { return std::string(p.param.name); });

struct StartFault {
    const char* name;
    bool everyStart;  // every start fails, the put-back's too; otherwise only those with the new lists
};

void PrintTo(const StartFault& c, std::ostream* out) { *out << c.name; }

class DaemonStartTest : public FleetTest, public testing::WithParamInterface<StartFault> {};

// One host at a time; host 2's daemon passes sshd -t with the new lists but its unit will not
// start with them. Host 2 puts its file back and starts the daemon again with it; the task fails
// there saying so, with the daemon's state, and the roll-out stops before host 3. Where even the
// old settings cannot start the daemon (every start fails), the task leads with the daemon's
// state - failed, serving no new login - never with "reverted" alone; the test then heals the
// host and finds the old file serving.
TEST_P(DaemonStartTest, AHostWhoseDaemonWillNotStartEndsServingWithTheOldSettings) {
    const StartFault& c = GetParam();
    Fleet fleet(3);
    const std::string modern = ModernLines(fleet);
    std::map<int, std::string> before;
    for (int i = 1; i <= 3; ++i) before[i] = fleet.Host(i).ReadFile(kSshdConfig);
    if (c.everyStart) {
        fleet.Host(2).FailEveryStart();
    } else {
        fleet.Host(2).FailStartWith(modern.substr(0, modern.find('\n')));
    }
    const PlayRun run = fleet.Play("rollout.yml", {"-e", "policy=modern", "-e", kTimeoutVar});
    ASSERT_TRUE(run.parsed) << Shown(run);
    EXPECT_NE(run.command.status, 0);

    const JsonValue first = run.Result("Rollout", "host1");
    EXPECT_EQ(first["try"]["outcome"].text, "confirmed") << first["msg"].text;
    EXPECT_TRUE(first["daemon"]["serves"].boolean);
    const std::string confirmed = fleet.Host(1).ReadFile(kSshdConfig);
    EXPECT_TRUE(HasEveryLine(confirmed, modern)) << confirmed;
    ExpectServing(fleet, 1, confirmed);

    const JsonValue failed = run.Result("Rollout", "host2");
    std::printf("host2's result: msg: %s\n", failed["msg"].text.c_str());
    EXPECT_TRUE(failed["failed"].boolean);
    EXPECT_FALSE(failed["changed"].boolean) << "the file is as before";
    EXPECT_EQ(failed["try"]["outcome"].text, "reverted");
    EXPECT_NE(failed["msg"].text.find("did not restart with the new settings"), std::string::npos)
        << failed["msg"].text;
    EXPECT_EQ(failed["after"]["ciphers"].text, failed["before"]["ciphers"].text);
    const JsonValue daemon = failed["daemon"];
    EXPECT_EQ(daemon["unit"].text, "sshd.service");
    if (c.everyStart) {
        EXPECT_FALSE(daemon["serves"].boolean);
        EXPECT_EQ(daemon["state"].text, "failed");
        EXPECT_EQ(
            failed["msg"].text.rfind("sshd.service is failed and does not serve new logins: it does not run; ", 0), 0u)
            << failed["msg"].text;
        EXPECT_EQ(fleet.Host(2).SshdState(), "failed") << "as the task said";
        EXPECT_EQ(fleet.Host(2).ReadFile(kSshdConfig), before[2]);
        fleet.Host(2).Heal();
    } else {
        EXPECT_TRUE(daemon["serves"].boolean) << failed["msg"].text;
        EXPECT_EQ(daemon["state"].text, "active");
        EXPECT_GT(daemon["main_pid"].number, 0);
        EXPECT_NE(failed["msg"].text.find("started again with it"), std::string::npos) << failed["msg"].text;
    }
    ExpectServing(fleet, 2, before[2]);
    ExpectNoTryFilesWithin(fleet.Host(2), 1s);

    EXPECT_EQ(run.Result("Rollout", "host3").kind, JsonValue::Kind::Null) << "the roll-out stopped";
    ExpectServing(fleet, 3, before[3]);
}

INSTANTIATE_TEST_SUITE_P(Fault, DaemonStartTest,
                         testing::Values(StartFault {"WithTheNewLists", false}, StartFault {"EveryStart", true}),
                         [](const testing::TestParamInfo<StartFault>& p) { return std::string(p.param.name); });

struct CannotStartCase {
    const char* what;
    std::function<void(Fleet&)> make, undo;
    const char* reason;
};

// A try that cannot start on host 1 - a full /run, no vornsshctl - fails at once with the
// system's reason: nothing restarts, nothing changes (changed is false), no file of the try stays,
// and the roll-out stops there.
TEST_F(FleetTest, ATryThatCannotStartFailsAtOnceWithTheReason) {
    Fleet fleet(2);
    // The module comes over the connection's input: Ansible's own temporary folder is in /run too.
    fleet.WriteInventory({{1, {{"ansible_pipelining", "true"}}}});
    const auto move = [](Fleet& f, const char* from, const char* to) {
        const CommandResult moved = f.Ssh(1, std::string("mv ") + from + " " + to);
        ASSERT_EQ(moved.status, 0) << moved.errors;
    };
    const std::vector<CannotStartCase> cases = {
        {"a full /run", [](Fleet& f) { f.Host(1).FillRun(); }, [](Fleet& f) { f.Host(1).FreeRun(); },
         "cannot start the try: no room for its output in /run/vornsshctl-ansible: No space left on device"},
        {"no vornsshctl", [&move](Fleet& f) { move(f, "/usr/bin/vornsshctl", "/usr/bin/vornsshctl.away"); },
         [&move](Fleet& f) { move(f, "/usr/bin/vornsshctl.away", "/usr/bin/vornsshctl"); },
         "Failed to find required executable \"vornsshctl\""},
    };
    for (const CannotStartCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Snapshot before = Files(fleet.Host(1));
        const std::string untouched = fleet.Host(2).ReadFile(kSshdConfig);
        const uint32_t listener = fleet.Host(1).SshdMainPid();
        c.make(fleet);
        const PlayRun run = fleet.Play("rollout.yml", {"-e", "policy=modern", "-e", kTimeoutVar});
        c.undo(fleet);
        ASSERT_TRUE(run.parsed) << Shown(run);
        EXPECT_NE(run.command.status, 0);
        const JsonValue failed = run.Result("Rollout", "host1");
        std::printf("host1's result: msg: %s\n", failed["msg"].text.c_str());
        EXPECT_TRUE(failed["failed"].boolean);
        EXPECT_FALSE(failed["changed"].boolean);
        EXPECT_NE(failed["msg"].text.find(c.reason), std::string::npos) << failed["msg"].text;
        EXPECT_EQ(failed["try"].kind, JsonValue::Kind::Null) << "no try began";
        EXPECT_EQ(fleet.Host(1).SshdMainPid(), listener) << "nothing restarted";
        EXPECT_EQ(Files(fleet.Host(1)), before);
        ExpectServing(fleet, 1, before.at(kSshdConfig));
        ExpectNoTryFilesWithin(fleet.Host(1), 1s);
        EXPECT_EQ(run.Result("Rollout", "host2").kind, JsonValue::Kind::Null) << "the roll-out stopped";
        ExpectServing(fleet, 2, untouched);
    }
}

// ssh arguments with -S (the inventory's, which also give the task's own connection its shared
// socket) cannot make the confirmation share that connection: on host 1 it comes from a login
// through the restarted daemon, on host 2 (whose client the policy locks out) it fails and host 2
// reverts. The port, set first without a try, stays set on both, and each task's after says so.
TEST_F(FleetTest, TheConfirmationIsANewLoginWhateverTheSshArgumentsSay) {
    Fleet fleet(2);
    const std::string modern = ModernLines(fleet);
    const std::string shared = "-S " + fleet.Folder() + "/cp/shared-%C";
    fleet.WriteInventory(
        {{1, {{"ansible_ssh_common_args", shared}}}, {2, {{"ansible_ssh_common_args", shared + " -o " + kOldCipher}}}});
    const std::string before2 = fleet.Host(2).ReadFile(kSshdConfig);
    const PlayRun run = fleet.Play("rollout.yml", {"-e", "policy=modern", "-e", kTimeoutVar, "-e", "port=2222"});
    ASSERT_TRUE(run.parsed) << Shown(run);
    EXPECT_NE(run.command.status, 0);

    const JsonValue kept = run.Result("Rollout", "host1");
    EXPECT_EQ(kept["try"]["outcome"].text, "confirmed") << kept["msg"].text;
    EXPECT_TRUE(kept["changed"].boolean);
    EXPECT_EQ(kept["after"]["port"].number, 2222);
    EXPECT_EQ(fleet.Host(1).LoginsSinceLastStart(), 1) << "the confirmation logged in through the restarted daemon";
    const std::string config = fleet.Host(1).ReadFile(kSshdConfig);
    EXPECT_TRUE(HasEveryLine(config, modern)) << config;
    EXPECT_EQ(kept["after"]["ciphers"].text + "\n", modern.substr(8, modern.find('\n') - 7));
    ExpectServing(fleet, 1, config);

    const JsonValue reverted = run.Result("Rollout", "host2");
    std::printf("host2's result: msg: %s\n", reverted["msg"].text.c_str());
    EXPECT_TRUE(reverted["failed"].boolean);
    EXPECT_EQ(reverted["try"]["outcome"].text, "reverted");
    EXPECT_TRUE(reverted["changed"].boolean) << "the port changed";
    EXPECT_EQ(reverted["after"]["port"].number, 2222);
    EXPECT_EQ(reverted["after"]["ciphers"].text, reverted["before"]["ciphers"].text);
    EXPECT_NE(fleet.Host(2).ReadFile("/etc/vorninfo.conf").find("2222"), std::string::npos);
    ExpectServing(fleet, 2, before2, {"-o", kOldCipher});
    ExpectNoTryFilesWithin(fleet.Host(2), kTryFilesKept);
}

struct RefusedCase {
    const char* what;
    std::vector<std::string> arguments;
    const char* msg;
};

// What the confirmation could not do is refused before anything changes: a become password (a
// new login has no one to give it) and a -O among the ssh arguments (a command to a shared
// connection, no login).
TEST_F(FleetTest, ARollOutRefusesWhatCannotConfirmBeforeAnythingChanges) {
    Fleet fleet(1);
    const Snapshot before = Files(fleet.Host(1));
    const uint32_t listener = fleet.Host(1).SshdMainPid();
    const std::vector<RefusedCase> cases = {
        {"a become password", {"-e", "ansible_become=true", "-e", "ansible_become_password=secret"}, "become password"},
        {"-O in the ssh arguments", {"-e", "ansible_ssh_extra_args='-O check'"}, "-O"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> arguments = {"-e", "policy=modern", "-e", kTimeoutVar};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const PlayRun run = fleet.Play("rollout.yml", arguments);
        ASSERT_TRUE(run.parsed) << Shown(run);
        const JsonValue refused = run.Result("Rollout", "host1");
        EXPECT_TRUE(refused["failed"].boolean);
        EXPECT_FALSE(refused["changed"].boolean);
        EXPECT_NE(refused["msg"].text.find(c.msg), std::string::npos) << refused["msg"].text;
        EXPECT_EQ(fleet.Host(1).SshdMainPid(), listener) << "nothing restarted";
        EXPECT_EQ(Files(fleet.Host(1)), before);
        ExpectServing(fleet, 1, before.at(kSshdConfig));
    }
}

}  // namespace
