// SPDX-License-Identifier: MIT
// vornsshctl against a real service manager whose sshd.service runs OpenSSH's daemon on the
// sandbox's /etc/ssh/sshd_config: the daemon control, and each outcome of a try.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include "cli_fixture.h"
#include "processes.h"

namespace vorntest {
namespace {

using namespace std::chrono_literals;

const std::vector<JobEnd> kRestarted = {{kDaemonUnit, "done"}};
const std::vector<JobEnd> kRestartedTwice = {{kDaemonUnit, "done"}, {kDaemonUnit, "done"}};
constexpr char kNewCiphers[] = "aes256-gcm@openssh.com,aes128-ctr";

std::string FirstLine(const std::string& path) {
    const std::string content = ReadFile(path);
    return content.substr(0, content.find('\n'));
}

mode_t FileMode(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool AwaitPath(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!PathExists(path) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return PathExists(path);
}

TEST_F(CliDaemonTest, DaemonControl) {
    // No reference file: the one line says so; with --verbose the library's own line comes first.
    ExpectOneErrorLine(Ctl({"start"}), 1,
                       "failed: nothing started: /usr/vorn/etc/sshd\\.reference does not exist, so no client is "
                       "registered");
    ExpectErrorLines(Ctl({"start", "--verbose"}), 1,
                     {LoggedLine("ssh_sshd_service\\.cpp", "File does not exist \\[/usr/vorn/etc/sshd\\.reference\\]"),
                      "vornsshctl start --verbose: failed: nothing started: .*"});
    EXPECT_EQ(State(), "inactive");

    ExpectSuccess(Ctl({"register", "rsync", "backup"}));
    const CommandResult started = Ctl({"start"});
    ExpectSuccess(started);
    EXPECT_EQ(State(), "active");
    EXPECT_TRUE(Linked());
    const std::string pid = std::to_string(manager_->MainPid(kDaemonUnit));
    EXPECT_EQ(started.output, "started and enabled sshd.service (main process " + pid + "): rsync is registered\n");
    const JsonValue status = ParsedOutput(Ctl({"status", "--json"}));
    EXPECT_EQ(status["daemon"]["state"].text, "active");
    EXPECT_EQ(status["daemon"]["enabled"].text, "enabled");
    EXPECT_EQ(status["daemon"]["mainPid"].number, manager_->MainPid(kDaemonUnit));
    EXPECT_TRUE(std::regex_match(status["daemon"]["since"].text,
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z")))
        << status["daemon"]["since"].text;
    EXPECT_FALSE(status["daemon"]["restartPending"].boolean);
    EXPECT_TRUE(std::regex_search(Ctl({"status"}).output,
                                  std::regex("\nDaemon \\(sshd\\.service\\): active since [-0-9]+ [:0-9]+ [A-Z]+, "
                                             "enabled, main process " +
                                             pid + "\n")));

    const uint32_t before = manager_->MainPid(kDaemonUnit);
    const CommandResult restarted = Ctl({"restart"});
    ExpectSuccess(restarted);
    EXPECT_NE(manager_->MainPid(kDaemonUnit), before);
    EXPECT_EQ(restarted.output,
              "restarted sshd.service (main process " + std::to_string(manager_->MainPid(kDaemonUnit)) + ")\n");
    const CommandResult kept = Ctl({"stop"});  // rsync still needs it: restarted
    ExpectSuccess(kept);
    EXPECT_EQ(State(), "active");
    EXPECT_EQ(kept.output, "sshd.service kept running (restarted, main process " +
                               std::to_string(manager_->MainPid(kDaemonUnit)) + "): rsync is registered\n");

    ExpectSuccess(Ctl({"unregister", "rsync"}));
    const CommandResult stopped = Ctl({"stop"});
    ExpectSuccess(stopped);
    EXPECT_EQ(stopped.output, "stopped and disabled sshd.service: no client is registered\n");
    EXPECT_EQ(State(), "inactive");
    EXPECT_FALSE(Linked());
    EXPECT_EQ(ParsedOutput(Ctl({"status", "--json"}))["daemon"]["state"].text, "inactive");
    const CommandResult again = Ctl({"stop"});
    ExpectSuccess(again);
    EXPECT_EQ(again.output, "sshd.service does not run; nothing was stopped\n");
    const CommandResult idle = Ctl({"restart"});
    ExpectSuccess(idle);
    EXPECT_EQ(idle.output, "sshd.service does not run (inactive); nothing was restarted\n");
    ExpectOneErrorLine(Ctl({"confirm"}), 1, "failed: no try is waiting for a confirmation");
}

// A start whose daemon exits at once: the wrapper's line, then what the manager said of the job
// and of the unit, and where to read the daemon's own words.
TEST_F(CliDaemonTest, AFailedStartSaysWhatTheManagerSaid) {
    manager_->WriteUnit(kDaemonUnit, SshdUnitFile(kBrokenSshd));
    ExpectSuccess(Ctl({"register", "rsync", "backup"}));
    ExpectErrorLines(
        Ctl({"--verbose", "start"}), 1,
        {LoggedLine("systemd_job\\.cpp",
                    "StartUnit sshd\\.service: job /org/freedesktop/systemd1/job/[0-9]+ "
                    "ended with result \"failed\""),
         "vornsshctl --verbose start: failed: the job for sshd\\.service ended with result \"failed\", the unit's "
         "result is \"exit-code\"; see \"journalctl -u sshd\\.service\""});
    EXPECT_EQ(State(), "failed");
    EXPECT_FALSE(Linked());
}

// A bus without a service manager on it: said in those words.
TEST_F(CliDaemonTest, ABusWithoutAManagerIsSaidSo) {
    const std::string folder = "/run/vorntest/lonely-bus";
    ASSERT_EQ(RunCommand({"mkdir", "-p", folder}).status, 0);
    const std::string address = "unix:path=" + folder + "/bus";
    // A bus daemon that starts no service on demand: nothing on it answers for systemd.
    WriteFile(folder + "/bus.conf", "<busconfig><type>session</type><listen>" + address +
                                        "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                                        "send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                        "<allow own=\"*\"/></policy></busconfig>\n");
    const std::string config = "--config-file=" + folder + "/bus.conf";
    const pid_t bus = fork();
    if (bus == 0) {
        execlp("dbus-daemon", "dbus-daemon", config.c_str(), "--nofork", "--nopidfile", "--nosyslog", nullptr);
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!PathExists(folder + "/bus") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(PathExists(folder + "/bus"));
    const std::string managersBus = getenv("DBUS_SYSTEM_BUS_ADDRESS");
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    const CommandResult run = Ctl({"restart", "--verbose"});
    setenv("DBUS_SYSTEM_BUS_ADDRESS", managersBus.c_str(), 1);
    kill(bus, SIGTERM);
    int status = 0;
    EXPECT_TRUE(ReapWithin(bus, std::chrono::steady_clock::now() + 10s, &status));
    ExpectErrorLines(
        run, 1,
        {LoggedLine("systemd_bus\\.cpp",
                    "ListUnitFilesByPatterns sshd\\.service failed: "
                    "org\\.freedesktop\\.DBus\\.Error\\.ServiceUnknown: "
                    "The name org\\.freedesktop\\.systemd1 was not provided by any "
                    "\\.service files"),
         "vornsshctl restart --verbose: failed: the system bus has no service manager \\(systemd\\) on it"});
}

// A socket that starts the daemon shows beside it, and a stop with no client ends it too.
TEST_F(CliDaemonTest, StatusShowsTheSocketThatStartsTheDaemon) {
    manager_->WriteUnit("sshd.socket",
                        std::string(kUnitHead) + "[Socket]\nListenStream=127.0.0.1:2201\nAccept=no\n" + kInstall);
    StartDirectly("sshd.socket", true);

    const CommandResult listening = Ctl({"status"});
    ExpectSuccess(listening);
    EXPECT_NE(listening.output.find("\nDaemon (sshd.service): inactive, disabled\n"
                                    "  started by sshd.socket: active (a connection starts the daemon)\n"),
              std::string::npos)
        << listening.output;
    const JsonValue status = ParsedOutput(Ctl({"status", "--json"}));
    // The daemon listens on its own port, not on the stored one: said, and flagged.
    EXPECT_NE(listening.output.find("Port (ssh_port in /etc/vorninfo.conf): 22; the daemon listens on 2200 (they "
                                    "differ: the daemon does not read the stored port)\n"),
              std::string::npos)
        << listening.output;
    EXPECT_TRUE(status["portDiffers"].boolean);
    EXPECT_EQ(status["daemonPorts"].items.at(0).number, 2200);
    ASSERT_EQ(status["daemon"]["sockets"].items.size(), 1u);
    EXPECT_EQ(status["daemon"]["sockets"].items[0]["unit"].text, "sshd.socket");
    EXPECT_EQ(status["daemon"]["sockets"].items[0]["state"].text, "active");

    const CommandResult stop = Ctl({"stop"});  // no reference file: no client
    ExpectSuccess(stop);
    EXPECT_EQ(stop.output, "stopped and disabled sshd.service and sshd.socket: no client is registered\n");
    EXPECT_EQ(State("sshd.socket"), "inactive");
    EXPECT_FALSE(Linked("sshd.socket"));
    // Stopped and disabled, the manager unloads the socket: nothing starts the daemon now.
    const std::string stopped = Ctl({"status"}).output;
    EXPECT_NE(stopped.find("\nDaemon (sshd.service): inactive, disabled\n"), std::string::npos) << stopped;
    EXPECT_EQ(stopped.find("a connection starts the daemon"), std::string::npos) << stopped;
    const JsonValue after = ParsedOutput(Ctl({"status", "--json"}));
    for (const JsonValue& socket : after["daemon"]["sockets"].items) {
        EXPECT_NE(socket["state"].text, "active");
    }
}

class CliTryTest : public CliDaemonTest {
protected:
    void SetUp() override {
        CliDaemonTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(Ctl({"register", "sftpd", "bob"}).status, 0);
        ASSERT_EQ(Ctl({"start"}).status, 0);
        ASSERT_EQ(State(), "active");
        manager_->TakeJobEnds();
        before_ = ReadFile("/etc/ssh/sshd_config");
        listener_ = manager_->MainPid(kDaemonUnit);
    }
    // The configuration is back byte for byte and the daemon runs with it again.
    void ExpectPutBack() {
        EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), before_);
        EXPECT_EQ(DaemonJobEnds(), kRestartedTwice);
        EXPECT_EQ(State(), "active");
        ExpectNoTryLeftovers();
    }

    std::string before_;
    uint32_t listener_ = 0;
};

TEST_F(CliTryTest, NeverConfirmedPutsTheSameBytesBack) {
    const CommandResult run = Ctl({"conf", "set", "--ciphers", kNewCiphers, "--try", "1"});
    EXPECT_EQ(run.status, 1) << run.output << run.errors;
    EXPECT_NE(run.output.find("within 1 seconds"), std::string::npos) << run.output;
    EXPECT_TRUE(std::regex_match(run.errors,
                                 std::regex("vornsshctl conf set .* --try 1: failed: not confirmed within 1 seconds; "
                                            "the previous configuration is back and the daemon restarted\n")))
        << run.errors;
    ExpectPutBack();
}

TEST_F(CliTryTest, RefusedByTheDaemonsCheckNeverRestarts) {
    const WithoutTheClient unnamed;  // no one names the daemon's algorithms: its own check decides
    ASSERT_TRUE(unnamed.hidden());
    const CommandResult run = Ctl({"conf", "set", "--ciphers", "aes128-ctr,no-such-cipher", "--try", "60"});
    EXPECT_EQ(run.status, 1);
    // The daemon's words on standard error, before the one line of the failure.
    EXPECT_EQ(run.output.find("no-such-cipher"), std::string::npos) << run.output;
    EXPECT_TRUE(std::regex_match(run.errors,
                                 std::regex("(.*\n)*.*no-such-cipher.*\n"
                                            "vornsshctl conf set .*: failed: sshd -t refuses the new settings; "
                                            "the previous configuration is back and the daemon was not restarted\n")))
        << run.errors;
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), before_);
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    EXPECT_EQ(manager_->MainPid(kDaemonUnit), listener_);
    ExpectNoTryLeftovers();
}

// The daemon accepts the settings but its unit cannot start at all (a step before the daemon
// fails): the restart's failure is said with the manager's words, the copy goes back, the unit is
// started again with it, and when that fails too it is said loudly, logged once, and status
// shows it.
TEST_F(CliTryTest, ARestartThatFailsIsSaidAndTheCopyGoesBack) {
    std::string unit = SystemConfigSshdUnitFile(StockSshdConfig());
    unit.insert(unit.find("[Service]\n") + 10, "ExecStartPre=/bin/false\n");
    manager_->WriteUnit(kDaemonUnit, unit);
    before_ = ReadFile("/etc/ssh/sshd_config");
    const CommandResult run = Ctl({"conf", "set", "--ciphers", kNewCiphers, "--try", "60"});
    EXPECT_EQ(run.status, 1);
    const std::string job =
        "the job for sshd\\.service ended with result \"failed\", the unit's result is "
        "\"exit-code\"; see \"journalctl -u sshd\\.service\"";
    ExpectErrorLines(
        CommandResult {run.status, run.timedOut, "", run.errors}, 1,
        {"vornsshctl conf set --ciphers .* --try 60: failed: the daemon did not restart with the new settings \\(" +
         job + "\\); the previous configuration is back, but sshd\\.service did not start with it: " + job +
         "; THE DAEMON DOES NOT SERVE NEW LOGINS"});
    // The library's lines and the try's own one reach the system log, not standard error.
    ExpectLog({{kError, "systemd_job.cpp",
                "TryRestartUnit sshd\\.service: job /org/freedesktop/systemd1/job/[0-9]+ ended with result \"failed\""},
               {kError, "systemd_job.cpp",
                "StartUnit sshd\\.service: job /org/freedesktop/systemd1/job/[0-9]+ ended with result \"failed\""},
               {kError, "ctl_try.cpp",
                "sshd\\.service did not start with it: " + job +
                    " after the try was put back; it does not serve new logins\\."}});
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), before_);
    EXPECT_EQ(State(), "failed");
    ExpectNoTryLeftovers();
    const JsonValue last = ParsedOutput(Ctl({"status", "--json"}))["try"]["last"];
    EXPECT_EQ(last["outcome"].text, "put back");
    EXPECT_EQ(last["serves"].kind, JsonValue::Kind::Bool);
    EXPECT_FALSE(last["serves"].boolean);
    EXPECT_NE(Ctl({"status"}).output.find("; THE DAEMON DOES NOT SERVE NEW LOGINS\n"), std::string::npos);
}

// A plain change the daemon refuses never stays: the file is back byte for byte at once, the
// daemon's words are shown, nothing restarts. On a remote machine the next restart would have
// locked everyone out.
TEST_F(CliTryTest, APlainChangeTheDaemonRefusesGoesBackAtOnce) {
    std::optional<WithoutTheClient> unnamed;  // no one names the daemon's algorithms: its own check decides
    unnamed.emplace();
    ASSERT_TRUE(unnamed->hidden());
    const CommandResult run = Ctl({"conf", "set", "--kex", "curve25519-sha256,no-such-kex"});
    EXPECT_EQ(run.status, 1);
    // The daemon's words on standard error, before the one line of the failure.
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(std::regex_match(run.errors,
                                 std::regex("(.*\n)*.*no-such-kex.*\n"
                                            "vornsshctl conf set --kex curve25519-sha256,no-such-kex: failed: sshd -t "
                                            "refuses the new settings; the previous configuration is back and nothing "
                                            "was restarted\n")))
        << run.errors;
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), before_);
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    EXPECT_EQ(manager_->MainPid(kDaemonUnit), listener_);
    ExpectNoTryLeftovers();

    // What the daemon accepts stays, and still restarts nothing.
    unnamed.reset();
    ExpectSuccess(Ctl({"conf", "set", "--kex", "curve25519-sha256"}));
    EXPECT_EQ(FirstLine("/etc/ssh/sshd_config"), "KexAlgorithms curve25519-sha256");
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    EXPECT_EQ(manager_->MainPid(kDaemonUnit), listener_);
}

// Without OpenSSH's daemon there is nothing to check a change with: refused unless --no-check.
TEST_F(CliTest, WithoutTheDaemonAChangeNeedsNoCheck) {
    ASSERT_EQ(mount("/dev/null", "/usr/sbin/sshd", nullptr, MS_BIND, nullptr), 0);  // no longer executable
    const CommandResult refused = Ctl({"conf", "set", "--ciphers", "aes128-ctr"});
    EXPECT_EQ(refused.errors,
              "vornsshctl conf set --ciphers aes128-ctr: failed: OpenSSH's daemon (/usr/sbin/sshd) is not "
              "installed to check the change; --no-check writes it unchecked\n");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), StockSshdConfig());
    ExpectSuccess(Ctl({"conf", "set", "--ciphers", "aes128-ctr", "--no-check"}));
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), "Ciphers aes128-ctr\n" + StockSshdConfig());
    ExpectErrorLines(Ctl({"conf", "set", "--ciphers", "aes128-ctr", "--no-check", "--try", "10"}), 2,
                     {".*: --try cannot be combined with --no-check \\(see vornsshctl --help\\)"});
    umount("/usr/sbin/sshd");
}

constexpr char kSavedCopy[] = "/var/lib/vornsshctl/sshd_config.before";

// A try of its own process, its input at its end (no answer: it waits on) and its output
// dropped; it has begun waiting once its listener is there.
pid_t StartWaitingTry(const char* ciphers) {
    const pid_t child = fork();
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, STDIN_FILENO);
        dup2(nothing, STDOUT_FILENO);
        dup2(nothing, STDERR_FILENO);
        execl(VORNSSHCTL_PATH, VORNSSHCTL_PATH, "conf", "set", "--ciphers", ciphers, "--try", "60", nullptr);
        _exit(127);
    }
    return child;
}

// The out-of-memory killer, or the end of the administrator's session, takes a waiting try: its
// copy is the only record of the configuration before it, and no later try may replace it. The
// service manager would put it back at the deadline; try-restore does so at once, and try-discard,
// which would keep the change without a new login's proof, is refused while it is pending.
TEST_F(CliTryTest, KilledTrysCopyIsKeptUntilPutBack) {
    const struct {
        const char* verb;
        bool restores;
    } cases[] = {{"try-restore", true}, {"try-discard", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verb);
        WriteFile("/etc/ssh/sshd_config", before_, 0640);  // the put-back keeps the mode
        const pid_t killed = StartWaitingTry(kNewCiphers);
        ASSERT_GT(killed, 0);
        EXPECT_TRUE(AwaitPath("/run/vornsshctl/confirm.sock"));
        kill(killed, SIGKILL);
        int status = 0;
        ASSERT_TRUE(ReapWithin(killed, std::chrono::steady_clock::now() + 30s, &status));
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(FirstLine("/etc/ssh/sshd_config"), std::string("Ciphers ") + kNewCiphers);
        EXPECT_EQ(ReadFile(kSavedCopy), before_);
        EXPECT_EQ(DaemonJobEnds(), kRestarted);
        const std::string tried = ReadFile("/etc/ssh/sshd_config");

        // The next try is refused before it touches anything, and says what to do.
        ExpectOneErrorLine(Ctl({"conf", "set", "--macs", "hmac-sha2-512", "--try", "60"}), 1,
                           "failed: another try waits for its confirmation until [0-9:]{8} \\(Ciphers " +
                               std::string(kNewCiphers) + "\\); confirm it from a new login or let it run out");
        EXPECT_EQ(ReadFile(kSavedCopy), before_);
        EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), tried);
        EXPECT_EQ(DaemonJobEnds(), std::vector<JobEnd> {});
        // Its listener is gone with it; confirm judges its own process then, which runs in no
        // SSH session.
        ExpectOneErrorLine(Ctl({"confirm"}), 1,
                           "failed: this process runs in no SSH session; confirm from a new login: ssh .+ "
                           "vornsshctl confirm");

        if (c.restores) {
            const CommandResult run = Ctl({c.verb});
            ExpectSuccess(run);
            EXPECT_EQ(run.output,
                      "Put /var/lib/vornsshctl/sshd_config.before back as /etc/ssh/sshd_config.\n"
                      "Restarted sshd.service; sessions that were open stay.\n");
            EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), before_);
            EXPECT_EQ(FileMode("/etc/ssh/sshd_config"), 0640u);
            EXPECT_EQ(DaemonJobEnds(), kRestarted);
        } else {
            ExpectOneErrorLine(Ctl({c.verb}), 1,
                               "failed: the try is pending until [0-9:]{8}: confirm it from a new login, or put it "
                               "back now with \"vornsshctl try-restore\"");
            EXPECT_EQ(ReadFile(kSavedCopy), before_);
            EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), tried);
            EXPECT_EQ(DaemonJobEnds(), std::vector<JobEnd> {});
            ExpectSuccess(Ctl({"try-restore"}));
            EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), before_);
            EXPECT_EQ(DaemonJobEnds(), kRestarted);
        }
        EXPECT_EQ(State(), "active");
        ExpectNoTryLeftovers();
        ExpectOneErrorLine(
            Ctl({c.verb}), 1,
            "failed: no unfinished try left a copy \\(/var/lib/vornsshctl/sshd_config\\.before does not exist\\)");
    }
    // Tries start again.
    WriteFile("/etc/ssh/sshd_config", before_);
    EXPECT_EQ(Ctl({"conf", "set", "--ciphers", kNewCiphers, "--try", "1"}).status, 1);
    ExpectPutBack();
}

// A try of its own process whose output is kept, its input at its end (no answer: it waits on).
class KeptTry {
public:
    explicit KeptTry(const char* ciphers) {
        int output[2], errors[2];
        if (pipe2(output, O_CLOEXEC) != 0) return;
        if (pipe2(errors, O_CLOEXEC) != 0) {
            close(output[0]);
            close(output[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            const int nothing = open("/dev/null", O_RDONLY);
            dup2(nothing, STDIN_FILENO);
            dup2(output[1], STDOUT_FILENO);
            dup2(errors[1], STDERR_FILENO);
            execl(VORNSSHCTL_PATH, VORNSSHCTL_PATH, "conf", "set", "--ciphers", ciphers, "--try", "60", nullptr);
            _exit(127);
        }
        close(output[1]);
        close(errors[1]);
        output_ = output[0];
        errors_ = errors[0];
    }
    KeptTry(const KeptTry&) = delete;
    KeptTry& operator=(const KeptTry&) = delete;
    ~KeptTry() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            ReapWithin(pid_, std::chrono::steady_clock::now() + 30s, nullptr);
        }
        if (output_ >= 0) close(output_);
        if (errors_ >= 0) close(errors_);
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Ends the wait as an interrupt does and returns what the try said; status -1 when it did
    // not end in time or a signal ended it.
    CommandResult Interrupt() {
        CommandResult result;
        kill(pid_, SIGINT);
        int status = 0;
        reaped_ = true;
        if (!ReapWithin(pid_, std::chrono::steady_clock::now() + 60s, &status)) return result;
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.output = Drain(output_);
        result.errors = Drain(errors_);
        return result;
    }

private:
    // The try has ended and its words are all in the pipe (far less than it holds).
    static std::string Drain(int fd) {
        fcntl(fd, F_SETFL, O_NONBLOCK);
        std::string text;
        char chunk[4096];
        for (ssize_t got; (got = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
        return text;
    }

    pid_t pid_ = -1;
    int output_ = -1, errors_ = -1;
    bool reaped_ = false;
};

// While a try waits, the system's own programs rewrite the file through the library. The revert
// takes back only the try's list (its line out, the line it replaced back where it stood) and
// leaves what the other writer did byte for byte; a list that the other writer set anew keeps
// its newer value. The tool says which.
TEST_F(CliTryTest, ARevertKeepsWhatAnotherWriterChangedDuringTheWait) {
    const std::string head = "# kept by hand\nCiphers aes128-ctr\n";
    const std::string tried = std::string("Ciphers ") + kNewCiphers + "\n" + "# kept by hand\n" + StockSshdConfig();
    const std::string putBack = "so only the try's lists were put back (Ciphers)";
    const struct {
        const char* what;
        std::vector<std::string> other;  // the other writer's command; none: an edit of the file
        std::string after;               // the file once the try reverted
        std::string said;                // what the revert says of itself
    } cases[] = {
        {"another list",
         {"conf", "set", "--no-check", "--kex", "curve25519-sha256"},
         "KexAlgorithms curve25519-sha256\n" + head + StockSshdConfig(),
         "the file changed during the wait, " + putBack},
        {"the try's own list",
         {"conf", "set", "--no-check", "--ciphers", "aes256-ctr"},
         "Ciphers aes256-ctr\n# kept by hand\n" + StockSshdConfig(),
         "the file changed during the wait: Ciphers was set anew meanwhile and keeps the newer value"},
        {"an edit by hand",
         {},
         head + StockSshdConfig() + "PermitRootLogin no\n",
         "the file changed during the wait, " + putBack},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("/etc/ssh/sshd_config", head + StockSshdConfig(), 0640);
        KeptTry trying(kNewCiphers);
        ASSERT_TRUE(trying.started());
        ASSERT_TRUE(AwaitPath("/run/vornsshctl/confirm.sock"));
        ASSERT_EQ(ReadFile("/etc/ssh/sshd_config"), tried);
        if (c.other.empty()) {
            WriteFile("/etc/ssh/sshd_config", tried + "PermitRootLogin no\n", 0640);
        } else {
            ExpectSuccess(Ctl(c.other));
        }
        const CommandResult run = trying.Interrupt();
        EXPECT_EQ(run.status, 130) << run.output << run.errors;  // 128 + SIGINT, as for any Ctrl-C
        EXPECT_NE(run.output.find("\nThe change was interrupted: " + c.said + " and the daemon restarted.\n"),
                  std::string::npos)
            << run.output;
        EXPECT_TRUE(std::regex_match(
            run.errors,
            std::regex("vornsshctl conf set --ciphers [^ ]+ --try 60: failed: interrupted; " +
                       std::regex_replace(c.said, std::regex("[().]"), "\\$&") + " and the daemon restarted\n")))
            << run.errors;
        EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), c.after);
        EXPECT_EQ(FileMode("/etc/ssh/sshd_config"), 0640u);
        EXPECT_EQ(DaemonJobEnds(), kRestartedTwice);
        EXPECT_EQ(State(), "active");
        ExpectNoTryLeftovers();
    }
}

// A try killed while it waited left what its rewrite wrote beside its copy: try-restore, too,
// takes back only the try's list from a file that changed since, and names only the lists the
// try changed (an earlier rewrite's MACs line on top is not the try's).
TEST_F(CliTryTest, TryRestoreKeepsWhatChangedSinceTheTry) {
    const struct {
        const char* what;
        std::string head;
    } cases[] = {
        {"the try's list below a comment", "# kept by hand\nCiphers aes128-ctr\n"},
        {"another list on top, as an earlier rewrite put it", "Ciphers aes128-ctr\nMACs hmac-sha2-512\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFile("/etc/ssh/sshd_config", c.head + StockSshdConfig());
        const pid_t killed = StartWaitingTry(kNewCiphers);
        ASSERT_GT(killed, 0);
        ASSERT_TRUE(AwaitPath("/run/vornsshctl/confirm.sock"));
        kill(killed, SIGKILL);
        ASSERT_TRUE(ReapWithin(killed, std::chrono::steady_clock::now() + 30s, nullptr));
        EXPECT_EQ(DaemonJobEnds(), kRestarted);
        ExpectSuccess(Ctl({"conf", "set", "--no-check", "--kex", "curve25519-sha256"}));

        const CommandResult run = Ctl({"try-restore"});
        ExpectSuccess(run);
        EXPECT_EQ(run.output,
                  "The file changed since the try, so only the try's lists were put back (Ciphers).\n"
                  "Restarted sshd.service; sessions that were open stay.\n");
        EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), "KexAlgorithms curve25519-sha256\n" + c.head + StockSshdConfig());
        EXPECT_EQ(DaemonJobEnds(), kRestarted);
        EXPECT_EQ(State(), "active");
        ExpectNoTryLeftovers();
    }
}

// A waiting try's copy is its own: neither command takes it away; its own interrupt puts it back.
TEST_F(CliTryTest, CopyOfAWaitingTryIsItsOwn) {
    const pid_t waiting = StartWaitingTry(kNewCiphers);
    ASSERT_GT(waiting, 0);
    EXPECT_TRUE(AwaitPath("/run/vornsshctl/confirm.sock"));
    for (const char* verb : {"try-restore", "try-discard"}) {
        SCOPED_TRACE(verb);
        ExpectOneErrorLine(Ctl({verb}), 1, "failed: a try is waiting for its confirmation; .*");
        EXPECT_EQ(ReadFile(kSavedCopy), before_);
        EXPECT_EQ(FirstLine("/etc/ssh/sshd_config"), std::string("Ciphers ") + kNewCiphers);
    }
    kill(waiting, SIGINT);
    int status = 0;
    ASSERT_TRUE(ReapWithin(waiting, std::chrono::steady_clock::now() + 30s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
    ExpectPutBack();
}

// The administrator's connection drops while the try waits: its terminal hangs up, and the
// try must still put the copy back.
TEST_F(CliTryTest, TerminalGoneStillReverts) {
    const PrivateTerminals terminals;
    ASSERT_TRUE(terminals.mounted()) << std::strerror(errno);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(VORNSSHCTL_PATH, VORNSSHCTL_PATH, "conf", "set", "--macs", "hmac-sha2-512", "--try", "2", nullptr);
        _exit(127);
    }
    std::string shown;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (shown.find("vornsshctl confirm") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd readable {terminal, POLLIN, 0};
        char chunk[512];
        if (poll(&readable, 1, 100) == 1) {
            const ssize_t got = read(terminal, chunk, sizeof chunk);
            if (got <= 0) break;
            shown.append(chunk, static_cast<size_t>(got));
        }
    }
    EXPECT_NE(shown.find("vornsshctl confirm"), std::string::npos) << shown;
    EXPECT_EQ(FirstLine("/etc/ssh/sshd_config"), "MACs hmac-sha2-512");
    close(terminal);  // the terminal goes away: the kernel hangs up its session

    int status = 0;
    if (!ReapWithin(child, std::chrono::steady_clock::now() + 60s, &status)) FAIL() << "the try did not end";
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ExpectPutBack();
}

// A try on a terminal of its own: the master side is the administrator's keyboard and screen.
class TryOnTerminal {
public:
    explicit TryOnTerminal(const char* seconds) {
        pid_ = forkpty(&terminal_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            execl(VORNSSHCTL_PATH, VORNSSHCTL_PATH, "conf", "set", "--macs", "hmac-sha2-512", "--try", seconds,
                  nullptr);
            _exit(127);
        }
    }
    TryOnTerminal(const TryOnTerminal&) = delete;
    TryOnTerminal& operator=(const TryOnTerminal&) = delete;
    ~TryOnTerminal() {
        if (pid_ > 0 && !reaped_) ReapWithin(pid_, std::chrono::steady_clock::now(), nullptr);
        if (terminal_ >= 0) close(terminal_);
    }
    bool started() const { return pid_ > 0; }
    void Type(const char* keys) {
        EXPECT_EQ(write(terminal_, keys, std::strlen(keys)), static_cast<ssize_t>(std::strlen(keys)));
    }
    // Reads the screen until it shows text or the deadline passes.
    bool AwaitShown(const std::string& text, std::chrono::steady_clock::time_point deadline) {
        while (shown_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd readable {terminal_, POLLIN, 0};
            char chunk[512];
            if (poll(&readable, 1, 100) == 1) {
                const ssize_t got = read(terminal_, chunk, sizeof chunk);
                if (got <= 0) break;
                shown_.append(chunk, static_cast<size_t>(got));
            }
        }
        return shown_.find(text) != std::string::npos;
    }
    // The exit status once the try ends (its output is far less than a terminal buffers), the
    // rest of the screen read; -1 when it did not end in time or ended by a signal.
    int Finish() {
        int status = 0;
        reaped_ = true;
        if (!ReapWithin(pid_, std::chrono::steady_clock::now() + 60s, &status)) return -1;
        AwaitShown("\x01never shown", std::chrono::steady_clock::now() + 1s);  // read ends at the hang-up
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& shown() const { return shown_; }

private:
    pid_t pid_ = -1;
    int terminal_ = -1;
    bool reaped_ = false;
    std::string shown_;
};

// A double Enter or a pasted line waits in the terminal's buffer before the prompt: it proves no
// new login and must not confirm. An Enter after the prompt does.
TEST_F(CliTryTest, OnlyAnEnterAfterThePromptConfirms) {
    const PrivateTerminals terminals;
    ASSERT_TRUE(terminals.mounted()) << std::strerror(errno);
    constexpr char kPrompt[] = "vornsshctl confirm\" within";
    {
        TryOnTerminal typedAhead("2");
        ASSERT_TRUE(typedAhead.started());
        typedAhead.Type("\n\n");  // before the program has even started
        EXPECT_TRUE(typedAhead.AwaitShown(kPrompt, std::chrono::steady_clock::now() + 30s)) << typedAhead.shown();
        EXPECT_EQ(typedAhead.Finish(), 1) << typedAhead.shown();
        EXPECT_EQ(typedAhead.shown().find("Confirmed"), std::string::npos) << typedAhead.shown();
        EXPECT_NE(typedAhead.shown().find("not confirmed within 2 seconds"), std::string::npos) << typedAhead.shown();
        // On a terminal one status line counts the wait down, and is wiped before what follows.
        const std::string& screen = typedAhead.shown();
        const size_t two = screen.find("\r2 seconds left to confirm");
        const size_t one = screen.find("\r1 second left to confirm ");
        EXPECT_NE(two, std::string::npos) << screen;
        EXPECT_NE(one, std::string::npos) << screen;
        EXPECT_LT(two, one) << screen;
        EXPECT_LT(one, screen.find("The change was not confirmed")) << screen;
        ExpectPutBack();
    }
    {
        TryOnTerminal afterPrompt("60");
        ASSERT_TRUE(afterPrompt.started());
        EXPECT_TRUE(afterPrompt.AwaitShown(kPrompt, std::chrono::steady_clock::now() + 30s)) << afterPrompt.shown();
        // Input that comes in the instant between the prompt and the discard is discarded too,
        // and a test cannot see that instant pass: an Enter a second, as a user would press it.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        do {
            afterPrompt.Type("\n");
        } while (!afterPrompt.AwaitShown("Confirmed: the new settings stay.", std::chrono::steady_clock::now() + 1s) &&
                 std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(afterPrompt.Finish(), 0) << afterPrompt.shown();
        EXPECT_EQ(FirstLine("/etc/ssh/sshd_config"), "MACs hmac-sha2-512");
        EXPECT_EQ(DaemonJobEnds(), kRestarted);
        ExpectNoTryLeftovers();
    }
}

}  // namespace
}  // namespace vorntest
