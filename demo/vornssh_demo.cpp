// SPDX-License-Identifier: MIT
// A walk through libvornssh with its command line, vornsshctl, in a private sandbox: its own
// /etc, /usr and /run, a systemd manager of its own whose sshd.service runs OpenSSH's daemon on
// 127.0.0.1, and the sessions of three clients (a real SSH login, and fake daemon processes
// where they show more). Every step prints the command it runs and what it found.
#include <dirent.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "command.h"
#include "fake_sshd.h"
#include "log_capture.h"
#include "openssh.h"
#include "sandbox.h"
#include "service_manager.h"
#include "sshd_unit.h"

namespace {

using namespace std::chrono_literals;
using vorntest::CommandResult;
using vorntest::FakeSshd;

constexpr char kUnit[] = "sshd.service";
// Read only after EnterSandbox has succeeded, when /etc is the sandbox's own and not the
// machine's.
constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";

// The verdict of the whole run, which main turns into the exit status. Ctl, Expect and main's
// handler can make it false and nothing makes it true again, so one failed step shows even when
// later ones pass.
bool gOk = true;

void Say(const std::string& text) { std::printf("%s\n", text.c_str()); }

void Section(const std::string& title) { std::printf("\n=== %s ===\n", title.c_str()); }

// Prints mark before each line of text. A final line feed ends its line and opens no further one:
// "a\nb\n" gives two marked lines. Empty text prints nothing, so Ctl can pass an empty error
// stream without a check.
void Indented(const std::string& text, const char* mark = "    ") {
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        std::printf("%s%s\n", mark, text.substr(start, end - start).c_str());
        // On a last line without a line feed, end is npos: the huge count above is cut by substr
        // to what is left, and the start must be set to the size here, since npos + 1 would wrap
        // to 0 and begin again.
        start = end == std::string::npos ? text.size() : end + 1;
    }
}

// Ctl calls this after every run, so that what the system log received stands below the command
// that caused it.
void ShowLog() {
    for (const vorntest::LogLine& line : vorntest::TakeLogLines()) {
        std::printf("    (system log) %s\n", line.text.c_str());
    }
}

// Gives a word as one would type it in bash. A plain word stays bare; an empty one or one with a
// blank, quote, backslash, dollar sign or line feed becomes $'...', where a line feed turns into
// the two characters \n and the shown command keeps to one line.
std::string Quoted(const std::string& word) {
    if (!word.empty() && word.find_first_of(" \t\n\"'\\$") == std::string::npos) return word;
    std::string quoted = "$'";
    for (const char c : word) {
        if (c == '\n') quoted += "\\n";
        else if (c == '\'' || c == '\\') quoted += std::string("\\") + c;
        else quoted += c;
    }
    return quoted + "'";
}

// Runs vornsshctl, shows the command and everything it printed, and checks its exit status.
CommandResult Ctl(const std::vector<std::string>& args, int expected = 0, const std::string& input = "") {
    std::string shown = "$ vornsshctl";
    for (const std::string& arg : args) shown += " " + Quoted(arg);
    Say(shown);
    // The command should be visible while it runs, as some runs wait for seconds before they
    // return.
    std::fflush(stdout);
    std::vector<std::string> argv = {VORNSSHCTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    // The error stream is kept apart so that it can be shown with a mark of its own, below the
    // normal output and not mixed into it.
    const CommandResult run = vorntest::RunCommand(argv, input, 90s, vorntest::ErrorStream::Apart);
    Indented(run.output);
    Indented(run.errors, "    (stderr) ");
    if (run.status != 0) std::printf("    (exit status %d)\n", run.status);
    if (run.status != expected) {
        std::printf("    UNEXPECTED: the exit status should be %d\n", expected);
        gOk = false;
    }
    ShowLog();
    return run;
}

void Expect(bool condition, const std::string& what) {
    Say(std::string(condition ? "    -> " : "    UNEXPECTED: not so: ") + what);
    // With &= a later success cannot cover an earlier failure.
    gOk &= condition;
}

void ShowUnit(vorntest::ServiceManager& manager) {
    // Enabled is judged by the unit's link in the manager's wants folder, not by asking the
    // manager, so it shows what is on disk, apart from whether the daemon runs.
    const bool linked = vorntest::PathExists(manager.WantsFolder() + "/" + kUnit);
    std::printf("    (the manager says) %s is %s, main process %u, %s\n", kUnit,
                manager.Property(kUnit, "ActiveState").c_str(), manager.MainPid(kUnit),
                linked ? "enabled" : "not enabled");
    manager.TakeJobEnds();
}

void ShowTop(int lines) {
    const std::string content = vorntest::ReadFile(kSshdConfig);
    std::printf("    (top of %s)\n", kSshdConfig);
    size_t start = 0;
    // Stops early when the file has fewer lines than asked for.
    for (int i = 0; i < lines && start < content.size(); ++i) {
        const size_t end = content.find('\n', start);
        std::printf("      %s\n", content.substr(start, end - start).c_str());
        start = end == std::string::npos ? content.size() : end + 1;
    }
}

// The lines that say something: the file without its comments and blank lines.
void ShowSettingLines() {
    const std::string content = vorntest::ReadFile(kSshdConfig);
    std::printf("    (%s without its comments)\n", kSshdConfig);
    for (size_t start = 0; start < content.size();) {
        const size_t end = content.find('\n', start);
        const std::string line = content.substr(start, end - start);
        // Only a # in the very first column makes a line a comment here; an indented one would be
        // printed.
        if (!line.empty() && line[0] != '#') std::printf("      %s\n", line.c_str());
        start = end == std::string::npos ? content.size() : end + 1;
    }
}

// A fake daemon process of a client: what a session of it looks like in the process table.
struct Fake {
    // Points at a string literal in Walk, so it stays valid as long as the program runs.
    const char* client;
    std::unique_ptr<FakeSshd> process;
    std::string title;
    // Such a process is one that the library leaves out, so it should still be running after its
    // client's sessions are killed.
    bool otherNamespace;
};

void ShowFakes(std::vector<Fake>& fakes) {
    std::this_thread::sleep_for(100ms);  // a signalled process takes a moment to end
    for (Fake& f : fakes) {
        // Finish is asked for the process's fate only once it no longer runs, so showing the list
        // does not touch the fakes still needed by later steps.
        const bool running = f.process->Running();
        std::printf("    (fake) %-6d %-7s %-32s %s%s\n", f.process->pid(), f.client, f.title.c_str(),
                    running ? "running" : vorntest::FateName(f.process->Finish()),
                    f.otherNamespace ? "  (in a PID namespace of its own)" : "");
    }
}

// The title of the first process whose title begins with one of prefixes; "" if none.
std::string ProcessTitle(const std::vector<std::string>& prefixes) {
    DIR* proc = opendir("/proc");
    std::string found;
    // Ends at the first match, at the end of the folder, or at once when /proc could not be
    // opened; the last two return "".
    while (dirent* entry = proc != nullptr && found.empty() ? readdir(proc) : nullptr) {
        // Entries that are not processes, such as "self" or ".", give 0 and are passed over.
        if (std::atoi(entry->d_name) <= 0) continue;
        std::string title = vorntest::ReadFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        // The kernel separates the arguments with NULs: "sleep\0120\0" becomes "sleep 120 " and,
        // with the end trimmed, "sleep 120". For an empty command line find_last_not_of gives
        // npos, npos + 1 is 0, and the erase leaves it empty.
        std::replace(title.begin(), title.end(), '\0', ' ');
        title.erase(title.find_last_not_of(' ') + 1);
        for (const std::string& prefix : prefixes) {
            // Only a match at position 0 counts. A shell started as "sh -c ... exec sleep 120"
            // also holds the words "sleep 120", but it does not begin with them.
            if (title.rfind(prefix, 0) == 0) found = title;
        }
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

// Looks every 10 ms for up to 20 seconds and returns "" when the time is up, so a caller must test
// for an empty title. It looks at least once.
std::string AwaitProcess(const std::vector<std::string>& prefixes) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string title;
    while ((title = ProcessTitle(prefixes)).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return title;
}

// The command stays one argument: ssh hands it to the login shell on the other side, which then
// interprets its semicolons and exec.
std::vector<std::string> SshCommand(const std::string& command) {
    std::vector<std::string> argv = vorntest::SshToTestDaemon();
    argv.push_back(command);
    return argv;
}

// The steps build on each other and cannot be reordered freely: the registered texts decide which
// sessions later steps reach, the saved file contents are compared after later changes, and the
// last stop works only once every client has gone.
void Walk(vorntest::ServiceManager& manager) {
    Section("The sandbox");
    Say("libvornssh is the library through which the programs of a system manage its SSH daemon: a\n"
        "registry of client services and the text that marks their daemon processes, the listening\n"
        "port setting, the sshd.service unit, and the daemon's cipher, key-exchange and MAC settings.\n"
        "vornsshctl is its command line. Everything below happens in a private sandbox: /etc, /usr\n"
        "and /run are the sandbox's own, and a systemd manager of its own (bus " +
        manager.BusAddress() +
        ")\n"
        "runs OpenSSH's daemon as sshd.service on 127.0.0.1:" +
        std::to_string(vorntest::kSshdUnitPort) + ", reading the sandbox's " + kSshdConfig + ".");
    Ctl({"--version"});
    Ctl({"status"});

    Section("Registering clients");
    Say("A client registers under its key with a text that the titles of its daemon processes hold.\n"
        "The daemon control knows three clients: sftpd, shell and rsync.");
    Ctl({"start"}, 1);
    Say("    -> no client has registered yet (there is not even a reference file): nothing starts.");
    // This text is what ties the real login to the "shell" client: its daemon process is titled
    // "sshd: root@notty" or "sshd-session: root@notty", and both hold "root@notty". The port
    // change further down ends the login for that reason.
    Ctl({"register", "shell", "root@notty"});
    Ctl({"register", "sftpd", "bob"});
    Ctl({"register", "rsync", "backup"});
    Say("A value that would forge a line of the reference file is refused:");
    Ctl({"register", "rsync", "x\"\nshell=\"bob"}, 2);  // the library's own rule, applied by the tool first
    Ctl({"list"});
    Ctl({"list", "--json"});
    Indented(vorntest::ReadFile("/usr/vorn/etc/sshd.reference"), "    (/usr/vorn/etc/sshd.reference) ");

    Section("Starting the daemon for its clients");
    Ctl({"start"});
    ShowUnit(manager);

    Section("Sessions");
    Say("A real SSH login as root, and fake daemon processes of the other clients, titled as the\n"
        "daemon titles its sessions, one of them in a PID namespace of its own:");
    CommandResult login;
    // The login must stay open while the main thread goes on, so it runs in a thread, which alone
    // writes login until the join. The exec replaces the shell by sleep, which gives the process a
    // title beginning with "sleep 120" to wait for.
    std::thread client(
        [&login] { login = vorntest::RunCommand(SshCommand("echo logged-in; exec sleep 120"), "", 60s); });
    // OpenSSH before 9.8 titles a session's processes "sshd: ...", later ones "sshd-session: ...".
    const bool commandRuns = !AwaitProcess({"sleep 120"}).empty();
    const std::string served = AwaitProcess({"sshd: root@notty", "sshd-session: root@notty"});
    Expect(commandRuns && !served.empty(), "root is logged in over SSH, its command runs" +
                                               (served.empty() ? std::string() : ", served by \"" + served + "\""));
    // The fakes take the form of title that this daemon uses: "sshd-session: root@notty" is cut
    // after its first blank to "sshd-session: ", and the first fake becomes "sshd-session: bob
    // [priv]".
    const std::string prefix = served.empty() ? "sshd: " : served.substr(0, served.find(' ') + 1);
    std::vector<Fake> fakes;
    for (const auto& [name, user, other] :
         {std::tuple {"sftpd", "bob [priv]", false}, std::tuple {"sftpd", "bob@notty", false},
          std::tuple {"sftpd", "bob@pts/3", true}, std::tuple {"rsync", "backup@notty", false}}) {
        const std::string title = prefix + user;
        fakes.push_back({name, std::make_unique<FakeSshd>(title, other), title, other});
    }
    ShowFakes(fakes);
    Say("What a kill or reload of each client would reach, as the library decides it: the daemon's\n"
        "listener and processes of other PID namespaces are left out.");
    Ctl({"sessions"});
    Ctl({"sessions", "sftpd", "--json"});
    Ctl({"status"});

    Section("The port setting");
    Ctl({"port"});
    Say("A change of the port ends the \"shell\" client's sessions, and only those:");
    Ctl({"port", "set", "2222"});
    // login may be read only after this. The closed connection ends ssh, and with it the thread;
    // ssh reports a connection error as 255, whereas the remote command's own end would give that
    // command's status.
    client.join();
    Expect(login.status == 255 && login.output.find("logged-in") != std::string::npos,
           "the SSH login ended: its connection was closed (ssh exit status " + std::to_string(login.status) + ")");
    if (login.status != 255) Indented(login.output, "    (ssh) ");
    ShowFakes(fakes);
    Ctl({"port"});
    Indented(vorntest::ReadFile("/etc/vorninfo.conf"), "    (/etc/vorninfo.conf) ");
    Say("Turning the port setting into the daemon's listening port is the platform's job, outside this\n"
        "library: the daemon still listens on " +
        std::to_string(vorntest::kSshdUnitPort) + ".");

    Section("Signalling a client's sessions");
    Ctl({"reload", "rsync"});
    Ctl({"kill", "sftpd"});
    ShowFakes(fakes);
    Ctl({"sessions"});

    Section("The daemon's settings");
    Ctl({"conf"});
    Ctl({"conf", "set", "--ciphers", "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com", "--macs",
         "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com"});
    Say("The new lines stand on top, above the Include line and every other line; the lines of a\n"
        "list not given stay as they are:");
    ShowSettingLines();
    Ctl({"check"});
    Ctl({"conf", "--json"});
    Say("A list that would add a directive of the caller's choosing is refused, and nothing changes:");
    // Kept for two checks, after this refusal and after the misspelt algorithm below. No step in
    // between may change the file, or the second check would fail.
    const std::string rewritten = vorntest::ReadFile(kSshdConfig);
    Ctl({"conf", "set", "--ciphers", "aes128-ctr\nPermitRootLogin yes"},
        2);  // the library's own rule, applied by the tool first
    Expect(vorntest::ReadFile(kSshdConfig) == rewritten, std::string(kSshdConfig) + " is unchanged");
    Ctl({"restart"});
    ShowUnit(manager);

    Section("A change that cannot lock the administrator out");
    Say("A misspelt algorithm passes the library, and the daemon would then refuse to start. The tool\n"
        "asks OpenSSH which names this daemon offers (ssh -Q) and refuses it before anything is written\n"
        "(a try would also have the daemon check the change first, and restart nothing when it refuses):");
    // Taken after the restart above, which gives the daemon a new process. The same number after
    // the refused change then proves that no restart took place.
    const uint32_t listener = manager.MainPid(kUnit);
    Ctl({"conf", "set", "--kex", "curve25519-sha256,no-such-kex", "--try", "30"}, 2);
    Expect(vorntest::ReadFile(kSshdConfig) == rewritten && manager.MainPid(kUnit) == listener,
           "the file is as it was and the daemon kept running, never restarted");
    Say("An accepted change is applied and the daemon restarted; only \"vornsshctl confirm\" from a new\n"
        "login through the restarted daemon keeps it, which proves that new logins work. A confirm from\n"
        "here, in no SSH session, is refused:");
    CommandResult trying;
    // The command waits for its confirmation, which the main thread has to give meanwhile. It runs
    // without Ctl, so that only the main thread prints and touches gOk; its output is shown after
    // the join.
    std::thread waiting([&trying] {
        trying = vorntest::RunCommand({VORNSSHCTL_PATH, "conf", "set", "--kex", "curve25519-sha256", "--try", "30"}, "",
                                      90s, vorntest::ErrorStream::Apart);
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The socket's appearance tells that the try now waits for its confirm; an earlier one would
    // find nothing to confirm. After 30 seconds the walk goes on regardless, and the checks below
    // report what failed.
    while (!vorntest::PathExists("/run/vornsshctl/confirm.sock") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    // Has to come before the real confirm, while the try is still open: the refusal is then due to
    // the missing SSH session and must leave the try waiting.
    Ctl({"confirm"}, 1);
    const CommandResult fresh = vorntest::RunCommand(SshCommand(std::string(VORNSSHCTL_PATH) + " confirm"), "", 30s,
                                                     vorntest::ErrorStream::Apart);
    Say("$ ssh root@127.0.0.1 vornsshctl confirm     (a new login)");
    Indented(fresh.output);
    Indented(fresh.errors, "    (stderr) ");
    Expect(fresh.status == 0, "the new login confirmed it");
    // trying belongs to the other thread until here.
    waiting.join();
    Say("$ vornsshctl conf set --kex curve25519-sha256 --try 30     (what the waiting command printed)");
    Indented(trying.output);
    Expect(trying.status == 0, "the try ended with exit status 0: the new settings stay");
    ShowTop(3);
    Say("A change nobody confirms goes back by itself (here after 2 seconds):");
    // Taken anew, because the confirmed key-exchange line has changed the file since rewritten was
    // saved: going back means back to this state.
    const std::string confirmed = vorntest::ReadFile(kSshdConfig);
    // Returns only when the 2 seconds have passed and the change is undone, with status 1, so the
    // file can be compared right after it.
    Ctl({"conf", "set", "--macs", "hmac-sha2-256", "--try", "2"}, 1);
    Expect(vorntest::ReadFile(kSshdConfig) == confirmed, std::string(kSshdConfig) + " is back, byte for byte");
    ShowUnit(manager);

    Section("The last client goes");
    Ctl({"unregister", "shell"});
    Ctl({"unregister", "sftpd"});
    Say("rsync still needs the daemon: a stop restarts it instead.");
    Ctl({"stop"});
    ShowUnit(manager);
    Ctl({"unregister", "rsync"});
    Ctl({"stop"});
    ShowUnit(manager);
    Ctl({"restart"});
    Say("    -> a restart only restarts a running daemon: nothing happened.");
    Ctl({"status"});
    for (Fake& f : fakes) f.process->Finish();
}

bool PrepareLogin() {
    // The session's shell reads its start files from the home folder: it gets an empty one.
    if (mount("tmpfs", "/root", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) return false;
    return vorntest::AuthorizeClientKey().status == 0;
}

}  // namespace

int main() {
    // Comes before everything else, since the steps after it mount over /root and write below /etc
    // and /run.
    if (!vorntest::EnterSandbox()) return 1;
    // Line by line even into a pipe or file, where stdout would otherwise hold back whole blocks
    // and show a step long after it ran.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!vorntest::HaveSystemd() || !vorntest::HaveSshd() || access("/usr/bin/ssh", X_OK) != 0) {
        Say("systemd, dbus-user-session, openssh-server or openssh-client is missing (scripts/setup.sh installs "
            "them).");
        return 1;
    }
    if (!vorntest::UsePrivateNetwork()) {
        Say("cannot make a network namespace of its own.");
        return 1;
    }
    try {
        // The manager's services see the mounts made before it starts: the empty /root first.
        const std::string unit = vorntest::SystemConfigSshdUnitFile(vorntest::ReadFile(kSshdConfig));
        if (!PrepareLogin()) {
            Say("cannot prepare the SSH login.");
            return 1;
        }
        // Declared before bus, so it is destroyed after it: the address never outlives the manager
        // it leads to.
        vorntest::ServiceManager manager;
        const vorntest::SystemBusAddress bus(manager.BusAddress());
        // The sessions' programs and the manager's own services (a try's timer) find the manager
        // where a real system has it: its bus at the system bus's address, in the sandbox's /run.
        std::error_code ec;
        // The error code keeps these two calls from throwing. A failure here is not reported by
        // itself; it would show in the steps that need the bus at this address.
        std::filesystem::create_directories("/run/dbus", ec);
        std::filesystem::create_symlink(manager.RuntimeFolder() + "/bus", "/run/dbus/system_bus_socket", ec);
        manager.WriteUnit(kUnit, unit);
        manager.TakeJobEnds();
        // Drops what the preparation logged, so that the first command of the walk shows only its
        // own lines.
        vorntest::TakeLogLines();
        Walk(manager);
    } catch (const std::exception& failure) {
        Say(failure.what());
        // An exception skips the remaining steps, whose checks then never run; without this the
        // run could still end as complete.
        gOk = false;
    }
    Say(gOk ? "\nDemonstration complete." : "\nDemonstration FAILED.");
    return gOk ? 0 : 1;
}
