/*
 * Gives the service tests a daemon unit to run and a service manager of their own. The suite
 * enters a private network once; each test then gets a fresh manager and a bus address that points
 * at it. Job ends and log lines left from starting up are dropped, so a test sees only what it
 * causes itself.
 */
#include "service_fixture.h"

#include <sys/stat.h>

#include <filesystem>

namespace vorntest {

std::string SshdUnit(const std::string& extra) {
    const std::string config = std::string(kDaemonFolder) + "/sshd_config";
    WriteFile(config, "Port " + std::to_string(kDaemonPort) + "\nListenAddress 127.0.0.1\nHostKey " + TestHostKey() +
                          "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                          "AuthorizedKeysFile " + kDaemonFolder + "/authorized_keys\n" + extra);
    // As Debian's own unit runs it.
    return std::string(kUnitHead) + "Description=OpenSSH server of the test\n[Service]\nType=notify\n" +
           "ExecStart=/usr/sbin/sshd -D -f " + config + "\nExecReload=/bin/kill -HUP $MAINPID\n" +
           "KillMode=process\n" + kInstall;
}

void ServiceTest::SetUpTestSuite() {
    ASSERT_TRUE(UsePrivateNetwork()) << "cannot make a network namespace";
}

void ServiceTest::SetUp() {
    LibraryTest::SetUp();
    if (!HaveSystemd() || !HaveSshd()) GTEST_SKIP() << "systemd, dbus-user-session or openssh-server missing";
    mkdir("/run/sshd", 0755);
    manager_ = std::make_unique<ServiceManager>();
    bus_ = std::make_unique<SystemBusAddress>(manager_->BusAddress());
    manager_->TakeJobEnds();
    TakeLogLines();
}

void ServiceTest::TearDown() {
    // The address goes before the manager it was made from. After a skip both are still null, and
    // the resets do nothing.
    bus_.reset();
    manager_.reset();
}

void ServiceTest::StartDirectly(const std::string& unit, bool enable) {
    if (enable) manager_->Enable(unit);
    ASSERT_EQ(manager_->RunJob("StartUnit", unit), "done");
    ASSERT_EQ(State(unit), "active");
    // Drops the end of this start, so that a test counts only the jobs of the calls it checks.
    manager_->TakeJobEnds();
}

}  // namespace vorntest
