// SPDX-License-Identifier: MIT
// End to end: the library starts OpenSSH's daemon for a client, a user logs in over SSH, and
// the session ends when the port changes through the library.
#include <dirent.h>
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "command.h"
#include "service_fixture.h"
#include "vornssh.h"

namespace vorntest {
namespace {

using namespace std::chrono_literals;

// The pid and command line (arguments joined by blanks) of the first process whose command
// line begins with prefix; {0, ""} if none.
std::pair<pid_t, std::string> FindProcess(const std::string& prefix) {
    DIR* proc = opendir("/proc");
    std::pair<pid_t, std::string> found {0, ""};
    while (dirent* entry = proc != nullptr ? readdir(proc) : nullptr) {
        const pid_t pid = std::atoi(entry->d_name);
        if (pid <= 0) continue;
        std::string title = ReadFile("/proc/" + std::string(entry->d_name) + "/cmdline");
        std::replace(title.begin(), title.end(), '\0', ' ');
        title.erase(title.find_last_not_of(' ') + 1);
        if (title.rfind(prefix, 0) == 0) {
            found = {pid, title};
            break;
        }
    }
    if (proc != nullptr) closedir(proc);
    return found;
}

// Since OpenSSH 9.8 the daemon hands each connection to a program of its own, sshd-session,
// whose processes are titled "sshd-session: root@notty" where older daemons say "sshd: ...".
constexpr char kSessionProgram[] = "/usr/lib/openssh/sshd-session";
constexpr const char* kTitlePrefixes[] = {"sshd: ", "sshd-session: "};

// The daemon process that serves the user's session, whichever title the installed daemon gives it;
// the prefix it was found under.
struct Session {
    pid_t pid = 0;
    std::string prefix;
    std::string title;
};

Session FindSession(const std::string& user) {
    for (const char* prefix : kTitlePrefixes) {
        const auto [pid, title] = FindProcess(prefix + user + "@");
        if (pid != 0) return {pid, prefix, title};
    }
    return {};
}

// The user's shell reads its start files from the home folder: the session gets an empty one,
// so that nothing of the machine's own /root runs, or changes.
class SshLoginTest : public ServiceTest {
protected:
    void SetUp() override {
        ASSERT_EQ(mount("tmpfs", "/root", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0);
        ServiceTest::SetUp();
    }
    void TearDown() override {
        ServiceTest::TearDown();
        umount2("/root", MNT_DETACH);
    }
};

TEST_F(SshLoginTest, ASessionEndsWhenThePortChanges) {
    if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "openssh-client missing";
    manager_->WriteUnit(kDaemonUnit, SshdUnitFile());  // makes the daemon's folder
    const CommandResult made = AuthorizeClientKey();
    ASSERT_EQ(made.status, 0) << made.output;

    ASSERT_EQ(VORNServiceSSHRegister("sftpd", "sftp-user"), 0);
    ASSERT_EQ(VORNServiceSSHSSHDStart(), 0);
    ASSERT_EQ(State(), "active");
    const uint32_t listener = manager_->MainPid(kDaemonUnit);

    CommandResult session;
    std::thread client([&session] {
        std::vector<std::string> argv = SshToTestDaemon();
        argv.emplace_back("echo logged-in; exec sleep 61");
        session = RunCommand(argv, "", 30s);
    });
    // The daemon process that serves the session, once the user's command runs in it.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (FindProcess("sleep 61").first == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const Session served = FindSession("root");
    if (served.pid == 0) {
        client.join();
        FAIL() << "no session: " << session.output;
    }
    // The title is the one the installed daemon gives its sessions.
    EXPECT_EQ(served.prefix, access(kSessionProgram, X_OK) == 0 ? "sshd-session: " : "sshd: ") << served.title;
    const std::string value = served.title.substr(served.prefix.size());  // e.g. "root@notty"
    RecordProperty("session_title", served.title);
    ASSERT_EQ(VORNServiceSSHRegister("shell", value.c_str()), 0);

    EXPECT_EQ(VORNServiceSSHPortSet(2222), 0);

    client.join();
    EXPECT_FALSE(session.timedOut);
    EXPECT_EQ(session.status, 255) << session.output;  // the connection was closed under it
    EXPECT_NE(session.output.find("logged-in"), std::string::npos) << session.output;
    // The daemon's session process is gone (the user's command, without a terminal to hang up,
    // is left to the manager's clean-up of the unit).
    EXPECT_EQ(FindSession("root").pid, 0) << FindSession("root").title;
    // The daemon itself goes on listening.
    EXPECT_EQ(State(), "active");
    EXPECT_EQ(manager_->MainPid(kDaemonUnit), listener);
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{kDaemonUnit, "done"}}));
    ExpectLog({});
}

}  // namespace
}  // namespace vorntest
