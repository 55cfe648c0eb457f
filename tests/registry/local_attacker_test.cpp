// SPDX-License-Identifier: MIT
// What a local user without privileges can do to the registry and the port setting: hold locks
// on the data files, open the lock files, or own the lock folder and plant links in it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "library_fixture.h"
#include "processes.h"
#include "vorncore.h"
#include "vornssh.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;

class LocalAttackerTest : public LibraryTest {
protected:
    // Every writer's call, each as a caller would make it.
    static int Writes() {
        if (VORNServiceSSHRegister("sftpd", "bob") != 0) return 1;
        if (VORNServiceSSHUnRegister("sftpd") != 0) return 2;
        if (VORNServiceSSHPortSet(2222) != 0) return 3;
        return 0;
    }

    static std::vector<std::string> LockFiles() {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("/run/vorn/lock")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(LocalAttackerTest, LocksHeldOnTheDataFilesDelayNoWriter) {
    WriteFile(kReference, "shell=\"alice\"\n", 0644);
    WriteFile(kSettings, "ssh_port=\"22\"\n", 0644);
    for (const int operation : {LOCK_SH, LOCK_EX}) {
        SCOPED_TRACE(operation == LOCK_SH ? "shared" : "exclusive");
        const HeldFlock onReference(kReference, kNobody, operation);
        const HeldFlock onSettings(kSettings, kNobody, operation);
        const int status = RunInChild(Writes, std::chrono::seconds(4));
        EXPECT_EQ(status, 0) << (status == kTimedOut ? "a writer waited for nobody's lock" : "a writer failed");
        ASSERT_EQ(VORNServiceSSHPortSet(22), 0);
    }
    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\n");
}

TEST_F(LocalAttackerTest, NobodyCanOpenALockFile) {
    ASSERT_EQ(Writes(), 0);
    const std::vector<std::string> locks = LockFiles();
    ASSERT_EQ(locks.size(), 3u) << "the registry's, the reference file's and the settings file's";
    for (const std::string& name : locks) {
        const std::string path = "/run/vorn/lock/" + name;
        struct stat info {};
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
        EXPECT_EQ(info.st_uid, 0u) << name;
        const int opened = RunInChild([&] {
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 2;
            return open(path.c_str(), O_RDONLY) < 0 ? 0 : 1;
        });
        EXPECT_EQ(opened, 0) << "nobody opened " << name;
    }
}

// Links planted at the lock files' names in a folder of nobody's must not make a root caller
// create or open their targets: every writer fails with the lock error instead.
TEST_F(LocalAttackerTest, LinksPlantedInALockFolderOfNobodysAreNeverFollowed) {
    ASSERT_EQ(Writes(), 0);
    const std::vector<std::string> locks = LockFiles();
    ResetLibraryFiles();
    WriteFile(kReference, "sftpd=\"bob\"\n");
    ASSERT_EQ(mkdir("/run/vorn", 0755), 0);
    ASSERT_EQ(mkdir("/run/vorn/lock", 0755), 0);
    ASSERT_EQ(chown("/run/vorn/lock", kNobody, kNobody), 0);
    std::vector<std::string> targets;
    for (const std::string& name : locks) {
        targets.push_back("/run/target-" + name);
        ASSERT_EQ(symlink(targets.back().c_str(), ("/run/vorn/lock/" + name).c_str()), 0);
    }
    FakeSshd bob("sshd: bob@notty");
    TakeLogLines();

    EXPECT_EQ(VORNServiceSSHRegister("shell", "alice"), -1);
    EXPECT_EQ(VORNServiceSSHUnRegister("sftpd"), -1);
    ExpectLog({{kError, "core_lock.cpp", "Lock folder /run/vorn/lock belongs to uid 65534 .*; refusing it\\."},
               {kError, "ssh_register.cpp", "Lock failed\\." + PlatformError(VLIBC_ERR_LOCK)},
               {kError, "core_lock.cpp", "Lock folder /run/vorn/lock belongs to uid 65534 .*; refusing it\\."},
               {kError, "ssh_unregister.cpp", "Lock failed\\." + PlatformError(VLIBC_ERR_LOCK)}});
    EXPECT_EQ(VORNServiceSSHPortSet(2222), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
    ExpectLog({{kError, "core_lock.cpp", "Lock folder /run/vorn/lock belongs to uid 65534 .*; refusing it\\."},
               {kError, "ssh_port_set.cpp", "Failed to set ssh port \\[.*\\]"}});

    for (const std::string& target : targets) EXPECT_FALSE(PathExists(target)) << target;
    EXPECT_EQ(ReadFile(kReference), "sftpd=\"bob\"\n");
    EXPECT_FALSE(PathExists(kSettings));
    EXPECT_EQ(bob.Finish(), Fate::Spared);
}

}  // namespace
}  // namespace vorntest
