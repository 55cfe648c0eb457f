// SPDX-License-Identifier: MIT
// A try that waits on a host when the roll-out comes: never taken for the settings in place. One
// of the wanted lists is confirmed through a new login, as a first run would confirm it; one of
// other lists fails the task; a copy left by a try that no longer runs fails it, naming the way
// out. After each, every host is checked from its own sandbox - its daemon's file, its unit
// active, a new login working - and the play's report.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fleet_checks.h"

namespace {

using namespace vorntest;
using namespace std::chrono_literals;

// Long enough for a killed controller's re-run to come while the tries still wait.
constexpr int kTimeout = 45;
const std::string kTimeoutVar = "timeout=" + std::to_string(kTimeout);
// The runner keeps a try's output for the controller that long after the try ended, at most.
constexpr auto kTryFilesKept = 60s;
// A list the modern policy does not give.
constexpr char kOtherCiphers[] = "aes256-ctr";

// The host's vornsshctl --json DOCUMENT (status, conf), read over a login of the test's own.
JsonValue Read(Fleet& fleet, int index, const std::string& document) {
    const CommandResult read = fleet.Ssh(index, "vornsshctl --json " + document);
    EXPECT_EQ(read.status, 0) << read.errors;
    const auto parsed = ParseJson(read.output);
    EXPECT_TRUE(parsed.has_value()) << read.output;
    return parsed.value_or(JsonValue {});
}

// The settings as the host holds them, as the module names them in before and after.
std::map<std::string, std::string> Settings(Fleet& fleet, int index) {
    const JsonValue conf = Read(fleet, index, "conf");
    return {{"ciphers", Joined(conf["ciphers"])},
            {"kex_algorithms", Joined(conf["kexAlgorithms"])},
            {"macs", Joined(conf["macs"])}};
}

void ExpectSettings(const JsonValue& reported, const std::map<std::string, std::string>& settings) {
    for (const auto& [name, value] : settings) EXPECT_EQ(reported[name].text, value) << name;
}

// The controller is killed while every host's try waits (it cannot confirm: it offers only a
// cipher that the policy drops), and the same roll-out runs again at once from a controller that
// can log in. The re-run finds each try waiting with its own lists and confirms it through a new
// login: changed on every host, no "ok", before the settings the try would have put back. Past
// the first run's deadline every host still holds the change, no try is left, and each serves.
TEST_F(FleetTest, ARerunWhileTheTriesWaitConfirmsThem) {
    Fleet fleet(3);
    const std::string modern = ModernLines(fleet);
    std::map<int, std::map<std::string, std::string>> lockedOut;
    std::map<int, std::map<std::string, std::string>> settings;
    for (int i = 1; i <= 3; ++i) {
        lockedOut[i] = {{"ansible_ssh_common_args", std::string("-o ") + kOldCipher}};
        settings[i] = Settings(fleet, i);
    }
    fleet.WriteInventory(lockedOut);
    auto play = fleet.StartPlay("rollout.yml", {"-e", "policy=modern", "-e", kTimeoutVar, "-e", "batch=3"});
    ASSERT_TRUE(AwaitWithin(120s, [&fleet] { return EveryTryWaits(fleet); })) << Shown(play->Finish(1s));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeout);
    play->KillAll();
    EXPECT_FALSE(play->Finish(1s).parsed) << "killed before its report";

    fleet.WriteInventory();
    const PlayRun again = fleet.Play("rollout.yml", {"-e", "policy=modern", "-e", kTimeoutVar, "-e", "batch=3"});
    ASSERT_TRUE(again.parsed) << Shown(again);
    EXPECT_EQ(again.command.status, 0) << Shown(again);
    std::map<int, std::string> confirmed;
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(FleetHostName(i));
        const JsonValue result = again.Result("Rollout", FleetHostName(i));
        EXPECT_FALSE(result["failed"].boolean) << result["msg"].text;
        EXPECT_TRUE(result["changed"].boolean) << "a try that waits is no setting in place";
        EXPECT_EQ(again.Stats(FleetHostName(i))["changed"].number, 1) << "reported changed, not ok";
        EXPECT_EQ(again.Stats(FleetHostName(i))["failures"].number, 0);
        EXPECT_EQ(result["try"]["outcome"].text, "confirmed") << result["msg"].text;
        EXPECT_TRUE(result["try"]["found"].boolean);
        EXPECT_TRUE(result["daemon"]["serves"].boolean);
        ExpectSettings(result["before"], settings[i]);
        EXPECT_TRUE(HasLine(modern, "Ciphers " + result["after"]["ciphers"].text)) << modern;
        confirmed[i] = fleet.Host(i).ReadFile(kSshdConfig);
        EXPECT_TRUE(HasEveryLine(confirmed[i], modern)) << confirmed[i];
        EXPECT_GT(fleet.Host(i).LoginsSinceLastStart(), 0) << "confirmed from a login through the new daemon";
    }
    // Past the first run's deadline: nothing comes back.
    std::this_thread::sleep_until(deadline + 5s);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(FleetHostName(i));
        ExpectServing(fleet, i, confirmed[i]);
        const JsonValue found = Read(fleet, i, "status")["try"];
        EXPECT_EQ(found["state"].text, "none");
        EXPECT_EQ(found["last"]["outcome"].text, "confirmed");
        ExpectNoTryFilesWithin(fleet.Host(i), kTryFilesKept);
    }
}

// Starts a try on the host as an administrator would, out of the test's login (a service of the
// host's manager), and waits until the daemon restarted with it takes logins.
void StartTry(Fleet& fleet, int index, const std::string& lists) {
    const uint32_t listener = fleet.Host(index).SshdMainPid();
    const CommandResult started =
        fleet.Ssh(index, "systemd-run --quiet --collect --unit admin-try vornsshctl conf set " + lists + " --try 240");
    ASSERT_EQ(started.status, 0) << started.errors;
    ASSERT_TRUE(AwaitWithin(60s,
                            [&] {
                                const uint32_t now = fleet.Host(index).SshdMainPid();
                                return now != 0 && now != listener;
                            }))
        << FleetHostName(index) << ": the try did not restart the daemon";
    // A new main process is not yet a listening one.
    ASSERT_TRUE(AwaitWithin(30s, [&] { return fleet.Ssh(index, "true").status == 0; }))
        << FleetHostName(index) << ": the restarted daemon takes no login";
}

// Each host holds a try when the roll-out comes: host 1 an administrator's try of the policy's
// lists (no runner of the collection's), host 2 one of other lists, host 3 a copy left by a try
// whose machine restarted before it was put back. Check mode says what a run would do and
// changes nothing; the run confirms host 1's try through a new login, fails host 2 saying that
// other lists wait, and fails host 3 naming try-restore and try-discard, after which try-restore
// brings host 3's file back.
TEST_F(FleetTest, ATryWaitingOnAHostIsNeverTakenForTheSettingsInPlace) {
    Fleet fleet(3);
    const std::string modern = ModernLines(fleet);
    std::map<int, std::string> original;
    for (int i = 1; i <= 3; ++i) original[i] = fleet.Host(i).ReadFile(kSshdConfig);
    const std::map<std::string, std::string> settings = Settings(fleet, 1);
    StartTry(fleet, 1, "--policy modern");
    StartTry(fleet, 2, std::string("--ciphers ") + kOtherCiphers);
    StartTry(fleet, 3, "--policy modern");
    // Host 3's machine goes down during the wait: the try's process and its timer end with it, and
    // it comes up with a new boot and an empty /run, without the package's boot unit.
    const CommandResult reboot =
        fleet.Ssh(3,
                  "systemctl kill --signal=KILL admin-try.service && systemctl stop 'vornsshctl-try-*.timer' && "
                  "rm -rf /run/vornsshctl && echo 2f0c83b6-1c55-4d8e-8f9e-3a2d6e1f0b7a >/run/boot_id.new && "
                  "mount --bind /run/boot_id.new /proc/sys/kernel/random/boot_id");
    ASSERT_EQ(reboot.status, 0) << reboot.errors;
    ASSERT_EQ(Read(fleet, 3, "status")["try"]["state"].text, "left");
    std::map<int, Snapshot> before;
    for (int i = 1; i <= 3; ++i) before[i] = Files(fleet.Host(i));

    const std::vector<std::string> arguments = {"-e", "policy=modern", "-e", "timeout=30", "-e", "batch=3"};
    std::vector<std::string> checked = arguments;
    checked.emplace_back("--check");
    const PlayRun check = fleet.Play("rollout.yml", checked);
    ASSERT_TRUE(check.parsed) << Shown(check);
    const JsonValue would = check.Result("Rollout", "host1");
    EXPECT_FALSE(would["failed"].boolean) << would["msg"].text;
    EXPECT_TRUE(would["changed"].boolean) << "a run confirms it";
    EXPECT_TRUE(Holds(would["warnings"], "a run confirms it through a new login")) << Shown(check);
    EXPECT_TRUE(check.Result("Rollout", "host2")["failed"].boolean);
    EXPECT_TRUE(check.Result("Rollout", "host3")["failed"].boolean);
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(Files(fleet.Host(i)), before[i]) << FleetHostName(i);

    const PlayRun run = fleet.Play("rollout.yml", arguments);
    ASSERT_TRUE(run.parsed) << Shown(run);
    EXPECT_NE(run.command.status, 0);

    const JsonValue kept = run.Result("Rollout", "host1");
    EXPECT_FALSE(kept["failed"].boolean) << kept["msg"].text;
    EXPECT_TRUE(kept["changed"].boolean);
    EXPECT_EQ(kept["try"]["outcome"].text, "confirmed") << kept["msg"].text;
    EXPECT_TRUE(kept["try"]["found"].boolean);
    ExpectSettings(kept["before"], settings);
    const std::string config = fleet.Host(1).ReadFile(kSshdConfig);
    EXPECT_TRUE(HasEveryLine(config, modern)) << config;
    ExpectServing(fleet, 1, config);
    const JsonValue last = Read(fleet, 1, "status")["try"];
    EXPECT_EQ(last["state"].text, "none");
    EXPECT_EQ(last["last"]["by"].text, "a new login (vornsshctl confirm)");

    const JsonValue other = run.Result("Rollout", "host2");
    std::printf("host2's result: msg: %s\n", other["msg"].text.c_str());
    EXPECT_TRUE(other["failed"].boolean);
    EXPECT_FALSE(other["changed"].boolean);
    EXPECT_NE(other["msg"].text.find(std::string("a try of other lists (Ciphers ") + kOtherCiphers +
                                     ") waits for its confirmation"),
              std::string::npos)
        << other["msg"].text;
    EXPECT_EQ(Read(fleet, 2, "status")["try"]["state"].text, "pending") << "left to its own end";
    ExpectServing(fleet, 2, before[2].at(kSshdConfig));

    const JsonValue left = run.Result("Rollout", "host3");
    std::printf("host3's result: msg: %s\n", left["msg"].text.c_str());
    EXPECT_TRUE(left["failed"].boolean);
    EXPECT_FALSE(left["changed"].boolean);
    for (const char* word : {"left a copy", "the machine restarted before it was put back",
                             "\"vornsshctl try-restore\"", "\"vornsshctl try-discard\""}) {
        EXPECT_NE(left["msg"].text.find(word), std::string::npos) << word << ": " << left["msg"].text;
    }
    EXPECT_EQ(Files(fleet.Host(3)), before[3]);
    ExpectServing(fleet, 3, before[3].at(kSshdConfig));
    const CommandResult restored = fleet.Ssh(3, "vornsshctl try-restore");
    EXPECT_EQ(restored.status, 0) << restored.errors;
    ExpectServing(fleet, 3, original[3]);
}

}  // namespace
