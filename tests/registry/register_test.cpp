// SPDX-License-Identifier: MIT
// Registering and unregistering clients under the registry lock.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "library_fixture.h"
#include "processes.h"
#include "vorncore.h"
#include "vornssh.h"
#include "vornssh_shared.h"

namespace vorntest {
namespace {

using vornssh::kRegistryLock;
constexpr int kRegistryUnlock = vornssh::UnlockWord(kRegistryLock);

// The names come in directory order, unsorted. That is enough for callers that expect exactly one
// file.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

// A child process that holds the registry lock.
class LockHolder : public CoreLockHolder {
public:
    // The holder has to be another process: a hold by the calling thread would simply nest and
    // keep none of its calls out.
    LockHolder() : CoreLockHolder(kRegistryLock) {}
};

class RegisterTest : public LibraryTest {};

TEST_F(RegisterTest, CreatesTheReferenceFileAndReplacesAnEntryInPlace) {
    EXPECT_FALSE(PathExists(kReference));
    ASSERT_EQ(VORNServiceSSHRegister("shell", "alice"), 0);
    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\n");

    ASSERT_EQ(VORNServiceSSHRegister("sftpd", "sftp-user"), 0);
    ASSERT_EQ(VORNServiceSSHRegister("shell", "bob"), 0);
    EXPECT_EQ(ReadFile(kReference), "shell=\"bob\"\nsftpd=\"sftp-user\"\n");
    EXPECT_EQ(VORNServiceSSHIsRegister("shell"), 1);
    EXPECT_EQ(FilesIn("/usr/vorn/etc"), std::vector<std::string> {"sshd.reference"});
    ExpectLog({});
}

TEST_F(RegisterTest, KeepsEveryOtherLineByteForByte) {
    // The last line has no newline at its end, and the update must not add one.
    const std::string before =
        "# clients of the daemon\n\nrsync=\"rsync-user\"\n  odd line without equals\nsftpd=\"x\"";
    WriteFile(kReference, before);
    ASSERT_EQ(VORNServiceSSHRegister("rsync", "backup"), 0);
    EXPECT_EQ(ReadFile(kReference),
              "# clients of the daemon\n\nrsync=\"backup\"\n  odd line without equals\nsftpd=\"x\"");
}

TEST_F(RegisterTest, RefusesKeysAndValuesThatWouldBreakOrForgeEntries) {
    const std::string before = "shell=\"alice\"\n";
    // Each row would damage the line format or has a part missing. The value a"⏎shell="mallory,
    // with a line break at the arrow, would be stored as k="a" followed by a second line
    // shell="mallory", an entry nobody registered.
    const struct {
        const char* key;
        const char* value;
    } cases[] = {
        {nullptr, "v"},
        {"k", nullptr},
        {nullptr, nullptr},
        {"", "v"},
        {"k=x", "v"},
        {"k\"", "v"},
        {"k x", "v"},
        {"k\tx", "v"},
        {" k", "v"},
        {"#k", "v"},
        {"k\nshell", "v"},
        {"k\r", "v"},
        {"k\x01", "v"},
        {"k\x7f", "v"},
        {"k", ""},
        {"k", "a\"b"},
        {"k", "a\"\nshell=\"mallory"},
        {"k", "a\nb"},
        {"k", "a\rb"},
        {"k", "\x1b[31m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "key " << Shown(c.key) << ", value " << Shown(c.value));
        // Written afresh for each row, so that a row which got through cannot spoil the next one's
        // comparison.
        WriteFile(kReference, before);
        EXPECT_EQ(VORNServiceSSHRegister(c.key, c.value), -1);
        EXPECT_EQ(ReadFile(kReference), before);
        ExpectLog({{kError, "ssh_register.cpp", "Bad parameters\\."}});
    }
    // The key "k" is accepted further down, so these refusals are due to the value alone.
    for (const std::string& value : kFixedWordValues) {
        SCOPED_TRACE(testing::Message() << "value \"" << value << "\"");
        WriteFile(kReference, before);
        EXPECT_EQ(VORNServiceSSHRegister("k", value.c_str()), -1);
        EXPECT_EQ(ReadFile(kReference), before);
        ExpectLog({{kError, "ssh_register.cpp", "Bad parameters\\."}});
    }
    // Values may hold blanks, '=', '#' and any printable text, and may begin with a prefix.
    ASSERT_EQ(VORNServiceSSHRegister("k", "a b=c#d [priv]"), 0);
    ASSERT_EQ(VORNServiceSSHRegister("j", "sshd: alice"), 0);
    // New keys go to the end in the order of their registration, after the lines already there.
    EXPECT_EQ(ReadFile(kReference), before + "k=\"a b=c#d [priv]\"\nj=\"sshd: alice\"\n");
    // A value that holds a user name, or other text of its own, beside the daemon's words.
    WriteFile(kReference, "");
    // Each value replaces the one before under the same key, so the file holds a single line every
    // time.
    for (const char* value :
         {"alice@notty", "bob [net]", "unknown-user", "alice@pts/0", "pts/0x", "user1", "sshd-session: bob"}) {
        EXPECT_EQ(VORNServiceSSHRegister("k", value), 0) << value;
        EXPECT_EQ(ReadFile(kReference), std::string("k=\"") + value + "\"\n");
    }
    ExpectLog({});
}

TEST_F(RegisterTest, UnRegisterEndsTheClientsProcessesBeforeItsEntryGoes) {
    ASSERT_EQ(VORNServiceSSHRegister("shell", "alice"), 0);
    ASSERT_EQ(VORNServiceSSHRegister("sftpd", "bob"), 0);
    FakeSshd alice("sshd: alice@pts/0");
    FakeSshd aliceSession("sshd-session: alice [priv]");
    FakeSshd bob("sshd: bob@notty");

    // The key leads to its value, alice, and that name in a process title selects the sessions.
    // Both title forms, "sshd:" and "sshd-session:", are covered, while bob's session belongs to
    // another entry.
    EXPECT_EQ(VORNServiceSSHUnRegister("shell"), 0);

    EXPECT_EQ(alice.Finish(), Fate::Killed);
    EXPECT_EQ(aliceSession.Finish(), Fate::Killed);
    EXPECT_EQ(bob.Finish(), Fate::Spared);
    EXPECT_EQ(ReadFile(kReference), "sftpd=\"bob\"\n");
    EXPECT_EQ(VORNServiceSSHIsRegister("shell"), 0);
    ExpectLog({});
}

// A reference file edited by hand may hold a key twice: its removal takes both lines away, so
// the sessions of both values end first.
TEST_F(RegisterTest, UnRegisterEndsTheSessionsOfEveryLineOfTheKey) {
    // Blanks before the key and around the equals sign do not hide an entry, so the first, third
    // and fifth lines all belong to "shell": alice, bob and erin lose their sessions. The fourth
    // is a comment and stays.
    WriteFile(kReference, "shell=\"alice\"\nsftpd=\"carol\"\nshell=\"bob\"\n# shell=\"dave\"\n  shell = \"erin\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    FakeSshd bob("sshd-session: bob [priv]");
    FakeSshd erin("sshd: erin@notty");
    FakeSshd carol("sshd: carol@pts/1");
    FakeSshd dave("sshd: dave@pts/2");

    EXPECT_EQ(VORNServiceSSHUnRegister("shell"), 0);

    EXPECT_EQ(alice.Finish(), Fate::Killed);
    EXPECT_EQ(bob.Finish(), Fate::Killed);
    EXPECT_EQ(erin.Finish(), Fate::Killed);
    EXPECT_EQ(carol.Finish(), Fate::Spared);
    EXPECT_EQ(dave.Finish(), Fate::Spared) << "a comment is no line of the key";
    EXPECT_EQ(ReadFile(kReference), "sftpd=\"carol\"\n# shell=\"dave\"\n");
    ExpectLog({});
}

TEST_F(RegisterTest, UnRegisterWithoutReferenceFileDoesNothing) {
    FakeSshd alice("sshd: alice@pts/0");
    // A missing file means there is nothing to remove: success without a log line, and no empty
    // file is created. An absent key in an existing file is logged, as the next test shows.
    EXPECT_EQ(VORNServiceSSHUnRegister("shell"), 0);
    EXPECT_FALSE(PathExists(kReference));
    EXPECT_EQ(alice.Finish(), Fate::Spared);
    ExpectLog({});
}

TEST_F(RegisterTest, UnRegisterOfAnAbsentKeyLogsTheFailedKillAndSucceeds) {
    WriteFile(kReference, "shell=\"alice\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    EXPECT_EQ(VORNServiceSSHUnRegister("carol"), 0);
    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\n");
    EXPECT_EQ(alice.Finish(), Fate::Spared);
    ExpectLog({{kError, "ssh_signal.cpp", "Failed to get key value \\[carol\\]\\." + AnyPlatformError()},
               {kError, "ssh_unregister.cpp", "Failed to kill process for carol"}});
}

TEST_F(RegisterTest, UnRegisterRefusesBadKeys) {
    WriteFile(kReference, "shell=\"alice\"\n");
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile. "shell\n" must be refused as it stands, not trimmed to the registered key.
    for (const char* key : {static_cast<const char*>(nullptr), "", "shell\n", "a=b", "a b"}) {
        SCOPED_TRACE(Shown(key));
        EXPECT_EQ(VORNServiceSSHUnRegister(key), -1);
        ExpectLog({{kError, "ssh_unregister.cpp", "Bad parameters\\."}});
    }
    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\n");
}

// The reference file's folder mounted read-only: the file can be read but not replaced.
class ReadOnlyRegistry {
public:
    // Two steps are needed because a new bind mount ignores the read-only flag; only the remount
    // applies it. Binding the folder onto itself first limits the effect to this folder. A
    // read-only mount also stops root, which permission bits would not.
    ReadOnlyRegistry() {
        if (mount("/usr/vorn/etc", "/usr/vorn/etc", nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, "/usr/vorn/etc", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            throw std::runtime_error("cannot mount /usr/vorn/etc read-only");
        }
    }
    // MNT_DETACH takes the mount away at once, even if something still uses it.
    ~ReadOnlyRegistry() { umount2("/usr/vorn/etc", MNT_DETACH); }
};

TEST_F(RegisterTest, FailedWritesAreLoggedAndReported) {
    WriteFile(kReference, "shell=\"alice\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    {
        const ReadOnlyRegistry readOnly;
        EXPECT_EQ(VORNServiceSSHRegister("sftpd", "bob"), -1);
        ExpectLog({{kError, "ssh_register.cpp",
                    "Failed to (create \\[/usr/vorn/etc/sshd\\.reference\\]|set key value \\[sftpd=bob\\])\\." +
                        AnyPlatformError()}});

        // The client's processes still end, but the entry stays: that is no success.
        EXPECT_EQ(VORNServiceSSHUnRegister("shell"), -1);
        ExpectLog({{kError, "ssh_unregister.cpp",
                    "Failed to remove key \\[shell\\], errno=Read-only file system\\." + AnyPlatformError()}});
    }
    EXPECT_EQ(alice.Finish(), Fate::Killed);
    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\n");
}

TEST_F(RegisterTest, AHeldLockKeepsBothUpdatesOut) {
    WriteFile(kReference, "shell=\"alice\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    LockHolder holder;

    EXPECT_EQ(VORNServiceSSHRegister("sftpd", "bob"), -1);
    ExpectLog({{kError, "ssh_register.cpp", "Lock failed\\." + PlatformError(VLIBC_ERR_LOCK)}});
    EXPECT_EQ(VORNServiceSSHUnRegister("shell"), -1);
    ExpectLog({{kError, "ssh_unregister.cpp", "Lock failed\\." + PlatformError(VLIBC_ERR_LOCK)}});

    EXPECT_EQ(ReadFile(kReference), "shell=\"alice\"\n");
    EXPECT_EQ(alice.Finish(), Fate::Spared);
}

// A program may hold the registry lock itself around several updates (the lock is public). A
// call refused before it asks for the lock must not release that hold, and one that nests
// releases only its own level.
TEST_F(RegisterTest, CallsLeaveTheCallersOwnHoldOfTheLock) {
    // Asks from a second thread, since the holding thread would only nest and succeed. It gives
    // back what it got, so the probe leaves the lock as it was. The join comes before the return
    // because the thread writes to a local variable.
    const auto otherThreadCanTake = [] {
        bool taken = false;
        std::thread other([&] {
            taken = VLIBCFileLock(kRegistryLock, 0) == 0;
            if (taken) VLIBCFileUnlock(kRegistryUnlock);
        });
        other.join();
        return taken;
    };
    ASSERT_EQ(VLIBCFileLock(kRegistryLock, 5), 0);
    EXPECT_EQ(VORNServiceSSHRegister("bad key", "alice"), -1);
    EXPECT_EQ(VORNServiceSSHUnRegister(""), -1);
    ExpectLog({{kError, "ssh_register.cpp", "Bad parameters\\."}, {kError, "ssh_unregister.cpp", "Bad parameters\\."}});
    // Had either refused call released the lock on its way out, the other thread would get it now.
    EXPECT_FALSE(otherThreadCanTake());
    // The calling thread already holds the lock, so this call goes one level deeper, from 1 to 2,
    // and returns to 1 when it is done.
    EXPECT_EQ(VORNServiceSSHRegister("sftpd", "bob"), 0);
    EXPECT_EQ(VORNServiceSSHUnRegister("sftpd"), 0);
    EXPECT_FALSE(otherThreadCanTake());
    // Gives up the last level; only now can another thread take the lock.
    VLIBCFileUnlock(kRegistryUnlock);
    EXPECT_TRUE(otherThreadCanTake());
    ExpectLog({});
}

TEST_F(RegisterTest, RegistrationWaitsForAShortHold) {
    LockHolder holder;
    // The lock is still held when the registration starts, so its success shows that it keeps
    // trying for a while and does not fail at the first refusal.
    holder.ReleaseLater(300);
    EXPECT_EQ(VORNServiceSSHRegister("sftpd", "bob"), 0);
    EXPECT_EQ(ReadFile(kReference), "sftpd=\"bob\"\n");
    ExpectLog({});
    // Both calls released what they took: another process gets the lock at once.
    LockHolder after;
}

// Many processes update distinct keys at once; every update survives.
TEST_F(RegisterTest, ConcurrentUpdatesFromManyProcessesLoseNothing) {
    constexpr int kProcesses = 16;
    constexpr int kKeysEach = 25;  // two operations a key: 50 each
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        if (child == 0) {
            int failures = 0;
            for (int k = 0; k < kKeysEach; ++k) {
                const std::string key = "c" + std::to_string(p) + "_" + std::to_string(k);
                failures += VORNServiceSSHRegister(key.c_str(), ("v" + key).c_str()) != 0;
                // Odd keys go again, even keys get a second value.
                failures += (k % 2 ? VORNServiceSSHUnRegister(key.c_str())
                                   : VORNServiceSSHRegister(key.c_str(), ("w" + key).c_str())) != 0;
            }
            _exit(failures > 100 ? 100 : failures);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed calls: " << WEXITSTATUS(status);
    }

    std::map<std::string, std::string> expected, found;
    for (int p = 0; p < kProcesses; ++p) {
        for (int k = 0; k < kKeysEach; k += 2) {
            const std::string key = "c" + std::to_string(p) + "_" + std::to_string(k);
            expected[key] = "w" + key;
        }
    }
    std::istringstream lines(ReadFile(kReference));
    const std::regex entry(R"re(([a-z0-9_]+)="([a-z0-9_]+)")re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, entry)) << "malformed line: " << line;
        EXPECT_TRUE(found.emplace(match[1], match[2]).second) << "duplicate entry: " << line;
    }
    EXPECT_EQ(found, expected);
    EXPECT_EQ(FilesIn("/usr/vorn/etc"), std::vector<std::string> {"sshd.reference"});
    // The only lines: scans that met a sibling process after it had ended.
    const std::regex ended(R"(Failed to fopen \[/proc/[0-9]+/cmdline\]\. err=No such file or directory)");
    for (const LogLine& line : TakeLogLines()) {
        EXPECT_EQ(line.level, kDebug) << line.text;
        EXPECT_TRUE(std::regex_match(line.body, ended)) << line.text;
    }
}

}  // namespace
}  // namespace vorntest
