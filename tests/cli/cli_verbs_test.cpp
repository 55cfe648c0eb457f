// SPDX-License-Identifier: MIT
// An administrator's day with vornsshctl on Debian's layout (the daemon's unit "ssh.service",
// "sshd.service" its alias), some of it typed over SSH through the daemon itself: every verb
// says in one line what it did, refuses what would end the administrator's own session or restart
// a daemon whose configuration it refuses, and the unit's state is what the line says.
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "cli_fixture.h"
#include "openssh.h"

namespace vorntest {
namespace {

using namespace std::chrono_literals;

constexpr char kUnit[] = "ssh.service";

// A session's title as the installed daemon gives it: "sshd-session: " since OpenSSH 9.8.
const std::string kSessionTitle = "sshd(-session)?: root@notty";

class CliVerbsTest : public CliDaemonTest {
protected:
    void SetUp() override {
        // The login's shell reads its start files from the home folder: an empty one of its own.
        ASSERT_EQ(mount("tmpfs", "/root", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0);
        CliDaemonTest::SetUp();
        if (IsSkipped()) return;
        if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "openssh-client missing";
        // Debian's layout: the package's unit under its own name, enabled, which links the alias.
        std::filesystem::remove(manager_->UnitFolder() + "/" + kDaemonUnit);
        manager_->WriteUnit(kUnit, SystemConfigSshdUnitFile(StockSshdConfig()) + "Alias=sshd.service\n");
        manager_->Enable(kUnit);
        const CommandResult made = AuthorizeClientKey();
        ASSERT_EQ(made.status, 0) << made.output;
    }
    void TearDown() override {
        CliDaemonTest::TearDown();
        umount2("/root", MNT_DETACH);
    }

    // vornsshctl run by root logged in over SSH through the daemon: its standard output and error
    // come back through the connection, its exit status is ssh's (255 when the connection died).
    CommandResult OverSsh(const std::vector<std::string>& args) {
        std::string command = "env DBUS_SYSTEM_BUS_ADDRESS=" + manager_->BusAddress() + " " + VORNSSHCTL_PATH;
        for (const std::string& arg : args) command += " " + arg;
        std::vector<std::string> argv = SshToTestDaemon();
        argv.push_back(command);
        return RunCommand(argv, "", 60s, ErrorStream::Apart);
    }
};

// Makes /etc read-only for the time of one command, as a root that is mounted so is.
class ReadOnlyEtc {
public:
    ReadOnlyEtc() { done_ = mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0; }
    ReadOnlyEtc(const ReadOnlyEtc&) = delete;
    ReadOnlyEtc& operator=(const ReadOnlyEtc&) = delete;
    ~ReadOnlyEtc() {
        if (done_) mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND, nullptr);
    }
    bool done() const { return done_; }

private:
    bool done_ = false;
};

enum class Way { Here, OverSsh, ReadOnly };

TEST_F(CliVerbsTest, EveryVerbSaysWhatItDidAndSparesTheAdministrator) {
    WriteFile(kReference, "");
    const std::string listens =
        "the daemon still listens on 2200 \\(neither vornsshctl nor the library writes the port into "
        "/etc/ssh/sshd_config\\)";
    const std::string stock = ReadFile(kConfig);
    const std::string refused = stock + "Ciphers no-such-cipher\n";
    const std::string daemonRefuses = "(.*\n)*.*no-such-cipher.*\n";  // the daemon's own words, first
    const struct Step {
        const char* what;
        const std::string* config;  // written as /etc/ssh/sshd_config first; nullptr: kept
        std::vector<std::string> args;
        Way way;
        int status;
        std::string output;  // patterns of the whole text, "" for none
        std::string errors;
        std::string state;  // ssh.service's ActiveState afterwards
        bool enabled;       // its link, and the alias's
        bool samePid;       // the daemon runs on under the main process it had
    } steps[] = {
        {"start with no client",
         nullptr,
         {"start"},
         Way::Here,
         0,
         "nothing started: no client is registered \\(sftpd, shell or rsync\\)\n",
         "",
         "inactive",
         true,
         true},
        {"register",
         nullptr,
         {"register", "shell", "root@notty"},
         Way::Here,
         0,
         "registered shell with the value \"root@notty\"\n",
         "",
         "inactive",
         true,
         true},
        {"start for a client",
         nullptr,
         {"start"},
         Way::Here,
         0,
         "started and enabled ssh\\.service \\(main process [0-9]+\\): shell is registered\n",
         "",
         "active",
         true,
         false},
        {"stop with a client",
         nullptr,
         {"stop"},
         Way::Here,
         0,
         "ssh\\.service kept running \\(restarted, main process [0-9]+\\): shell is registered\n",
         "",
         "active",
         true,
         false},
        {"kill of the caller's own session",
         nullptr,
         {"kill", "shell"},
         Way::OverSsh,
         1,
         "",
         "vornsshctl kill shell: failed: sending signal 9 would end your own session \\(process [0-9]+, \"" +
             kSessionTitle + "\"\\); --force does it anyway\n",
         "active",
         true,
         true},
        {"sessions marks the caller's own",
         nullptr,
         {"sessions", "shell"},
         Way::OverSsh,
         0,
         "[0-9]+\tshell\t" + kSessionTitle + "\t\\(your session\\)\n",
         "",
         "active",
         true,
         true},
        // The session ends with the connection it served: ssh's own status.
        {"kill of the caller's own session, forced",
         nullptr,
         {"kill", "shell", "--force"},
         Way::OverSsh,
         255,
         "",
         "[\\s\\S]*",
         "active",
         true,
         true},
        {"port set",
         nullptr,
         {"port", "set", "2222"},
         Way::Here,
         0,
         "stored 2222 as ssh_port in /etc/vorninfo\\.conf; " + listens + "\n",
         "",
         "active",
         true,
         true},
        {"a typo in a name",
         nullptr,
         {"conf", "set", "--ciphers", "aes128-ctr,aes256-ctrx"},
         Way::Here,
         2,
         "",
         "vornsshctl conf set --ciphers aes128-ctr,aes256-ctrx: --ciphers names \"aes256-ctrx\", which this "
         "daemon's OpenSSH does not offer \\(ssh -Q cipher\\) \\(see vornsshctl --help\\)\n",
         "active",
         true,
         true},
        {"a trailing comma",
         nullptr,
         {"conf", "set", "--kex", "curve25519-sha256,"},
         Way::Here,
         2,
         "",
         "vornsshctl conf set --kex curve25519-sha256,: --kex \"curve25519-sha256,\" ends with a comma \\(see "
         "vornsshctl --help\\)\n",
         "active",
         true,
         true},
        {"a read-only /etc, the settings",
         nullptr,
         {"conf", "set", "--ciphers", "aes128-ctr"},
         Way::ReadOnly,
         1,
         "",
         "vornsshctl conf set --ciphers aes128-ctr: failed: cannot replace /etc/ssh/sshd_config: Read-only file "
         "system\n",
         "active",
         true,
         true},
        {"a read-only /etc, the port",
         nullptr,
         {"port", "set", "2022"},
         Way::ReadOnly,
         1,
         "",
         "vornsshctl port set 2022: failed: cannot replace /etc/vorninfo\\.conf: Read-only file system\n",
         "active",
         true,
         true},
        // A configuration the daemon refuses: nothing restarts it, the daemon runs on as it was.
        {"restart, the configuration refused",
         &refused,
         {"restart"},
         Way::Here,
         1,
         "",
         daemonRefuses +
             "vornsshctl restart: failed: sshd -t refuses /etc/ssh/sshd_config, so ssh\\.service was left as it is "
             "\\(--force restarts it anyway\\)\n",
         "active",
         true,
         true},
        {"start, the configuration refused",
         nullptr,
         {"start"},
         Way::Here,
         1,
         "",
         daemonRefuses +
             "vornsshctl start: failed: sshd -t refuses /etc/ssh/sshd_config, so ssh\\.service was left as it is "
             "\\(--force restarts it anyway\\)\n",
         "active",
         true,
         true},
        {"stop with a client, the configuration refused",
         nullptr,
         {"stop"},
         Way::Here,
         1,
         "",
         daemonRefuses + "vornsshctl stop: failed: sshd -t refuses .*\n",
         "active",
         true,
         true},
        {"status, the configuration refused",
         nullptr,
         {"status"},
         Way::Here,
         0,
         "(.*\n)*Daemon \\(ssh\\.service, the unit behind sshd\\.service\\): active since [^\n]+, enabled, main "
         "process [0-9]+\n  restart pending: /etc/ssh/sshd_config changed at [^\n]+, after the daemon started\n  the "
         "daemon refuses its configuration \\(sshd -t\\): .*no-such-cipher.*\n(.*\n)*",
         "",
         "active",
         true,
         true},
        {"unregister",
         &stock,
         {"unregister", "shell"},
         Way::Here,
         0,
         "unregistered shell; it had no session\n",
         "",
         "active",
         true,
         true},
        {"stop of the daemon the caller came in through",
         nullptr,
         {"stop"},
         Way::OverSsh,
         1,
         "",
         "vornsshctl stop: failed: stopping ssh\\.service would leave no way to log in over SSH again, and this "
         "session came in through it; --force stops it anyway\n",
         "active",
         true,
         true},
        {"stop with no client",
         nullptr,
         {"stop"},
         Way::Here,
         0,
         "stopped and disabled ssh\\.service: no client is registered\n",
         "",
         "inactive",
         false,
         true},
        {"status after the stop on the alias",
         nullptr,
         {"status"},
         Way::Here,
         0,
         "(.*\n)*Daemon \\(ssh\\.service, the unit behind sshd\\.service\\): inactive, disabled\n"
         "Try: none\nSettings(.*\n)*",
         "",
         "inactive",
         false,
         true},
        {"restart after the stop on the alias",
         nullptr,
         {"restart"},
         Way::Here,
         0,
         "ssh\\.service does not run \\(inactive\\); nothing was restarted\n",
         "",
         "inactive",
         false,
         true},
    };
    const std::string alias = manager_->UnitFolder() + "/" + kDaemonUnit;
    std::string config = stock;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.config != nullptr) {
            config = *step.config;
            WriteFile(kConfig, config);
        }
        const uint32_t before = manager_->MainPid(kUnit);
        CommandResult run;
        if (step.way == Way::OverSsh) {
            run = OverSsh(step.args);
        } else if (step.way == Way::ReadOnly) {
            const ReadOnlyEtc readOnly;
            ASSERT_TRUE(readOnly.done());
            run = Ctl(step.args);
        } else {
            run = Ctl(step.args);
        }
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.status, step.status) << run.output << run.errors;
        EXPECT_TRUE(std::regex_match(run.output, std::regex(step.output))) << run.output;
        EXPECT_TRUE(std::regex_match(run.errors, std::regex(step.errors))) << run.errors;
        EXPECT_EQ(State(kUnit), step.state);
        EXPECT_EQ(Linked(kUnit), step.enabled);
        EXPECT_EQ(PathExists(alias), step.enabled);
        if (step.state != "active") {
            EXPECT_EQ(manager_->MainPid(kUnit), 0u);
        } else if (step.samePid) {
            EXPECT_EQ(manager_->MainPid(kUnit), before);
        } else {
            EXPECT_NE(manager_->MainPid(kUnit), before);
            EXPECT_NE(manager_->MainPid(kUnit), 0u);
        }
        // Nothing changed the daemon's configuration.
        EXPECT_EQ(ReadFile(kConfig), config);
    }
    // The status's JSON after the stop names the real unit and the alias.
    const JsonValue status = ParsedOutput(Ctl({"status", "--json"}));
    EXPECT_EQ(status["daemon"]["unit"].text, kUnit);
    EXPECT_EQ(status["daemon"]["name"].text, kDaemonUnit);
    EXPECT_EQ(status["daemon"]["state"].text, "inactive");
    EXPECT_EQ(status["daemon"]["enabled"].text, "disabled");
    EXPECT_EQ(status["daemon"]["mainPid"].number, 0);
    EXPECT_EQ(status["daemon"]["since"].kind, JsonValue::Kind::Null);
    EXPECT_EQ(status["port"].number, 2222);
    EXPECT_TRUE(status["portDiffers"].boolean);
    EXPECT_TRUE(status["daemon"]["configuration"]["accepted"].boolean);
}

// The completion offers what the verbs take: --force where a verb refuses without it, and the
// global options before the command.
TEST_F(CliTest, CompletionOffersForceAndTheGlobalOptions) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash missing";
    const struct {
        const char* words;
        const char* offered;
    } cases[] = {
        {"vornsshctl start ''", "--force --help"},
        {"vornsshctl stop ''", "--force --help"},
        {"vornsshctl restart ''", "--force --help"},
        {"vornsshctl kill shell ''", "--force --help"},
        {"vornsshctl reload shell ''", "--force --help"},
        {"vornsshctl unregister shell ''", "--force --help"},
        {"vornsshctl port set 2222 ''", "--force --help"},
        {"vornsshctl port ''", "set --help"},
        {"vornsshctl --verbose --json st", "status start stop"},
        {"vornsshctl --", "--help --version --json --verbose"},
        {"vornsshctl conf set --no", "--no-check"},
        {"vornsshctl conf set --fo", "--force"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        EXPECT_EQ(Complete(c.words), c.offered);
    }
}

}  // namespace
}  // namespace vorntest
