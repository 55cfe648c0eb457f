// SPDX-License-Identifier: MIT
// The system-wide lock (sandboxed: "/run" is a private tmpfs).
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "core_test_util.h"
#include "log_capture.h"
#include "processes.h"
#include "sandbox.h"
#include "vorncore.h"

namespace {

using coretest::Wait;

// Tests the system-wide lock with second threads and forked processes as rival holders, and checks
// the files it keeps under /run/vorn/lock. The lock word carries a 24-bit id in its upper bits and
// the operation in its low byte, so 0x40000000 is lock 0x400000 and its file is 400000.lock. Holds
// are counted per thread: a thread may nest them, and the lock is free after as many unlocks.
// Processes pass single bytes over pipes to fix the order of steps, and a child reports through
// its exit code.
constexpr int kLock = 0x40000000;  // lock 0x400000
constexpr int kExclusive = kLock | VLIBC_LOCK_EX;
constexpr int kTryExclusive = kLock | VLIBC_LOCK_EX | VLIBC_LOCK_NB;

// Whether a thread that holds nothing can take word's lock exclusively right now.
bool OtherThreadCanTake(int word) {
    // A new thread is needed because the caller's own hold would simply nest and succeed. The low
    // byte of the word is replaced by the operation, so any word with the right id will do, and a
    // lock that was taken is given back at once.
    bool taken = false;
    std::thread other([&] {
        taken = VLIBCFileLock((word & ~0xFF) | VLIBC_LOCK_EX | VLIBC_LOCK_NB, 0) == 0;
        if (taken) VLIBCFileUnlock(word);
    });
    // The join comes before the read of taken, so the plain bool needs no further synchronisation.
    other.join();
    return taken;
}

// One byte over a pipe: the processes of a test take turns with it.
class Channel {
public:
    Channel() {
        if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    }
    // A copy would close the same two descriptors a second time.
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    ~Channel() {
        for (int fd : fds_)
            if (fd >= 0) close(fd);
    }
    // pipe sets both descriptors or the constructor marks both as -1, so looking at one is enough.
    bool ok() const { return fds_[0] >= 0; }
    bool Send(char c) { return write(fds_[1], &c, 1) == 1; }
    // The next byte, or 0 when none came within timeoutMs.
    char Receive(int timeoutMs = 10000) {
        // After a fork both processes hold both ends, so a peer that dies causes no end of file;
        // the reader finds out through the timeout. Since 0 means that nothing came, senders use
        // other bytes.
        pollfd p{fds_[0], POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, timeoutMs) == 1 && read(fds_[0], &c, 1) == 1) return c;
        return 0;
    }

private:
    int fds_[2] = {-1, -1};
};

void Sleep(long milliseconds) {
    // 300 ms becomes 0 s and 300000000 ns. When a signal interrupts the sleep, nanosleep stores
    // the time left in pause, so the loop sleeps only the rest.
    timespec pause{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

class CoreLock : public coretest::LibraryFilesTest {};

// lstat reports on a link itself, so a link in place of a folder or file is not mistaken for its
// target.
mode_t ModeOf(const char* path) {
    struct stat info {};
    EXPECT_EQ(lstat(path, &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(CoreLock, LockFileIsNamedAfterTheLockId) {
    ASSERT_FALSE(vorntest::PathExists("/run/vorn"));
    // The word 0x00AB1202 splits into id 0x00AB12 and operation 02. The file name has six hex
    // digits, so the leading zeros stay.
    ASSERT_EQ(VLIBCFileLock(0x00AB1202, 0), 0);
    struct stat info {};
    ASSERT_EQ(stat("/run/vorn/lock/00AB12.lock", &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_FALSE(OtherThreadCanTake(0x00AB1200));
    // Unlocking looks only at the id: the low byte is 00 here but was 02 when the lock was taken.
    EXPECT_EQ(VLIBCFileUnlock(0x00AB1200), 0);
    EXPECT_TRUE(OtherThreadCanTake(0x00AB1200));

    // The whole 24-bit id, with the sign bit of the word set.
    ASSERT_EQ(VLIBCFileLock(static_cast<int>(0xFEDCBA01u), 0), 0);
    // As an int this word is negative, so a shift that keeps the sign would spoil the name unless
    // the id is cut to 24 bits.
    EXPECT_TRUE(vorntest::PathExists("/run/vorn/lock/FEDCBA.lock"));
    EXPECT_EQ(VLIBCFileUnlock(static_cast<int>(0xFEDCBA00u)), 0);
}

// Nobody but root may open a lock file, or hold the lock with it: not through a lax umask.
TEST_F(CoreLock, FolderAndLockFilesAreRootsWhateverTheUmask) {
    // The extremes matter: 0000 takes no permission bits away at creation and 0777 takes all of
    // them, yet the modes must come out the same.
    for (const mode_t mask : {0000, 0022, 0077, 0777}) {
        SCOPED_TRACE(testing::Message() << "umask " << std::oct << mask);
        // The modes are only put to the test when the folder and file are created afresh under
        // each mask.
        vorntest::ResetLibraryFiles();
        umask(mask);
        ASSERT_EQ(VLIBCFileLock(kTryExclusive, 0), 0);
        // The umask belongs to the whole process, so it goes back before anything else creates
        // files.
        umask(022);
        EXPECT_EQ(ModeOf("/run/vorn"), 0755u);
        EXPECT_EQ(ModeOf("/run/vorn/lock"), 0700u);
        EXPECT_EQ(ModeOf("/run/vorn/lock/400000.lock"), 0600u);
        EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
        // Giving up root cannot be undone, hence a child. The group is changed first, because
        // after setuid the process may no longer change it.
        const int opened = vorntest::RunInChild([] {
            if (setgid(vorntest::kNobody) != 0 || setuid(vorntest::kNobody) != 0) return 2;
            return open("/run/vorn/lock/400000.lock", O_RDONLY) < 0 && errno == EACCES ? 0 : 1;
        });
        EXPECT_EQ(opened, 0) << "nobody could open the lock file";
    }
}

TEST_F(CoreLock, LockFileLeftReadableByAnEarlierBuildIsMadePrivate) {
    ASSERT_EQ(mkdir("/run/vorn", 0755), 0);
    ASSERT_EQ(mkdir("/run/vorn/lock", 0755), 0);
    vorntest::WriteFile("/run/vorn/lock/400000.lock", "", 0644);
    ASSERT_EQ(VLIBCFileLock(kTryExclusive, 0), 0);
    EXPECT_EQ(ModeOf("/run/vorn/lock/400000.lock"), 0600u);
    // Only the file's mode is tightened. A folder of root's that others can read but not write to
    // is accepted unchanged.
    EXPECT_EQ(ModeOf("/run/vorn/lock"), 0755u) << "a sound folder of an earlier build is used as it is";
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
    EXPECT_TRUE(vorntest::TakeLogLines().empty());
}

// Whoever controls the lock folder could plant a link at a lock file's name and make a root
// caller create or open any file: such a folder is refused, and left as it is.
TEST_F(CoreLock, FolderThatAnotherUserControlsIsRefused) {
    struct Case {
        const char* name;
        mode_t vornMode;
        uid_t vornOwner;
        mode_t lockMode;
        uid_t lockOwner;
        bool lockIsLink;  // "/run/vorn/lock" links to a folder of nobody's
    };
    // Each case makes one of the two folders wrong by owner, by write permission or by being a
    // link. The parent counts as well, since whoever may write to it can exchange the lock folder.
    const Case cases[] = {
        {"lock folder of nobody's", 0755, 0, 0755, vorntest::kNobody, false},
        {"lock folder that all may write to", 0755, 0, 01777, 0, false},
        {"lock folder that its group may write to", 0755, 0, 0775, 0, false},
        {"lock folder is a link", 0755, 0, 0755, vorntest::kNobody, true},
        {"parent of nobody's", 0755, vorntest::kNobody, 0700, 0, false},
        {"parent that all may write to", 0777, 0, 0700, 0, false},
    };
    vorntest::TakeLogLines();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorntest::ResetLibraryFiles();
        ASSERT_EQ(mkdir("/run/vorn", c.vornMode), 0);
        // mkdir applies the umask, so with 022 a mode of 0777 would become 0755 and the case would
        // test nothing; chmod sets the exact bits.
        ASSERT_EQ(chmod("/run/vorn", c.vornMode), 0);
        ASSERT_EQ(chown("/run/vorn", c.vornOwner, c.vornOwner), 0);
        const char* folder = c.lockIsLink ? "/run/planted" : "/run/vorn/lock";
        ASSERT_EQ(mkdir(folder, c.lockMode), 0);
        ASSERT_EQ(chmod(folder, c.lockMode), 0);
        ASSERT_EQ(chown(folder, c.lockOwner, c.lockOwner), 0);
        if (c.lockIsLink) {
            ASSERT_EQ(symlink("/run/planted", "/run/vorn/lock"), 0);
        }
        const std::string link = std::string(folder) + "/400000.lock";
        // The planted link points to a file that does not exist. Opening the lock file with
        // creation through this link would make /run/target appear, which is checked below.
        ASSERT_EQ(symlink("/run/target", link.c_str()), 0);

        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(VLIBCFileLock(kTryExclusive, 0), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
        EXPECT_STREQ(VLIBCErrorGetFile(), "core_lock.cpp");
        EXPECT_FALSE(vorntest::PathExists("/run/target"));
        EXPECT_EQ(ModeOf(folder), c.lockMode) << "the folder was repaired";
        const auto lines = vorntest::TakeLogLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, 3);
        EXPECT_EQ(lines[0].unit, "core_lock.cpp");
        EXPECT_NE(lines[0].body.find("refusing it"), std::string::npos) << lines[0].body;
        // Lies outside /run/vorn, so it is removed here by name. In the cases without a link there
        // is nothing to remove.
        std::filesystem::remove_all("/run/planted");
    }
}

TEST_F(CoreLock, LockFileThatIsNotRootsIsRefused) {
    // Both folders are in order here, so the refusal can only come from the owner of the file.
    ASSERT_EQ(mkdir("/run/vorn", 0755), 0);
    ASSERT_EQ(mkdir("/run/vorn/lock", 0700), 0);
    vorntest::WriteFile("/run/vorn/lock/400000.lock", "", 0600);
    ASSERT_EQ(chown("/run/vorn/lock/400000.lock", vorntest::kNobody, vorntest::kNobody), 0);
    vorntest::TakeLogLines();
    EXPECT_LT(VLIBCFileLock(kTryExclusive, 0), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
    const auto lines = vorntest::TakeLogLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].unit, "core_lock.cpp");
}

TEST_F(CoreLock, ProcessHoldingTheLockMakesOthersWait) {
    // One pipe for each direction, so that a process cannot read back the byte it has just sent.
    Channel toParent, toChild;
    ASSERT_TRUE(toParent.ok() && toChild.ok());
    const pid_t child = fork();
    if (child == 0) {
        if (VLIBCFileLock(kTryExclusive, 0) != 0) _exit(1);
        toParent.Send('L');
        if (toChild.Receive() != 'T') _exit(2);
        Sleep(300);
        if (VLIBCFileUnlock(kLock) != 0) _exit(3);
        // Stay alive: the parent's success must come from the release, not from an exit.
        _exit(toChild.Receive() == 'D' ? 0 : 4);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(toParent.Receive(), 'L');

    // Not held by this process: releasing it here must not touch the child's hold.
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    errno = 0;
    EXPECT_LT(VLIBCFileLock(kTryExclusive, 0), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
    EXPECT_EQ(errno, EWOULDBLOCK);
    // A shared request is turned away too while the other side holds the lock exclusively.
    EXPECT_LT(VLIBCFileLock(kLock | VLIBC_LOCK_SH | VLIBC_LOCK_NB, 0), 0);

    toChild.Send('T');
    // The child lets go about 0.3 s after 'T', well within the 2 s given here, so the call has to
    // keep trying instead of failing at the first refusal as it does with 0.
    EXPECT_EQ(VLIBCFileLock(kTryExclusive, 2), 0) << "the child releases after 0.3 s";
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
    toChild.Send('D');
    EXPECT_EQ(Wait(child), 0);
}

TEST_F(CoreLock, BlockingLockReturnsOnlyAfterRelease) {
    Channel toParent;
    ASSERT_TRUE(toParent.ok());
    const pid_t child = fork();
    if (child == 0) {
        if (VLIBCFileLock(kExclusive, 0) != 0) _exit(1);
        toParent.Send('L');
        Sleep(200);
        toParent.Send('U');  // before the release, so it is there once the parent gets in
        VLIBCFileUnlock(kLock);
        // Keeps the child alive past its unlock, so that the parent gets in through the release
        // and not through the exit.
        Sleep(200);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(toParent.Receive(), 'L');
    ASSERT_EQ(VLIBCFileLock(kExclusive, 0), 0);
    // With a timeout of 0 the byte must already be in the pipe, which proves that the child had
    // reached its release when the lock was granted.
    EXPECT_EQ(toParent.Receive(0), 'U') << "granted while the child still held it";
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
    EXPECT_EQ(Wait(child), 0);
}

TEST_F(CoreLock, HoldEndsWithTheProcess) {
    Channel toParent;
    ASSERT_TRUE(toParent.ok());
    const pid_t child = fork();
    if (child == 0) {
        if (VLIBCFileLock(kTryExclusive, 0) != 0) _exit(1);
        toParent.Send('L');
        _exit(0);  // no unlock
    }
    ASSERT_GT(child, 0);
    ASSERT_EQ(toParent.Receive(), 'L');
    // Waits until the child is gone, so that the attempt below does not race with its exit.
    ASSERT_EQ(Wait(child), 0);
    EXPECT_EQ(VLIBCFileLock(kTryExclusive, 0), 0);
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
}

TEST_F(CoreLock, NestedHoldNeedsEveryUnlock) {
    ASSERT_EQ(VLIBCFileLock(kTryExclusive, 0), 0);
    ASSERT_EQ(VLIBCFileLock(kTryExclusive, 0), 0);
    // A blocking request by the thread that already holds the lock has to nest; if it waited, it
    // would wait for itself.
    ASSERT_EQ(VLIBCFileLock(kExclusive, 0), 0);
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
    EXPECT_EQ(VLIBCFileUnlock(kLock | VLIBC_LOCK_EX), 0);  // low bits ignored
    // Three locks and two unlocks leave one hold, so others are still kept out.
    EXPECT_FALSE(OtherThreadCanTake(kLock));
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
    EXPECT_TRUE(OtherThreadCanTake(kLock));
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);  // one too many: harmless
    EXPECT_TRUE(OtherThreadCanTake(kLock));
}

TEST_F(CoreLock, HoldsBelongToTheirThread) {
    ASSERT_EQ(VLIBCFileLock(kTryExclusive, 0), 0);
    std::thread other([] {
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NONE);
        // A thread of the same process is excluded like any other holder.
        EXPECT_LT(VLIBCFileLock(kTryExclusive, 0), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
    });
    other.join();
    EXPECT_FALSE(OtherThreadCanTake(kLock)) << "another thread's unlock released this hold";
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
    EXPECT_TRUE(OtherThreadCanTake(kLock));
}

TEST_F(CoreLock, ForkedChildSharesTheHoldWithoutEndingIt) {
    ASSERT_EQ(VLIBCFileLock(kTryExclusive, 0), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The inherited hold nests, and releasing it ends only the child's share.
        if (VLIBCFileLock(kTryExclusive, 0) != 0) _exit(1);
        // The child starts with the inherited count of 1 and its own lock makes it 2, so two
        // unlocks bring it to 0. The parent counts in its own memory and still holds the lock
        // afterwards.
        VLIBCFileUnlock(kLock);
        VLIBCFileUnlock(kLock);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(Wait(child), 0);
    EXPECT_FALSE(OtherThreadCanTake(kLock));
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
    EXPECT_TRUE(OtherThreadCanTake(kLock));
}

TEST_F(CoreLock, SharedHoldsCoexist) {
    ASSERT_EQ(VLIBCFileLock(kLock | VLIBC_LOCK_SH, 0), 0);
    // Both flags start at the opposite of what is expected, so a thread that did nothing would
    // fail the test.
    bool shared = false;
    bool exclusive = true;
    std::thread other([&] {
        shared = VLIBCFileLock(kLock | VLIBC_LOCK_SH | VLIBC_LOCK_NB, 0) == 0;
        if (shared) VLIBCFileUnlock(kLock);
        exclusive = VLIBCFileLock(kTryExclusive, 0) == 0;
        if (exclusive) VLIBCFileUnlock(kLock);
    });
    other.join();
    EXPECT_TRUE(shared);
    EXPECT_FALSE(exclusive);
    EXPECT_EQ(VLIBCFileUnlock(kLock), 0);
}

TEST_F(CoreLock, UnlockOfUnheldLockSucceedsQuietly) {
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_EQ(VLIBCFileUnlock(0x12345600), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NONE);
    // Unlocking a lock that was never taken must not create its file.
    EXPECT_FALSE(vorntest::PathExists("/run/vorn/lock/123456.lock"));
}

TEST_F(CoreLock, BadOperationBitsAreArgumentErrors) {
    struct Case {
        const char* name;
        int word;
    };
    // Exactly one of shared and exclusive has to be set. Non-blocking may be added, and any other
    // bit in the low byte is an error, even next to a valid operation.
    const Case cases[] = {
        {"neither shared nor exclusive", kLock},
        {"non-blocking only", kLock | VLIBC_LOCK_NB},
        {"shared and exclusive", kLock | VLIBC_LOCK_SH | VLIBC_LOCK_EX},
        {"unknown bit", kLock | VLIBC_LOCK_EX | 0x08},
        {"high low bit", kLock | VLIBC_LOCK_SH | 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(VLIBCFileLock(c.word, 0), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    }
    // The bad words all carry the id 0x400000, so a missing 400000.lock shows that they were
    // rejected before any file was made.
    EXPECT_FALSE(vorntest::PathExists("/run/vorn/lock/400000.lock"));
}

}  // namespace
