// SPDX-License-Identifier: MIT
// A try as an administrator meets it over real SSH logins to the daemon that the test's own
// manager runs: only a new login through the restarted daemon confirms; a try whose process is
// killed, a restart of the machine and a daemon that fails with the tried list all end with the
// previous settings served; status shows the try while it waits and after it ends; conf set shows
// a change before it makes it.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "cli_fixture.h"
#include "processes.h"

namespace vorntest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr char kProfileSnippet[] = "/etc/profile.d/vornsshctl-try.sh";
constexpr char kBootUnit[] = "vornsshctl-try-boot.service";
// A list the stock daemon accepts, without the cipher the checks below log in with.
constexpr char kTriedCiphers[] = "aes256-gcm@openssh.com,aes128-ctr";
constexpr char kOtherCipher[] = "chacha20-poly1305@openssh.com";
constexpr char kWaiting[] = "run \"vornsshctl confirm\" within";

std::string FirstLine(const std::string& path) {
    const std::string content = ReadFile(path);
    return content.substr(0, content.find('\n'));
}

bool Matches(const std::string& text, const std::string& pattern) {
    return std::regex_search(text, std::regex(pattern));
}

// What the manager would pass a program as its output: a program of its own, its input a pipe
// that the test writes, its output and errors one pipe that the test reads, optionally the first
// process of a session of its own.
class Running {
public:
    explicit Running(const std::vector<std::string>& argv, bool ownSession = false) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        std::vector<char*> words;
        for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
        words.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            if (ownSession) setsid();
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(out[1], STDERR_FILENO);
            execvp(words[0], words.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
        fcntl(out_, F_SETFL, O_NONBLOCK);
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            ReapWithin(pid_, Clock::now() + 30s, nullptr);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
    }
    bool started() const { return pid_ > 0; }
    void Type(const std::string& keys) {
        EXPECT_EQ(write(in_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads what it printed until it shows text or the deadline passes.
    bool AwaitShown(const std::string& text, Clock::time_point deadline) {
        while (shown_.find(text) == std::string::npos && Clock::now() < deadline) {
            if (!ReadSome(100)) break;
        }
        return shown_.find(text) != std::string::npos;
    }
    // Tells it to end, as a session's end or a shutdown tells every process (SIGTERM).
    void Terminate() { kill(pid_, SIGTERM); }
    // Kills it with signal 9 together with its process group, as the end of its session does.
    void KillGroup() {
        kill(-pid_, SIGKILL);
        reaped_ = ReapWithin(pid_, Clock::now() + 30s, nullptr);
    }
    // Its exit status once it ended (-1: not within 60 s, or a signal), what it printed read.
    int Finish() {
        int status = 0;
        reaped_ = true;
        if (!ReapWithin(pid_, Clock::now() + 60s, &status)) return -1;
        while (ReadSome(0)) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& shown() const { return shown_; }

private:
    // false once nothing more comes: the end of its output, or nothing within the time.
    bool ReadSome(int milliseconds) {
        pollfd readable {out_, POLLIN, 0};
        if (poll(&readable, 1, milliseconds) != 1) return milliseconds > 0;
        char chunk[4096];
        const ssize_t got = read(out_, chunk, sizeof chunk);
        if (got <= 0) return false;
        shown_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    bool reaped_ = false;
    std::string shown_;
};

// OpenSSH's client with the sandbox's key, to the daemon of the test's manager; with a terminal
// of the daemon's (-tt) or without one.
std::vector<std::string> Ssh(bool terminal, const std::vector<std::string>& command,
                             const std::vector<std::string>& options = {}) {
    std::vector<std::string> before = {terminal ? "-tt" : "-T"};
    before.insert(before.end(), options.begin(), options.end());
    std::vector<std::string> argv = SshToTestDaemon(before);
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
}

// A new login that runs command, its output and errors apart.
CommandResult Login(const std::vector<std::string>& command, const std::vector<std::string>& options = {}) {
    return RunCommand(Ssh(false, command, options), "", 60s, ErrorStream::Apart);
}

// The daemon runs with the settings from before the try: a cipher the tried list lacks logs in.
void ExpectPreviousSettingsServed() {
    const CommandResult login = Login({"echo", "logged-in"}, {"-c", kOtherCipher});
    EXPECT_EQ(login.status, 0) << login.errors;
    EXPECT_EQ(login.output, "logged-in\n");
}

// Real SSH logins as root with a key of the sandbox's own: root's home an empty one, terminals
// of the sandbox's own (the daemon's sessions get theirs there), the login records a terminal
// line reads (utmp), the package's snippet for interactive logins, and a daemon that runs.
class CliTryLoginTest : public CliDaemonTest {
protected:
    void SetUp() override {
        ASSERT_EQ(mount("tmpfs", "/root", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0);
        // Before the manager starts: its daemon allocates its sessions' terminals from them.
        terminals_ = std::make_unique<PrivateTerminals>();
        ASSERT_TRUE(terminals_->mounted()) << std::strerror(errno);
        CliDaemonTest::SetUp();
        if (IsSkipped()) return;
        if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "openssh-client missing";
        if (unitName_ != kDaemonUnit) {
            // Debian's way: the daemon's unit declares sshd.service, which enabling it links.
            const std::string file = ReadFile(manager_->UnitFolder() + "/" + kDaemonUnit);
            fs::remove(manager_->UnitFolder() + "/" + kDaemonUnit);
            manager_->WriteUnit(unitName_, file + "Alias=" + kDaemonUnit + "\n");
        }
        const CommandResult made = AuthorizeClientKey();
        ASSERT_EQ(made.status, 0) << made.output;
        WriteFile("/run/utmp", "", 0664);
        WriteFile(kProfileSnippet, ReadFile(VORNSSHCTL_PROFILE_SNIPPET));
        unit_ = ReadFile(manager_->UnitFolder() + "/" + unitName_);
        ASSERT_EQ(Ctl({"register", "sftpd", "bob"}).status, 0);
        ASSERT_EQ(Ctl({"start"}).status, 0);
        ASSERT_EQ(State(unitName_), "active");
        before_ = ReadFile(kConfig);
        manager_->TakeJobEnds();
    }
    void TearDown() override {
        CliDaemonTest::TearDown();
        unlink(kProfileSnippet);
        terminals_.reset();
        umount2("/root", MNT_DETACH);
    }

    JsonValue TryStatus() { return ParsedOutput(Ctl({"status", "--json"}))["try"]; }
    // A try begun by the test: waiting for its confirmation, with the tried lists in place.
    void ExpectWaiting() {
        const JsonValue status = TryStatus();
        EXPECT_EQ(status["state"].text, "pending");
        EXPECT_TRUE(status["waiting"].boolean);
        EXPECT_EQ(FirstLine(kConfig), std::string("Ciphers ") + kTriedCiphers);
    }
    // The try's record is gone once whatever ends it is done (within 30 s).
    bool AwaitNoTry() {
        const auto deadline = Clock::now() + 30s;
        while (PathExists(std::string(kTryFolder) + "/try") && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        return !PathExists(std::string(kTryFolder) + "/try");
    }

    // A stand-in for the daemon that exits at its start while the file holds "Ciphers aes256-ctr"
    // (the real one starts with every list sshd -t accepts), running with the file as it is.
    void FailWithTheTriedList() {
        std::string unit = unit_;
        const std::string exec = "ExecStart=/usr/sbin/sshd";
        const size_t at = unit.find(exec);
        ASSERT_NE(at, std::string::npos) << unit;
        unit.replace(at, exec.size(),
                     "ExecStart=/bin/sh -c 'if grep -qx \"Ciphers aes256-ctr\" /etc/ssh/sshd_config; then exit 1; fi; "
                     "exec \"$$@\"' sh /usr/sbin/sshd");
        manager_->WriteUnit(unitName_, unit);
        ASSERT_EQ(manager_->RunJob("RestartUnit", unitName_), "done");
        manager_->TakeJobEnds();
    }
    // The try of that list: its restart fails, and the previous list comes back with the daemon
    // started again, which serves a new login; status says so.
    void ExpectServedAgainAfterTheFailedRestart() {
        TakeLogLines();
        const CommandResult run = Ctl({"conf", "set", "--ciphers", "aes256-ctr", "--try", "60"});
        EXPECT_EQ(run.status, 1) << run.output;
        const std::string unit = std::regex_replace(unitName_, std::regex("\\."), "\\.");
        ExpectErrorLines(
            CommandResult {run.status, run.timedOut, "", run.errors}, 1,
            {"vornsshctl conf set --ciphers aes256-ctr --try 60: failed: the daemon did not restart with "
             "the new settings \\(the job for " +
             unit + " ended with result \"failed\", the unit's result is \"exit-code\"; see \"journalctl -u " + unit +
             "\"\\); the previous configuration is back and " + unit + " started again with it"});
        // The library's line goes to the system log.
        ExpectLog(
            {{kError, "systemd_job.cpp",
              "TryRestartUnit " + unit + ": job /org/freedesktop/systemd1/job/[0-9]+ ended with result \"failed\""}});
        EXPECT_EQ(ReadFile(kConfig), before_);
        EXPECT_EQ(State(unitName_), "active");
        const uint32_t main = manager_->MainPid(unitName_);
        EXPECT_EQ(manager_->UnitProcesses(unitName_), std::vector<pid_t> {static_cast<pid_t>(main)});
        const CommandResult login = Login({"echo", "logged-in"});
        EXPECT_EQ(login.status, 0) << login.errors;
        ExpectNoTryLeftovers();

        // After the revert, status tells it, and that the daemon serves.
        const JsonValue last = TryStatus()["last"];
        EXPECT_EQ(last["outcome"].text, "put back");
        EXPECT_EQ(last["how"].text, "the restart failed");
        EXPECT_TRUE(last["serves"].boolean);
        EXPECT_NE(Ctl({"status"})
                      .output.find("the previous configuration is back and " + unitName_ + " started again with it\n"),
                  std::string::npos);
    }

    std::unique_ptr<PrivateTerminals> terminals_;
    std::string unitName_ = kDaemonUnit;  // the daemon's real unit
    std::string unit_;                    // the daemon's unit as the fixture wrote it
    std::string before_;                  // the configuration before any try
};

// The daemon's unit as Debian has it, ssh.service with its alias sshd.service.
class CliTryAliasTest : public CliTryLoginTest {
protected:
    CliTryAliasTest() { unitName_ = "ssh.service"; }
};

// The table of confirmations: what proves a new login through the restarted daemon, and what
// does not, with the try's outcome after each.
// NOLINTNEXTLINE(readability-function-size)
TEST_F(CliTryLoginTest, OnlyANewLoginThroughTheRestartedDaemonConfirms) {
    // A session opened before the try (the unit's KillMode=process keeps it across the restart),
    // which runs confirm when told to.
    Running old(Ssh(false, {"echo ready; read line; exec " VORNSSHCTL_PATH " confirm"}));
    ASSERT_TRUE(old.AwaitShown("ready\n", Clock::now() + 30s)) << old.shown();
    // The try, on the terminal of an SSH session of its own.
    Running trying(Ssh(true, {VORNSSHCTL_PATH, "conf", "set", "--ciphers", kTriedCiphers, "--try", "120"}));
    ASSERT_TRUE(trying.AwaitShown(kWaiting, Clock::now() + 60s)) << trying.shown();
    EXPECT_TRUE(
        trying.AwaitShown("an Enter here does not count, since this terminal is in an SSH session", Clock::now() + 5s))
        << trying.shown();
    // Every terminal hears of it, its own among them.
    EXPECT_TRUE(trying.AwaitShown(
        std::string("is trying new SSH daemon settings (Ciphers ") + kTriedCiphers + ") until ", Clock::now() + 10s))
        << trying.shown();

    // While it waits: status, its JSON and conf's JSON say so; an interactive login is told.
    const JsonValue status = TryStatus();
    EXPECT_EQ(status["state"].text, "pending");
    EXPECT_EQ(status["lists"]["ciphers"].kind, JsonValue::Kind::Array);
    EXPECT_EQ(JoinedNames(status["lists"]["ciphers"]), kTriedCiphers);
    EXPECT_EQ(status["lists"].members.size(), 1u);
    EXPECT_TRUE(Matches(status["terminal"].text, "^pts/[0-9]+$")) << status["terminal"].text;
    const long long loginUid = std::stoll(ReadFile("/proc/self/loginuid"));
    if (loginUid >= 0 && loginUid < 4294967295LL) {
        EXPECT_EQ(status["loginUid"].number, static_cast<double>(loginUid));
    } else {
        EXPECT_EQ(status["loginUid"].kind, JsonValue::Kind::Null);
    }
    EXPECT_GT(status["secondsLeft"].number, 60);
    EXPECT_LE(status["secondsLeft"].number, 120);
    EXPECT_TRUE(status["waiting"].boolean);
    EXPECT_TRUE(Matches(status["timer"].text, "^vornsshctl-try-[0-9a-f]{16}\\.timer$")) << status["timer"].text;
    EXPECT_EQ(State(status["timer"].text), "active");
    EXPECT_TRUE(Matches(status["began"].text, "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$")) << status["began"].text;
    const std::string text = Ctl({"status"}).output;
    EXPECT_TRUE(Matches(text, std::string("\nTry: pending until [0-9:]{8} \\([0-9]+ seconds left\\): Ciphers ") +
                                  kTriedCiphers +
                                  "\n  begun [0-9-]+ [0-9:]+ by (login uid [0-9]+|root \\(no login "
                                  "uid\\)) on pts/[0-9]+; its waiting process [0-9]+ runs\n"))
        << text;
    const JsonValue conf = ParsedOutput(Ctl({"conf", "--json"}));
    ASSERT_EQ(conf["tried"].items.size(), 1u);
    EXPECT_EQ(conf["tried"].items[0].text, "ciphers");
    EXPECT_NE(Ctl({"conf"}).output.find("\n# Ciphers is only being tried until "), std::string::npos);
    {
        Running interactive(Ssh(true, {}));
        EXPECT_TRUE(interactive.AwaitShown("are being tried until", Clock::now() + 30s)) << interactive.shown();
        interactive.Type("exit\n");
        EXPECT_EQ(interactive.Finish(), 0) << interactive.shown();
    }

    // The Enter in the try's own terminal: typed until the try answers it (an Enter in the
    // instant between the prompt and the discard of what was typed ahead is discarded too).
    const auto enter = [&] {
        const auto deadline = Clock::now() + 30s;
        const std::string answer = "An Enter here does not count";
        do {
            trying.Type("\n");
        } while (!trying.AwaitShown(answer, Clock::now() + 1s) && Clock::now() < deadline);
        const size_t at = trying.shown().find(answer);
        return CommandResult {trying.shown().find("Confirmed") == std::string::npos ? 1 : 0, false, "",
                              at == std::string::npos ? "" : trying.shown().substr(at)};
    };
    const auto fromOldSession = [&] {
        old.Type("\n");
        const int exited = old.Finish();
        return CommandResult {exited, false, "", old.shown()};
    };
    const auto fromNewLogin = [] { return Login({VORNSSHCTL_PATH, "confirm"}); };
    const std::string hint = "confirm from a new login: ssh .+ vornsshctl confirm";
    const struct {
        const char* what;
        std::function<CommandResult()> attempt;
        bool accepted;
        std::string said;  // found in what the attempt printed
    } attempts[] = {
        {"an Enter in the try's own SSH terminal", enter, false,
         "^An Enter here does not count: this terminal is in an SSH session that began before the restart; " + hint},
        {"confirm from a session opened before the restart", fromOldSession, false,
         "vornsshctl confirm: failed: this login began before the restart at [0-9:]{8}; " + hint + "\n"},
        {"confirm from a process in no SSH session", [] { return Ctl({"confirm"}); }, false,
         "^vornsshctl confirm: failed: this process runs in no SSH session; " + hint + "\n$"},
        {"confirm as non-root", [] { return CtlAsNobody({"confirm"}); }, false,
         "^vornsshctl confirm: failed: must be run as root\n$"},
        {"confirm from a new login", fromNewLogin, true, ""},
        {"a second confirm", fromNewLogin, false,
         "^vornsshctl confirm: failed: no try is waiting for a confirmation\n$"},
    };
    bool confirmed = false;
    for (const auto& a : attempts) {
        SCOPED_TRACE(a.what);
        const CommandResult result = a.attempt();
        if (a.accepted) {
            EXPECT_EQ(result.status, 0) << result.errors;
            EXPECT_EQ(result.output, "Confirmed: the new settings stay.\n");
            EXPECT_EQ(result.errors, "");
            // The try takes it and ends: the change stays, nothing of the try is left.
            EXPECT_EQ(trying.Finish(), 0) << trying.shown();
            EXPECT_NE(trying.shown().find("Confirmed: the new settings stay."), std::string::npos);
            confirmed = true;
        } else {
            EXPECT_NE(result.status, 0);
            EXPECT_EQ(result.output.find("Confirmed"), std::string::npos) << result.output;
            EXPECT_TRUE(Matches(result.errors, a.said)) << result.errors;
            // Refused: the try goes on waiting, or stays ended.
            if (!confirmed) ExpectWaiting();
        }
        if (confirmed) {
            EXPECT_EQ(FirstLine(kConfig), std::string("Ciphers ") + kTriedCiphers);
            EXPECT_EQ(TryStatus()["state"].text, "none");
            ExpectNoTryLeftovers();
        }
    }
    EXPECT_TRUE(confirmed);
    const JsonValue last = TryStatus()["last"];
    EXPECT_EQ(last["outcome"].text, "confirmed");
    EXPECT_EQ(last["by"].text, "a new login (vornsshctl confirm)");
    // Disarmed: the service manager no longer has the timer.
    EXPECT_NE(State(status["timer"].text), "active");
}

// Confirmed in time, the change stays: the daemon restarted once, with the new settings, and
// nothing of the try is left. An Enter counts on a terminal of no SSH session (a local console;
// here a terminal of the sandbox's own), a confirm from a new login anywhere.
TEST_F(CliTryLoginTest, ConfirmedStays) {
    const struct {
        const char* how;
        bool byEnter;
    } cases[] = {{"an Enter on a local terminal", true}, {"vornsshctl confirm from a new login", false}};
    uint32_t listener = manager_->MainPid(kDaemonUnit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        WriteFile(kConfig, before_);
        int terminal = -1;
        const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl(VORNSSHCTL_PATH, VORNSSHCTL_PATH, "conf", "set", "--ciphers", kTriedCiphers, "--try", "60", nullptr);
            _exit(127);
        }
        std::string shown;
        const auto read = [&](const std::string& text, Clock::time_point deadline) {
            while (shown.find(text) == std::string::npos && Clock::now() < deadline) {
                pollfd readable {terminal, POLLIN, 0};
                char chunk[512];
                if (poll(&readable, 1, 100) != 1) continue;
                const ssize_t got = ::read(terminal, chunk, sizeof chunk);
                if (got <= 0) break;
                shown.append(chunk, static_cast<size_t>(got));
            }
            return shown.find(text) != std::string::npos;
        };
        EXPECT_TRUE(read("press Enter here or run \"vornsshctl confirm\" within", Clock::now() + 30s)) << shown;
        if (c.byEnter) {
            // An Enter in the instant between the prompt and the discard of what was typed ahead is
            // discarded too: one a second, as a person would press it.
            const auto deadline = Clock::now() + 30s;
            do {
                EXPECT_EQ(write(terminal, "\n", 1), 1);
            } while (!read("Confirmed: the new settings stay.", Clock::now() + 1s) && Clock::now() < deadline);
        } else {
            const CommandResult confirm = Login({VORNSSHCTL_PATH, "confirm"});
            ExpectSuccess(confirm);
            EXPECT_EQ(confirm.output, "Confirmed: the new settings stay.\n");
        }
        int status = 0;
        EXPECT_TRUE(ReapWithin(child, Clock::now() + 30s, &status));
        read("\x01never shown", Clock::now() + 1s);  // the rest, up to the hang-up
        close(terminal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
        EXPECT_NE(shown.find("Confirmed: the new settings stay."), std::string::npos) << shown;
        EXPECT_EQ(FirstLine(kConfig), std::string("Ciphers ") + kTriedCiphers);
        const std::vector<JobEnd> restarted = {{kDaemonUnit, "done"}};
        EXPECT_EQ(DaemonJobEnds(), restarted);
        EXPECT_EQ(State(), "active");
        EXPECT_NE(manager_->MainPid(kDaemonUnit), listener);
        listener = manager_->MainPid(kDaemonUnit);
        ExpectNoTryLeftovers();
        const CommandResult again = Login({VORNSSHCTL_PATH, "confirm"});
        EXPECT_EQ(again.status, 1);
        EXPECT_EQ(again.errors, "vornsshctl confirm: failed: no try is waiting for a confirmation\n");
    }
}

// The try's process and its session are killed while it waits: the service manager puts the
// previous settings back at the deadline, the daemon serves with them, and every terminal and
// status say so.
// NOLINTNEXTLINE(readability-function-size)
TEST_F(CliTryLoginTest, AKilledTryGoesBackAtItsDeadlineWithoutItsProcess) {
    Running observer(Ssh(true, {"echo in; exec sleep 120"}));
    ASSERT_TRUE(observer.AwaitShown("in", Clock::now() + 30s)) << observer.shown();
    const uint32_t before = manager_->MainPid(kDaemonUnit);
    const auto began = Clock::now();
    Running trying({VORNSSHCTL_PATH, "conf", "set", "--ciphers", kTriedCiphers, "--try", "6"}, true);
    ASSERT_TRUE(trying.AwaitShown(kWaiting, began + 30s)) << trying.shown();
    const uint32_t tried = manager_->MainPid(kDaemonUnit);
    EXPECT_NE(tried, before);
    trying.KillGroup();

    // After a killed try: still pending, its revert the service manager's.
    const JsonValue killed = TryStatus();
    EXPECT_EQ(killed["state"].text, "pending");
    EXPECT_FALSE(killed["waiting"].boolean);
    EXPECT_LE(killed["secondsLeft"].number, 6);
    EXPECT_EQ(State(killed["timer"].text), "active");
    const std::string text = Ctl({"status"}).output;
    EXPECT_NE(text.find("; its waiting process is gone: the service manager puts the previous settings back at the "
                        "deadline (" +
                        killed["timer"].text + ")\n"),
              std::string::npos)
        << text;

    // Within 2 s of the deadline (which is no earlier than 6 s after began) the bytes are back.
    const auto limit = began + 6s + 2s;
    while (ReadFile(kConfig) != before_ && Clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ReadFile(kConfig), before_);
    ASSERT_TRUE(AwaitNoTry());
    EXPECT_EQ(State(), "active");
    EXPECT_NE(manager_->MainPid(kDaemonUnit), tried);
    ExpectPreviousSettingsServed();
    ExpectNoTryLeftovers();

    EXPECT_TRUE(observer.AwaitShown(std::string("is trying new SSH daemon settings (Ciphers ") + kTriedCiphers,
                                    Clock::now() + 5s))
        << observer.shown();
    EXPECT_TRUE(
        observer.AwaitShown("were put back (not confirmed within 6 seconds, by the service manager): the "
                            "previous configuration is back and the daemon restarted.",
                            Clock::now() + 5s))
        << observer.shown();

    // After the revert.
    const JsonValue after = TryStatus();
    EXPECT_EQ(after["state"].text, "none");
    EXPECT_EQ(after["last"]["outcome"].text, "put back");
    EXPECT_EQ(after["last"]["how"].text, "not confirmed within 6 seconds");
    EXPECT_EQ(after["last"]["by"].text, "the service manager");
    EXPECT_TRUE(after["last"]["serves"].boolean);
    EXPECT_EQ(JoinedNames(after["last"]["lists"]["ciphers"]), kTriedCiphers);
    EXPECT_TRUE(Matches(Ctl({"status"}).output,
                        std::string("\nTry: none\nLast try \\(Ciphers ") + kTriedCiphers +
                            ", begun [0-9-]+ [0-9:]+\\): put back at [0-9-]+ [0-9:]+, not confirmed within 6 seconds, "
                            "by the service manager: the previous configuration is back and the daemon restarted\n"));
    EXPECT_EQ(ParsedOutput(Ctl({"conf", "--json"}))["tried"].items.size(), 0u);
}

// A file of the sandbox's own over the kernel's boot id while it lives: a new boot, as the try's
// record tells boots apart.
class NewBootId {
public:
    NewBootId() {
        WriteFile(kFile, "4c1e7f27-0b5e-4d4b-9d5e-" + std::to_string(getpid()) + "\n");
        mounted_ = mount(kFile, kBootId, nullptr, MS_BIND, nullptr) == 0;
    }
    NewBootId(const NewBootId&) = delete;
    NewBootId& operator=(const NewBootId&) = delete;
    ~NewBootId() {
        if (mounted_) umount2(kBootId, MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    static constexpr char kFile[] = "/run/vorntest/boot_id";
    static constexpr char kBootId[] = "/proc/sys/kernel/random/boot_id";
    bool mounted_ = false;
};

// The machine restarts while a try waits: every process ends, the manager with them, and a new
// one brings the daemon up with the package's boot unit installed, which puts the try back first;
// also after a soft reboot, where the boot keeps its id and the manager has lost the try's timer.
// NOLINTNEXTLINE(readability-function-size)
TEST_F(CliTryLoginTest, ARebootDuringTheWaitPutsTheTryBackBeforeTheDaemonStarts) {
    // A soft reboot restarts the manager, which forgets its transient timers, and keeps the boot's id.
    for (const bool soft : {false, true}) {
        SCOPED_TRACE(soft ? "a soft reboot" : "a reboot");
        Running trying({VORNSSHCTL_PATH, "conf", "set", "--ciphers", kTriedCiphers, "--try", "120"}, true);
        ASSERT_TRUE(trying.AwaitShown(kWaiting, Clock::now() + 30s)) << trying.shown();
        trying.KillGroup();
        bus_.reset();
        manager_.reset();
        EXPECT_EQ(FirstLine(kConfig), std::string("Ciphers ") + kTriedCiphers);
        // What lives in memory goes; the disk stays.
        std::error_code ec;
        fs::remove_all("/run/vornsshctl", ec);
        fs::remove(kTryNotice, ec);
        std::optional<NewBootId> boot;
        if (!soft) {
            boot.emplace();
            ASSERT_TRUE(boot->mounted()) << std::strerror(errno);
        }

        manager_ = std::make_unique<ServiceManager>();
        bus_ = std::make_unique<SystemBusAddress>(manager_->BusAddress());
        fs::remove("/run/dbus/system_bus_socket", ec);
        fs::create_symlink(manager_->RuntimeFolder() + "/bus", "/run/dbus/system_bus_socket", ec);
        // The boot unit as the package installs it, and the program where it runs it from.
        const std::string bootUnit = ReadFile(VORNSSHCTL_BOOT_UNIT);
        std::smatch program;
        ASSERT_TRUE(std::regex_search(bootUnit, program, std::regex("\nExecStart=(/[^ ]+) try-expire --boot\n")))
            << bootUnit;
        fs::create_directories(fs::path(program[1].str()).parent_path(), ec);
        fs::copy_file(VORNSSHCTL_PATH, program[1].str(), fs::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << ec.message();
        manager_->WriteUnit(kBootUnit, bootUnit);
        manager_->WriteUnit(kDaemonUnit, unit_);
        // The test manager's stand-in for the system's early boot: it wants the daemon, and the
        // enabled boot unit with it.
        manager_->WriteUnit("sysinit.target", "[Unit]\nDescription=Boot of the test's machine\nWants=sshd.service\n");
        manager_->Enable(kBootUnit);
        EXPECT_EQ(manager_->RunJob("StartUnit", "sysinit.target"), "done");
        AwaitState(kDaemonUnit, "active");
        EXPECT_EQ(manager_->Property(kBootUnit, "Result", true), "success");
        EXPECT_EQ(ReadFile(kConfig), before_);
        ExpectNoTryLeftovers();
        // The daemon read the configuration at its start: it started after the put-back.
        ExpectPreviousSettingsServed();
        const JsonValue last = TryStatus()["last"];
        EXPECT_EQ(last["outcome"].text, "put back");
        EXPECT_EQ(last["how"].text, "the machine restarted during the wait");
        EXPECT_EQ(last["by"].text, "the boot");
    }
}

// The try's own process told to end (SIGTERM, as logind ending its session or a shutdown tells
// every process) puts the copy back at once. While the machine runs the daemon restarts with it;
// while the manager shuts the machine down (here the shutdown's target alone, without the stops it
// brings) the daemon is left to start with it at the next boot, and nothing says it does not serve.
TEST_F(CliTryLoginTest, ATerminatedTryGoesBackAtOnceAndLeavesTheDaemonToTheBootOfAShutdown) {
    const struct {
        const char* what;
        bool shutdown;
        const char* how;
        const char* said;
    } cases[] = {
        {"while the machine runs", false, "interrupted",
         "The change was interrupted: the previous configuration is back and the daemon restarted.\n"},
        {"while the machine shuts down", true, "interrupted by the machine's shutdown",
         "The change was interrupted by the machine's shutdown: the previous configuration is back; the daemon "
         "starts with it at the machine's next boot.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Running trying({VORNSSHCTL_PATH, "conf", "set", "--ciphers", kTriedCiphers, "--try", "120"}, true);
        ASSERT_TRUE(trying.AwaitShown(kWaiting, Clock::now() + 30s)) << trying.shown();
        const uint32_t tried = manager_->MainPid(kDaemonUnit);
        manager_->TakeJobEnds();
        if (c.shutdown) {
            // The manager's own shutdown.target refuses a start by hand.
            manager_->WriteUnit("shutdown.target", "[Unit]\nDescription=The test's shutdown\nDefaultDependencies=no\n");
            manager_->QueueJob("StartUnit", "shutdown.target", "ignore-dependencies");
            AwaitState("shutdown.target", "active");
        }
        trying.Terminate();
        // As a shell reports a command that SIGTERM ended, once the copy is back.
        EXPECT_EQ(trying.Finish(), 128 + SIGTERM) << trying.shown();
        EXPECT_NE(trying.shown().find(c.said), std::string::npos) << trying.shown();
        EXPECT_EQ(ReadFile(kConfig), before_);
        ExpectNoTryLeftovers();
        const JsonValue last = TryStatus()["last"];
        EXPECT_EQ(last["outcome"].text, "put back");
        EXPECT_EQ(last["how"].text, c.how);
        EXPECT_EQ(last["by"].text, "the waiting try");
        if (c.shutdown) {
            EXPECT_EQ(DaemonJobEnds(), std::vector<JobEnd> {});
            EXPECT_EQ(manager_->MainPid(kDaemonUnit), tried);
            EXPECT_EQ(last["serves"].kind, JsonValue::Kind::Null);
            const std::string status = Ctl({"status"}).output;
            EXPECT_EQ(status.find("DOES NOT SERVE"), std::string::npos) << status;
        } else {
            const std::vector<JobEnd> restarted = {{kDaemonUnit, "done"}};
            EXPECT_EQ(DaemonJobEnds(), restarted);
            EXPECT_NE(manager_->MainPid(kDaemonUnit), tried);
            EXPECT_TRUE(last["serves"].boolean);
            ExpectPreviousSettingsServed();
        }
    }
}

// A daemon that passes sshd -t with the tried list but exits at its start with it: the try puts
// the previous settings back and starts the unit again (a restart-if-running would leave it
// failed), which then runs and serves a new login.
TEST_F(CliTryLoginTest, ADaemonThatFailsWithTheTriedListServesAgainWithThePreviousOne) {
    FailWithTheTriedList();
    ExpectServedAgainAfterTheFailedRestart();
}

// An administrator's `systemctl disable ssh` removed the alias's link while the daemon runs. The
// try's revert starts the unit behind the alias, told from the unit files alone and enabled
// before its start, as the daemon control starts it: the manager is never asked for the alias
// while its link is missing, since a stand-in loaded under it may take the daemon's state at the
// next reload that makes the link.
TEST_F(CliTryAliasTest, ADaemonThatFailsWithTheTriedListServesAgainThroughTheUnitBehindTheAlias) {
    FailWithTheTriedList();
    const std::string alias = manager_->UnitFolder() + "/" + kDaemonUnit;
    manager_->Disable(unitName_);
    ASSERT_FALSE(PathExists(alias));
    ExpectServedAgainAfterTheFailedRestart();
    EXPECT_TRUE(PathExists(alias)) << "enabled before its start";
    EXPECT_TRUE(Linked(unitName_));
    const std::vector<std::string> loaded = manager_->LoadedUnits();
    EXPECT_EQ(std::count(loaded.begin(), loaded.end(), kDaemonUnit), 0) << "a unit loaded under the alias";
}

// On a terminal conf set shows each list given as it is and as it will be before it writes;
// --dry-run shows that and the daemon's verdict on the file as the rewrite would make it, and
// writes nothing at all.
TEST_F(CliDaemonTest, ConfSetShowsAChangeBeforeItAndADryRunWritesNothing) {
    ASSERT_EQ(Ctl({"conf", "set", "--ciphers", "aes128-ctr"}).status, 0);
    const std::string before = ReadFile(kConfig);
    manager_->TakeJobEnds();
    const std::string accepted = "sshd -t accepts the file as it would be; nothing was written\\.\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::string output;    // a pattern of the whole output
        std::string error;     // a pattern of standard error
        bool unnamed = false;  // OpenSSH's client cannot name the daemon's algorithms: its own check decides
    } cases[] = {
        {"two lists",
         {"conf", "set", "--dry-run", "--ciphers", "aes256-ctr", "--kex", "curve25519-sha256"},
         0,
         "Ciphers: aes128-ctr -> aes256-ctr\nKexAlgorithms: \\(not set: the daemon's default\\) -> "
         "curve25519-sha256\n" +
             accepted,
         ""},
        {"a list as it is",
         {"conf", "set", "--dry-run", "--ciphers", "aes128-ctr"},
         0,
         "Ciphers: aes128-ctr \\(unchanged\\)\n" + accepted,
         ""},
        {"the port",
         {"conf", "set", "--port", "2222", "--dry-run"},
         0,
         "Port \\(ssh_port in /etc/vorninfo\\.conf\\): 22 -> 2222\n" + accepted,
         ""},
        // A name this daemon's OpenSSH does not offer is refused before anything, the dry run too.
        {"a name the daemon does not offer",
         {"conf", "set", "--dry-run", "--ciphers", "aes128-ctr,no-such-cipher"},
         2,
         "",
         "vornsshctl conf set --dry-run --ciphers aes128-ctr,no-such-cipher: --ciphers names \"no-such-cipher\", "
         "which this daemon's OpenSSH does not offer \\(ssh -Q cipher\\) \\(see vornsshctl --help\\)\n"},
        // The new line goes on top: the daemon finds the fault on line 1 of the file as it would be,
        // and says so on standard error.
        {"a list the daemon refuses",
         {"conf", "set", "--dry-run", "--ciphers", "aes128-ctr,no-such-cipher"},
         1,
         "Ciphers: aes128-ctr -> aes128-ctr,no-such-cipher\n",
         "/etc/ssh/sshd_config line 1: Bad SSH2 cipher spec 'aes128-ctr,no-such-cipher'\\.\n"
         "vornsshctl conf set --dry-run --ciphers aes128-ctr,no-such-cipher: failed: sshd -t refuses the file as it "
         "would be; nothing was written\n",
         true},
        {"a try",
         {"conf", "set", "--dry-run", "--macs", "hmac-sha2-512", "--try", "30"},
         0,
         "MACs: \\(not set: the daemon's default\\) -> hmac-sha2-512\n" + accepted,
         ""},
        {"unchecked",
         {"conf", "set", "--dry-run", "--no-check", "--macs", "nonsense"},
         0,
         "MACs: \\(not set: the daemon's default\\) -> nonsense\nNot checked \\(--no-check\\); nothing was "
         "written\\.\n",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<WithoutTheClient> unnamed;
        if (c.unnamed) {
            ASSERT_TRUE(unnamed.emplace().hidden());
        }
        const CommandResult run = Ctl(c.args);
        EXPECT_EQ(run.status, c.status) << run.errors;
        EXPECT_TRUE(std::regex_match(run.output, std::regex(c.output))) << run.output;
        EXPECT_TRUE(std::regex_match(run.errors, std::regex(c.error))) << run.errors;
        EXPECT_EQ(ReadFile(kConfig), before);
        EXPECT_FALSE(PathExists(kSettings)) << "the port was not stored";
        EXPECT_FALSE(PathExists("/run/vornsshctl/sshd_config.dry-run"));
        EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
        ExpectNoTryLeftovers();
    }

    // Without a terminal a change prints only what it did; on one it shows the change first.
    ExpectSuccess(Ctl({"conf", "set", "--ciphers", "aes256-ctr"}));
    EXPECT_EQ(Ctl({"conf", "set", "--ciphers", "aes256-ctr"}).output, "no list changed in /etc/ssh/sshd_config\n");
    const PrivateTerminals terminals;
    ASSERT_TRUE(terminals.mounted()) << std::strerror(errno);
    int terminal = -1;
    const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(VORNSSHCTL_PATH, VORNSSHCTL_PATH, "conf", "set", "--ciphers", "aes128-ctr", nullptr);
        _exit(127);
    }
    std::string shown;
    for (char chunk[512];;) {
        pollfd readable {terminal, POLLIN, 0};
        if (poll(&readable, 1, 30000) != 1) break;
        const ssize_t got = read(terminal, chunk, sizeof chunk);
        if (got <= 0) break;  // the program ended: its terminal hangs up
        shown.append(chunk, static_cast<size_t>(got));
    }
    close(terminal);
    int status = 0;
    ASSERT_TRUE(ReapWithin(child, Clock::now() + 30s, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(shown,
              "Ciphers: aes256-ctr -> aes128-ctr\r\nchanged Ciphers in /etc/ssh/sshd_config; the daemon was not "
              "restarted (vornsshctl restart applies it)\r\n");
    EXPECT_EQ(FirstLine(kConfig), "Ciphers aes128-ctr");
}

}  // namespace
}  // namespace vorntest
