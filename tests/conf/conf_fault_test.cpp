// SPDX-License-Identifier: MIT
// Rewrites that meet a full disk, a read-only folder, a folder that cannot be flushed and a
// lock held elsewhere: the old file stays, no temporary file is left, the code tells why.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "conf_fixture.h"
#include "processes.h"
#include "vorn/unique_fd.h"
#include "vorncore.h"

namespace vorntest {
namespace {

class ConfFaultTest : public ConfTest {};

// A tmpfs of a few pages of the test's own over "/etc/ssh".
class SmallSshFolder {
public:
    explicit SmallSshFolder(int kib) {
        const std::string options = "size=" + std::to_string(kib) + "k,mode=0755";
        if (mount("tmpfs", kSshFolder, "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("cannot mount tmpfs");
    }
    SmallSshFolder(const SmallSshFolder&) = delete;
    SmallSshFolder& operator=(const SmallSshFolder&) = delete;
    ~SmallSshFolder() { umount2(kSshFolder, MNT_DETACH); }

    // Takes all the space but about `left` bytes with a file "filler".
    static void Fill(size_t left) {
        const vorn::UniqueFd fd(open("/etc/ssh/filler", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd) throw std::runtime_error("cannot create the filler");
        const std::string chunk(65536, 'f');
        off_t written = 0;
        for (;;) {
            const ssize_t n = write(fd.get(), chunk.data(), chunk.size());
            if (n <= 0) break;
            written += n;
        }
        if (errno != ENOSPC) throw std::runtime_error("the filler stopped before the disk was full");
        if (ftruncate(fd.get(), written > static_cast<off_t>(left) ? written - static_cast<off_t>(left) : 0) != 0) {
            throw std::runtime_error("cannot shorten the filler");
        }
    }
};

TEST_F(ConfFaultTest, AFullDiskLeavesTheOldFileAndNoTemporaryFile) {
    std::string large = Fixture("debian_sshd_config");
    while (large.size() < 64 * 1024) large += "# " + std::string(78, '-') + "\n";
    const struct {
        const char* name;
        std::string before;
        size_t left;
    } cases[] = {
        // Smaller than the stream's buffer: the failure shows when it is flushed.
        {"no space, small file", Fixture("debian_sshd_config"), 0},
        {"no space, large file", large, 0},
        {"space for a part of the file", large, 16 * 1024},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SmallSshFolder folder(256);
        WriteFile(kSshdConfig, c.before);
        SmallSshFolder::Fill(c.left);
        const SSH_CONF conf = Record(22, kCiphers, kKex, kMacs);
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_conf_set.cpp");
        EXPECT_EQ(ReadFile(kSshdConfig), c.before);
        EXPECT_EQ(Entries(kSshFolder), (std::vector<std::string> {"filler", "sshd_config"}));
    }
    ExpectLog({});
}

// Root is not stopped by mode bits, but a read-only mount stops everyone.
TEST_F(ConfFaultTest, AReadOnlyFolderMakesTheRewriteFailAndChangesNothing) {
    const std::string before = Fixture("match_sshd_config");
    WriteFile(kSshdConfig, before);
    const ino_t inode = InodeOf(kSshdConfig);
    ASSERT_EQ(mount(kSshFolder, kSshFolder, nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, kSshFolder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const SSH_CONF conf = Record(22, kCiphers, kKex, kMacs);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
    // The temporary file cannot be made: a write failure of the rewrite's own.
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_conf_set.cpp");
    ASSERT_EQ(umount2(kSshFolder, MNT_DETACH), 0);
    EXPECT_EQ(ReadFile(kSshdConfig), before);
    EXPECT_EQ(InodeOf(kSshdConfig), inode);
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectLog({});
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// Makes every open of a folder fail with EIO in this process from now on: the folder's flush
// after the rename cannot happen, while every file opens as before.
void RefuseFolderOpens() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // the flags' low word
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_DIRECTORY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        _exit(90);
    }
}

struct ChildOutcome {
    int result = 0;
    int code = 0;
    char unit[64] = {};
};

TEST_F(ConfFaultTest, AFailedFlushOfTheFolderFailsAlthoughTheNewContentIsInPlace) {
    const std::string before = Fixture("debian_sshd_config");
    WriteFile(kSshdConfig, before);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Opening the lock folders is refused too once the filter stands: the rewrite's own
        // take of its lock then only nests in this hold.
        if (VLIBCFileLock(kConfLock, 5) != 0) _exit(92);
        RefuseFolderOpens();
        ChildOutcome outcome;
        const SSH_CONF conf = Record(22, kCiphers);
        outcome.result = VORNServiceSSHConfSet(&conf);
        outcome.code = VLIBCErrGet();
        std::snprintf(outcome.unit, sizeof outcome.unit, "%s", VLIBCErrorGetFile());
        _exit(write(report[1], &outcome, sizeof outcome) == sizeof outcome ? 0 : 91);
    }
    close(report[1]);
    ChildOutcome outcome;
    const ssize_t got = read(report[0], &outcome, sizeof outcome);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof outcome));
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.code, VLIBC_ERR_WRITE);
    EXPECT_STREQ(outcome.unit, "ssh_conf_set.cpp");
    EXPECT_EQ(ReadFile(kSshdConfig), std::string("Ciphers ") + kCiphers + "\n" + before);
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectDaemonAccepts();
    ExpectLog({});
}

// A process that holds the rewrite's lock until the test lets it go.
class ConfLockHolder : public CoreLockHolder {
public:
    ConfLockHolder() : CoreLockHolder(kConfLock) {}
};

TEST_F(ConfFaultTest, ARewriteThatCannotTakeTheLockChangesNothing) {
    const std::string before = Fixture("debian_sshd_config");
    WriteFile(kSshdConfig, before);
    const ino_t inode = InodeOf(kSshdConfig);
    ConfLockHolder holder;
    const SSH_CONF conf = Record(22, kCiphers);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
    EXPECT_STREQ(VLIBCErrorGetFile(), "core_lock.cpp");
    EXPECT_EQ(ReadFile(kSshdConfig), before);
    EXPECT_EQ(InodeOf(kSshdConfig), inode);
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectLog({{kError, "ssh_conf_set.cpp", "Lock failed\\." + PlatformError(VLIBC_ERR_LOCK)}});

    // The registry's lock is another one: a registration goes ahead meanwhile.
    EXPECT_EQ(VORNServiceSSHRegister("sftpd", "bob"), 0);
    ExpectLog({});
}

TEST_F(ConfFaultTest, ARewriteWaitsForAShortHold) {
    WriteFile(kSshdConfig, "Port 22\n");
    ConfLockHolder holder;
    holder.ReleaseLater(300);
    const SSH_CONF conf = Record(22, kCiphers);
    EXPECT_EQ(VORNServiceSSHConfSet(&conf), 0);
    EXPECT_EQ(ReadFile(kSshdConfig), std::string("Ciphers ") + kCiphers + "\nPort 22\n");
    holder.Release();
    // The rewrite let go of what it took: another thread, whose hold would be its own, gets the
    // lock at once.
    int taken = -1;
    std::thread([&taken] {
        taken = VLIBCFileLock(kConfLock, 0);
        VLIBCFileUnlock(kConfUnlock);
    }).join();
    EXPECT_EQ(taken, 0);
    ExpectLog({});
}

}  // namespace
}  // namespace vorntest
