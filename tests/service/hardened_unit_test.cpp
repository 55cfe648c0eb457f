// SPDX-License-Identifier: MIT
// The example client service of libvornssh(3) under its hardened unit (ProtectSystem=strict,
// ReadWritePaths=, CapabilityBoundingSet=CAP_KILL, TimeoutStopSec=), in the test's own manager,
// on a /run that the shipped tmpfiles.d entries made as a boot makes it.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "command.h"
#include "processes.h"
#include "service_fixture.h"

namespace vorntest {
namespace {

using namespace std::chrono_literals;

constexpr char kExampleUnit[] = "vornssh-example.service";
constexpr char kCallsOutput[] = "/run/vorntest/every-call.out";
// LeakSanitizer stops a program's threads at its exit by tracing them from a process of its own,
// which the unit's system call filter and capabilities forbid: the program would hang there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORNTEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VORNTEST_ADDRESS_SANITIZER)
constexpr char kSanitizerEnvironment[] = "Environment=ASAN_OPTIONS=detect_leaks=0\n";
#else
constexpr char kSanitizerEnvironment[] = "";
#endif

class HardenedUnitTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped()) return;
        manager_->WriteUnit(kDaemonUnit, SshdUnitFile());
    }

    // The example unit as shipped, with its program where this build has it, the manager's bus,
    // and the given lines of [Service] on top (a drop-in, as an administrator would add one).
    void WriteExampleUnit(const std::string& serviceLines) {
        const std::string dropIns = manager_->UnitFolder() + "/" + kExampleUnit + ".d";
        mkdir(dropIns.c_str(), 0755);
        WriteFile(dropIns + "/test.conf", "[Service]\nEnvironment=DBUS_SYSTEM_BUS_ADDRESS=" + manager_->BusAddress() +
                                              "\n" + kSanitizerEnvironment + serviceLines);
        manager_->WriteUnit(kExampleUnit, ReadFile(EXAMPLE_UNIT));
    }

    // What a boot does before any service starts.
    static void MakeTheFoldersOfTmpfiles() {
        const CommandResult made = RunCommand({"systemd-tmpfiles", "--create", TMPFILES_CONF});
        ASSERT_EQ(made.status, 0) << made.output;
        for (const auto& [path, mode] : {std::pair {"/run/vorn", 0755u}, std::pair {"/run/vorn/lock", 0700u}}) {
            struct stat info {};
            ASSERT_EQ(stat(path, &info), 0) << path;
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
            EXPECT_EQ(info.st_mode & 07777, mode) << path;
            EXPECT_EQ(info.st_uid, 0u) << path;
        }
    }
};

// Waits (10 s) until the fake daemon process has ended, so that its fate is the signal it got.
void AwaitEnd(const FakeSshd& session) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (session.Running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
}

std::string AwaitContent(const std::string& path, const std::string& content) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(path) != content && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return ReadFile(path);
}

// The example program as an integrator runs it: it registers and starts the daemon, its SIGHUP
// hangs up its sessions, and its stop (SIGTERM) ends its sessions, unregisters and stops the
// daemon, with the unit's result "success". The sessions are another user's: CAP_KILL is what
// reaches them. Before the boot's folders exist the unit cannot even be set up.
TEST_F(HardenedUnitTest, TheExampleServiceWorksUnderItsHardenedUnitFromTheFirstBoot) {
    WriteExampleUnit(std::string("ExecStart=\nExecStart=") + EXAMPLE_PROGRAM + " sftpd vornexample\n");
    EXPECT_EQ(manager_->RunJob("StartUnit", kExampleUnit), "failed") << "ReadWritePaths= named no folder";
    EXPECT_EQ(manager_->Property(kExampleUnit, "Result", true), "exit-code");
    EXPECT_FALSE(PathExists(kReference)) << "the program ran";

    MakeTheFoldersOfTmpfiles();
    FakeSshd hungUp("sshd: vornexample@pts/0", false, kNobody);
    ASSERT_EQ(manager_->RunJob("StartUnit", kExampleUnit), "done");
    EXPECT_EQ(AwaitContent(kReference, "sftpd=\"vornexample\"\n"), "sftpd=\"vornexample\"\n");
    AwaitState(kDaemonUnit, "active");
    const auto enabled = std::chrono::steady_clock::now() + 10s;
    while (!Linked() && std::chrono::steady_clock::now() < enabled) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(Linked()) << "the start enables the daemon";

    ASSERT_EQ(kill(static_cast<pid_t>(manager_->MainPid(kExampleUnit)), SIGHUP), 0);
    AwaitEnd(hungUp);
    EXPECT_EQ(FateName(hungUp.Finish()), std::string(FateName(Fate::HungUp)));

    FakeSshd killed("sshd: vornexample@notty", false, kNobody);
    ASSERT_EQ(manager_->RunJob("StopUnit", kExampleUnit), "done");
    EXPECT_EQ(manager_->Property(kExampleUnit, "Result", true), "success") << "a call of its stop failed";
    AwaitEnd(killed);
    EXPECT_EQ(FateName(killed.Finish()), std::string(FateName(Fate::Killed)));
    EXPECT_EQ(ReadFile(kReference), "");
    EXPECT_EQ(State(), "inactive");
    EXPECT_FALSE(Linked());
}

// Every function of the library, called once under the same hardening, with /etc added to
// ReadWritePaths= as the unit's comment says a caller of the port and settings writers must, on
// a thread with the stack the manual asks for. The sessions are another user's.
TEST_F(HardenedUnitTest, EveryFunctionWorksUnderTheHardenedUnit) {
    MakeTheFoldersOfTmpfiles();
    WriteExampleUnit(std::string("Type=oneshot\nExecStart=\nExecStart=") + EVERY_CALL +
                     "\nReadWritePaths=/etc\nStandardOutput=truncate:" + kCallsOutput + "\n");
    FakeSshd killed("sshd: vornexample@pts/1", false, kNobody);
    FakeSshd hungUp("sshd: vornrsync@notty", false, kNobody);

    ASSERT_EQ(manager_->RunJob("StartUnit", kExampleUnit), "done");

    EXPECT_EQ(ReadFile(kCallsOutput),
              "VORNServiceSSHRegister sftpd 0\n"
              "VORNServiceSSHRegister rsync 0\n"
              "VORNServiceSSHIsRegister 1\n"
              "VORNServiceSSHPortGet 22\n"
              "VORNServiceSSHPortSet 0\n"
              "VORNServiceSSHConfGet 2222\n"
              "VORNServiceSSHConfSet 0\n"
              "VORNServiceSSHSSHDStart 0\n"
              "VORNServiceSSHSSHDRestart 0\n"
              "VORNServiceSSHReloadByKey 0\n"
              "VORNServiceSSHKillByKey 0\n"
              "VORNServiceSSHUnRegister 0\n"
              "VORNServiceSSHSSHDStop 0\n");
    AwaitEnd(killed);
    AwaitEnd(hungUp);
    EXPECT_EQ(FateName(killed.Finish()), std::string(FateName(Fate::Killed)));
    EXPECT_EQ(FateName(hungUp.Finish()), std::string(FateName(Fate::HungUp)));
    EXPECT_EQ(ReadFile(kReference), "rsync=\"vornrsync\"\n");
    EXPECT_EQ(ReadFile(kSettings), "ssh_port=\"2222\"\n");
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config").rfind("Ciphers aes128-ctr,aes256-ctr\n", 0), 0u);
    EXPECT_EQ(State(), "active");
    EXPECT_TRUE(Linked());
    std::vector<JobEnd> daemonJobs;
    for (const JobEnd& end : manager_->TakeJobEnds()) {
        if (end.unit == kDaemonUnit) daemonJobs.push_back(end);
    }
    const std::vector<JobEnd> startRestartRestart(3, JobEnd {kDaemonUnit, "done"});
    EXPECT_EQ(daemonJobs, startRestartRestart) << "the start, the restart, and the stop's restart";
}

}  // namespace
}  // namespace vorntest
