// SPDX-License-Identifier: MIT
// The collection on sandboxed machines over real SSH, driven by Debian's ansible-playbook: each
// host's state is read from its own sandbox and its own service manager, never from the play.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fleet_checks.h"

namespace {

using namespace vorntest;

constexpr char kCiphers[] = "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com";
constexpr char kMacs[] = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com";

// A client, the lists and the port, and the daemon's state reach every host whatever each held
// before, and the same play again changes nothing anywhere.
TEST_F(FleetTest, ThreeHostsConvergeAndASecondRunChangesNothing) {
    Fleet fleet(3);
    // Each host starts elsewhere: host 2 has the client, host 3 the lists and the port.
    ASSERT_EQ(fleet.Ssh(2, "vornsshctl register shell root@notty").status, 0);
    const std::string seed = std::string("vornsshctl conf set --port 2222 --ciphers ") + kCiphers + " --macs " + kMacs;
    const auto seeded = fleet.Ssh(3, seed);
    ASSERT_EQ(seeded.status, 0) << seeded.output << seeded.errors;
    std::map<int, uint32_t> listeners;
    for (int i = 1; i <= 3; ++i) listeners[i] = fleet.Host(i).SshdMainPid();

    const PlayRun first = fleet.Play("converge.yml");
    ASSERT_TRUE(first.parsed) << Shown(first);
    ASSERT_EQ(first.command.status, 0) << Shown(first);
    const std::map<std::string, std::map<int, bool>> changes = {
        {"Register", {{1, true}, {2, false}, {3, true}}},
        {"Settings", {{1, true}, {2, true}, {3, false}}},
        {"Daemon", {{1, false}, {2, false}, {3, false}}},
        {"Facts", {{1, false}, {2, false}, {3, false}}},
        {"Facts by the old name", {{1, false}, {2, false}, {3, false}}}};
    std::map<int, Snapshot> converged;
    for (int i = 1; i <= 3; ++i) {
        vorntest::FleetHost& host = fleet.Host(i);
        const std::string name = FleetHostName(i);
        SCOPED_TRACE(name);
        for (const auto& [task, changed] : changes) {
            const JsonValue result = first.Result(task, name);
            EXPECT_EQ(result["changed"].boolean, changed.at(i)) << task;
            EXPECT_EQ(result["failed"].boolean, false) << task;
        }
        EXPECT_EQ(first.Result("Daemon", name)["state"].text, "active");
        const JsonValue facts = first.Result("Facts", name)["ansible_facts"]["vorn_ssh"];
        EXPECT_EQ(facts.kind, JsonValue::Kind::Object);
        EXPECT_TRUE(Holds(facts, "root@notty"));
        // vornsshctl's JSON of version 1 in snake_case: each list an array of names.
        EXPECT_EQ(facts["version"].number, 1);
        EXPECT_EQ(Joined(facts["settings"]["ciphers"]), kCiphers);
        EXPECT_EQ(Joined(facts["settings"]["macs"]), kMacs);
        EXPECT_EQ(facts["settings"].Names(), (std::vector<std::string> {"ciphers", "kex_algorithms", "macs"}));
        EXPECT_EQ(facts["effective"]["ciphers"]["from"].text, "main file");
        EXPECT_EQ(facts["try"]["state"].text, "none");
        ASSERT_EQ(facts["clients"].items.size(), 1u);
        EXPECT_EQ(facts["clients"].items[0]["signals_nothing"].kind, JsonValue::Kind::Bool);
        // The old name leads to the same module, with a word that it goes.
        const JsonValue old = first.Result("Facts by the old name", name);
        EXPECT_EQ(Joined(old["ansible_facts"]["vorn_ssh"]["settings"]["ciphers"]), kCiphers);
        EXPECT_EQ(old["action"].text, "vorn.ssh.info");

        const std::string config = host.ReadFile("/etc/ssh/sshd_config");
        EXPECT_TRUE(HasLine(config, std::string("Ciphers ") + kCiphers)) << config;
        EXPECT_TRUE(HasLine(config, std::string("MACs ") + kMacs)) << config;
        EXPECT_EQ(config.find("KexAlgorithms"), std::string::npos) << "a list not given stays as it was";
        EXPECT_NE(host.ReadFile("/etc/vorninfo.conf").find("2222"), std::string::npos);
        const std::string reference = host.ReadFile("/usr/vorn/etc/sshd.reference");
        EXPECT_NE(reference.find("shell"), std::string::npos) << reference;
        EXPECT_NE(reference.find("root@notty"), std::string::npos) << reference;
        // "started" of a running daemon is no restart.
        EXPECT_EQ(host.SshdMainPid(), listeners[i]);
        EXPECT_EQ(host.SshdState(), "active");
        converged[i] = Files(host);
    }

    const PlayRun second = fleet.Play("converge.yml");
    ASSERT_TRUE(second.parsed) << Shown(second);
    ASSERT_EQ(second.command.status, 0) << Shown(second);
    for (int i = 1; i <= 3; ++i) {
        const std::string name = FleetHostName(i);
        SCOPED_TRACE(name);
        for (const auto& [task, changed] : changes) {
            const JsonValue result = second.Result(task, name);
            EXPECT_EQ(result.kind, JsonValue::Kind::Object) << task << " did not run";
            EXPECT_FALSE(result["changed"].boolean) << task;
        }
        EXPECT_EQ(second.Stats(name)["changed"].number, 0);
        EXPECT_EQ(second.Stats(name)["failures"].number, 0);
        EXPECT_EQ(Files(fleet.Host(i)), converged[i]);
        EXPECT_EQ(fleet.Host(i).SshdMainPid(), listeners[i]);
        ExpectServing(fleet, i, converged[i].at(kSshdConfig));
    }
}

// --check --diff: every host says what would change, with the daemon's file as it is and as the
// library's rewrite would make it, and nothing changes on any of them; the same play run for real
// then writes exactly the file that check mode showed.
TEST_F(FleetTest, CheckModeWithDiffShowsTheChangeAndChangesNothing) {
    Fleet fleet(2);
    std::map<int, Snapshot> before;
    std::map<int, uint32_t> listeners;
    for (int i = 1; i <= 2; ++i) {
        before[i] = Files(fleet.Host(i));
        listeners[i] = fleet.Host(i).SshdMainPid();
    }
    const PlayRun run = fleet.Play("converge.yml", {"--check", "--diff"});
    ASSERT_TRUE(run.parsed) << Shown(run);
    ASSERT_EQ(run.command.status, 0) << Shown(run);
    std::map<int, std::string> shown;
    for (int i = 1; i <= 2; ++i) {
        const std::string name = FleetHostName(i);
        SCOPED_TRACE(name);
        const JsonValue settings = run.Result("Settings", name);
        EXPECT_TRUE(settings["changed"].boolean);
        const std::vector<JsonValue>& diff = settings["diff"].items;
        ASSERT_EQ(diff.size(), 2u) << "the daemon's file, then the port";
        EXPECT_EQ(diff[0]["before_header"].text, "/etc/ssh/sshd_config");
        EXPECT_EQ(diff[0]["before"].text, before[i]["/etc/ssh/sshd_config"]) << "the file's bytes as they are";
        shown[i] = diff[0]["after"].text;
        EXPECT_TRUE(HasLine(shown[i], std::string("Ciphers ") + kCiphers)) << shown[i];
        EXPECT_EQ(diff[1]["before"].text, "ssh_port=22\n");
        EXPECT_EQ(diff[1]["after"].text, "ssh_port=2222\n");
        EXPECT_EQ(settings["after"]["ciphers"].text, kCiphers);
        EXPECT_EQ(settings["before"].Names(), (std::vector<std::string> {"ciphers", "kex_algorithms", "macs", "port"}));
        EXPECT_FALSE(Holds(settings["before"], kCiphers));
        const JsonValue client = run.Result("Register", name);
        EXPECT_TRUE(client["changed"].boolean);
        EXPECT_TRUE(Holds(client["diff"], "root@notty"));
        EXPECT_EQ(Files(fleet.Host(i)), before[i]) << "byte for byte as before";
        EXPECT_EQ(fleet.Host(i).SshdMainPid(), listeners[i]);
    }

    const PlayRun real = fleet.Play("converge.yml", {"--diff"});
    ASSERT_TRUE(real.parsed) << Shown(real);
    ASSERT_EQ(real.command.status, 0) << Shown(real);
    for (int i = 1; i <= 2; ++i) {
        SCOPED_TRACE(FleetHostName(i));
        const std::string config = fleet.Host(i).ReadFile("/etc/ssh/sshd_config");
        EXPECT_EQ(config, shown[i]) << "check mode showed the file the change writes";
        const JsonValue result = real.Result("Settings", FleetHostName(i));
        const std::vector<JsonValue>& diff = result["diff"].items;
        ASSERT_EQ(diff.size(), 2u);
        EXPECT_EQ(diff[0]["before"].text, before[i]["/etc/ssh/sshd_config"]);
        EXPECT_EQ(diff[0]["after"].text, config);
        ExpectServing(fleet, i, config);
    }
}

// A policy rolled out one host at a time with a confirmation from a new login: the controller
// reaches host 3 only with a cipher that the policy drops. Hosts 1 and 2 keep the change; host
// 3's new login fails, host 3 puts its settings back by itself and the play fails there; the
// same client logs in to it afterwards.
TEST_F(FleetTest, ARollOutKeepsNoChangeThatLocksTheControllerOut) {
    Fleet fleet(3);
    fleet.WriteInventory({{3, {{"ansible_ssh_common_args", std::string("-o ") + kOldCipher}}}});
    const auto policy = fleet.Ssh(1, "vornsshctl --json policy modern");
    ASSERT_EQ(policy.status, 0) << policy.errors;
    const auto modern = vorntest::ParseJson(policy.output);
    ASSERT_TRUE(modern.has_value()) << policy.output;
    ASSERT_EQ(Joined((*modern)["ciphers"]).find("aes128-ctr"), std::string::npos) << "the policy must drop the cipher";
    ASSERT_EQ(fleet.Ssh(3, "true", {"-o", kOldCipher}).status, 0) << "OpenSSH's defaults admit the cipher";
    const Snapshot host3 = Files(fleet.Host(3));

    const PlayRun run = fleet.Play("rollout.yml", {"-e", "policy=modern", "-e", "timeout=20"});
    ASSERT_TRUE(run.parsed) << Shown(run);
    EXPECT_NE(run.command.status, 0) << Shown(run);
    for (int i = 1; i <= 2; ++i) {
        const std::string name = FleetHostName(i);
        SCOPED_TRACE(name);
        const JsonValue result = run.Result("Rollout", name);
        EXPECT_TRUE(result["changed"].boolean);
        EXPECT_FALSE(result["failed"].boolean) << result["msg"].text;
        EXPECT_EQ(result["try"]["outcome"].text, "confirmed");
        const std::string config = fleet.Host(i).ReadFile("/etc/ssh/sshd_config");
        EXPECT_TRUE(HasLine(config, "Ciphers " + Joined((*modern)["ciphers"]))) << config;
        EXPECT_TRUE(HasLine(config, "KexAlgorithms " + Joined((*modern)["kexAlgorithms"]))) << config;
        EXPECT_TRUE(HasLine(config, "MACs " + Joined((*modern)["macs"]))) << config;
        // The daemon runs with it: the dropped cipher no longer logs in, the policy's does.
        EXPECT_NE(fleet.Ssh(i, "true", {"-o", kOldCipher}).status, 0);
        ExpectServing(fleet, i, config);
        EXPECT_TRUE(result["daemon"]["serves"].boolean);
        EXPECT_EQ(run.Stats(name)["failures"].number, 0);
    }
    const JsonValue failed = run.Result("Rollout", "host3");
    std::printf("host3's result: msg: %s\n  try output:\n%s\n", failed["msg"].text.c_str(),
                failed["try"]["output"].text.c_str());
    EXPECT_TRUE(failed["failed"].boolean);
    EXPECT_EQ(failed["try"]["outcome"].text, "reverted");
    EXPECT_NE(failed["msg"].text.find("new login"), std::string::npos) << failed["msg"].text;
    EXPECT_TRUE(failed["daemon"]["serves"].boolean) << "the old settings serve again";
    EXPECT_EQ(run.Stats("host3")["failures"].number, 1);
    EXPECT_EQ(Files(fleet.Host(3)), host3) << "host 3's files are back byte for byte";
    // The same client logs in to host 3 again.
    ExpectServing(fleet, 3, host3.at(kSshdConfig), {"-o", kOldCipher});
}

// The same roll-out of a list that the daemon refuses: its OpenSSH offers no such name, so the
// try refuses it before anything is written; nothing is restarted on any host, nothing changes,
// and the task fails with those words. Check mode asks the daemon's verdict on the file as it
// would be (conf set --dry-run) and fails the same way.
TEST_F(FleetTest, ARollOutTheDaemonRefusesRestartsNothing) {
    Fleet fleet(3);
    std::map<int, Snapshot> before;
    std::map<int, uint32_t> listeners;
    for (int i = 1; i <= 3; ++i) {
        before[i] = Files(fleet.Host(i));
        listeners[i] = fleet.Host(i).SshdMainPid();
    }
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check ? "check mode" : "a run");
        std::vector<std::string> arguments = {"-e", R"({"kex": ["curve25519-sha256", "no-such-kex"], "timeout": 20})"};
        if (check) arguments.emplace_back("--check");
        const PlayRun run = fleet.Play("rollout.yml", arguments);
        ASSERT_TRUE(run.parsed) << Shown(run);
        EXPECT_NE(run.command.status, 0) << Shown(run);
        const JsonValue refused = run.Result("Rollout", "host1");
        std::printf("host1's result: msg: %s\n", refused["msg"].text.c_str());
        EXPECT_TRUE(refused["failed"].boolean);
        EXPECT_FALSE(refused["changed"].boolean);
        EXPECT_NE(refused["msg"].text.find("--kex names \"no-such-kex\", which this daemon's OpenSSH does not offer"),
                  std::string::npos)
            << refused["msg"].text;
        if (!check) {
            EXPECT_EQ(refused["try"]["outcome"].text, "refused");
            EXPECT_TRUE(refused["daemon"]["serves"].boolean);
        }
        // The roll-out stopped at its first host.
        EXPECT_EQ(run.Result("Rollout", "host2").kind, JsonValue::Kind::Null);
        EXPECT_EQ(run.Result("Rollout", "host3").kind, JsonValue::Kind::Null);
        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE(FleetHostName(i));
            EXPECT_EQ(fleet.Host(i).SshdMainPid(), listeners[i]) << "never restarted";
            EXPECT_EQ(Files(fleet.Host(i)), before[i]);
            ExpectServing(fleet, i, before[i].at(kSshdConfig));
        }
    }
}

}  // namespace
