// SPDX-License-Identifier: MIT
// Key=value files: rewriting in place, atomic replacement, the settings file (reading is in
// keyvalue_read_test.cpp, which runs without the sandbox).
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "checks.h"
#include "core_test_util.h"
#include "log_capture.h"
#include "processes.h"
#include "sandbox.h"
#include "vorncore.h"

namespace {

namespace fs = std::filesystem;

using coretest::HashPtr;
using coretest::Items;
using coretest::ListPtr;
using vorntest::LinkText;
using vorntest::StatOf;

// Sorted, because a directory is iterated in no fixed order and the tests compare whole lists.
// Comparing the whole folder is what reveals a temporary file left behind, whatever its name.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs body in a child process and returns its exit status (-1 when it did not exit).
template <typename Body>
int InChild(Body body) {
    const pid_t pid = fork();
    // The child leaves through _exit, so it neither returns into the test runner nor flushes
    // output buffers copied from the parent. The status keeps only the low eight bits, so body
    // should return 0 to 255.
    if (pid == 0) _exit(body());
    if (pid < 0) return -1;
    return coretest::Wait(pid);
}

using coretest::CoreKeyValue;

// ---- Rewriting -------------------------------------------------------------------------

TEST_F(CoreKeyValue, EditsTouchOnlyTheKeysLines) {
    // Each row gives the file's full bytes before and after one edit of the key k, so a change to
    // any other line shows up.
    struct Case {
        const char* name;
        std::string before;
        const char* value;  // null: remove the key
        const char* format;
        std::string after;
    };
    // The first line of the key is replaced where it stands and later ones go: k=1, x=2, k=3, k=4
    // set to 9 becomes k=9, x=2. A line end is added only when the format brings none. Other lines
    // keep their bytes, even an unterminated last one, unless a line is appended after it.
    const Case cases[] = {
        {"replace in place among comments, blanks and an unterminated last line",
         "# head\n\nalpha=1\n  k = old  \n\tbeta = \"2\"\n\n# k=commented\nlast=no line end", "new", "%s=%s",
         "# head\n\nalpha=1\nk=new\n\tbeta = \"2\"\n\n# k=commented\nlast=no line end"},
        {"append after an unterminated last line", "a=1", "2", "%s=%s", "a=1\nk=2\n"},
        {"append to an empty file", "", "v", "%s=%s", "k=v\n"},
        {"append keeps a blank last line", "a=1\n\n", "v", "%s=%s", "a=1\n\nk=v\n"},
        {"later duplicates dropped", "k=1\nx=2\nk=3\n k=4", "9", "%s=%s", "k=9\nx=2\n"},
        {"unterminated key line replaced", "a=1\nk=old", "new", "%s=%s", "a=1\nk=new\n"},
        {"prefix and comment keys untouched", "kk=1\n#k=2\nk=3\n", "9", "%s=%s", "kk=1\n#k=2\nk=9\n"},
        {"quoted format", "k=\"old\"\n", "two words", "%s=\"%s\"", "k=\"two words\"\n"},
        {"format with its own line end", "k=1\n", "2", "%s = %s\n", "k = 2\n"},
        {"percent sign", "", "50", "%s=%s%%", "k=50%\n"},
        {"crlf file with crlf format", "a=1\r\nk=2\r\nb=3\r\n", "9", "%s=%s\r\n", "a=1\r\nk=9\r\nb=3\r\n"},
        {"value with blanks and equals", "", " a=b ", "%s=\"%s\"", "k=\" a=b \"\n"},
        {"remove every line of the key", "a=1\nk=2\n# c\n\nk=3\nz=no line end", nullptr, nullptr,
         "a=1\n# c\n\nz=no line end"},
        {"remove the unterminated last line", "a=1\nk=2", nullptr, nullptr, "a=1\n"},
        {"remove the only line", "k=2\n", nullptr, nullptr, ""},
    };
    const std::string path = Path("edit.conf");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vorntest::WriteFile(path, c.before);
        // A null value selects the removal, which takes no format; those rows leave both columns
        // null.
        if (c.value != nullptr) {
            ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", c.value, c.format), 0);
        } else {
            ASSERT_EQ(VLIBCFileRemoveKey(path.c_str(), "k"), 0);
        }
        EXPECT_EQ(vorntest::ReadFile(path), c.after);
        // The edited file must be alone in the folder: the temporary file that held the new
        // content has to have taken its name.
        EXPECT_EQ(Listing(dir_), std::vector<std::string> {"edit.conf"});
    }
}

TEST_F(CoreKeyValue, SetCreatesMissingFile) {
    const std::string path = Path("new.conf");
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "Name", "value", "%s=\"%s\""), 0);
    EXPECT_EQ(vorntest::ReadFile(path), "Name=\"value\"\n");
    // There is no old file whose mode could be kept, so a new one gets 0644, readable by everyone.
    EXPECT_EQ(StatOf(path).st_mode & 07777, 0644u);
    EXPECT_EQ(Get(path, "Name"), "value");
    EXPECT_EQ(Listing(dir_), std::vector<std::string> {"new.conf"});
}

TEST_F(CoreKeyValue, SetReplacesTheFileKeepingModeAndOwner) {
    const std::string path = Path("owned.conf");
    // Mode 0600 differs from the 0644 of a newly created file, and the owner set below is not the
    // test's own. Values left at their defaults would therefore be noticed.
    vorntest::WriteFile(path, "a=1\nk=old\n", 0600);
    ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    const struct stat before = StatOf(path);

    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "new", "%s=%s"), 0);
    const struct stat after = StatOf(path);
    // Old and new file exist side by side until the rename, so they cannot share an inode number.
    // An equal number would mean that the old file had been overwritten, and a reader could then
    // see it half written.
    EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    EXPECT_EQ(vorntest::ReadFile(path), "a=1\nk=new\n");

    // Removal replaces the file too, so mode and owner have to be carried over a second time, from
    // the file that the first call made.
    ASSERT_EQ(VLIBCFileRemoveKey(path.c_str(), "a"), 0);
    const struct stat removed = StatOf(path);
    EXPECT_EQ(removed.st_mode & 07777, 0600u);
    EXPECT_EQ(removed.st_uid, 1234u);
    EXPECT_EQ(removed.st_gid, 5678u);
    EXPECT_EQ(vorntest::ReadFile(path), "k=new\n");
    EXPECT_EQ(Listing(dir_), std::vector<std::string> {"owned.conf"});
}

TEST_F(CoreKeyValue, RejectedArgumentsWriteNothing) {
    struct Case {
        const char* name;
        const char* key;
        const char* value;
        const char* format;
    };
    // Apart from %%, a format must hold exactly two %s and make one line. With two arguments a
    // third %s or a %x would read one that was not passed, %d would take a pointer for a number,
    // and a second line would smuggle in another entry.
    const Case cases[] = {
        {"empty key", "", "v", "%s=%s"},
        {"key with equals", "a=b", "v", "%s=%s"},
        {"key with line end", "a\nb", "v", "%s=%s"},
        {"key with carriage return", "a\rb", "v", "%s=%s"},
        // A reader would take these for a comment, or trim them into another key.
        {"key that begins with a comment sign", "#k", "v", "%s=%s"},
        {"key with a comment sign", "a#b", "v", "%s=%s"},
        {"key with a trailing blank", "k ", "v", "%s=%s"},
        {"key with a leading blank", " k", "v", "%s=%s"},
        {"key with a tab", "a\tb", "v", "%s=%s"},
        {"key with a quote", "a\"b", "v", "%s=%s"},
        {"key with a control character", "a\x01", "v", "%s=%s"},
        {"key with DEL", "a\x7f", "v", "%s=%s"},
        {"value with line end", "k", "x\ny", "%s=%s"},
        {"value with carriage return", "k", "x\r", "%s=%s"},
        {"one %s", "k", "v", "%s="},
        {"three %s", "k", "v", "%s=%s%s"},
        {"no %s", "k", "v", "k=v"},
        {"other conversion", "k", "v", "%d=%s"},
        {"conversion after the two", "k", "v", "%s=%s %x"},
        {"lone percent at the end", "k", "v", "%s=%s%"},
        {"format of two lines", "k", "v", "%s=%s\nextra=1"},
        {"empty format", "k", "v", ""},
        {"null key", nullptr, "v", "%s=%s"},
        {"null value", "k", nullptr, "%s=%s"},
        {"null format", "k", "v", nullptr},
    };
    const std::string path = Path("keep.conf");
    // The content holds k, so a call that went ahead would have something to change, and its last
    // line is unterminated, so even a tidying rewrite would show.
    const std::string content = "# keep\nk=old\nother=1";
    vorntest::WriteFile(path, content);
    // The inode number catches what the content cannot: a replacement with exactly the same bytes
    // would still be another file.
    const ino_t inode = StatOf(path).st_ino;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(VLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
        EXPECT_EQ(vorntest::ReadFile(path), content);
        EXPECT_EQ(StatOf(path).st_ino, inode);
        EXPECT_EQ(Listing(dir_), std::vector<std::string> {"keep.conf"});
    }
    // Removal refuses the same kinds of key. Were "k " trimmed instead of refused, the call would
    // delete the line of k, a key that the caller did not name.
    for (const char* key : {"", "a=b", "a\nb", "#k", "k ", " k", "a\tb", "a\"b", "a\x01"}) {
        SCOPED_TRACE(std::string("remove \"") + key + "\"");
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(VLIBCFileRemoveKey(path.c_str(), key), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
        EXPECT_EQ(vorntest::ReadFile(path), content);
    }
    EXPECT_LT(VLIBCFileSetKeyValue(nullptr, "k", "v", "%s=%s"), 0);
    EXPECT_LT(VLIBCFileRemoveKey(nullptr, "k"), 0);
    EXPECT_LT(VLIBCFileRemoveKey(path.c_str(), nullptr), 0);
    EXPECT_EQ(StatOf(path).st_ino, inode);
}

TEST_F(CoreKeyValue, RemoveOfAbsentKeyOrFileWritesNothing) {
    const std::string path = Path("remove.conf");
    // Both lines that look like the key must stay: one is a comment, the other belongs to the
    // longer key kk.
    const std::string content = "a=1\n#k=commented\nkk=2";
    vorntest::WriteFile(path, content);
    const ino_t inode = StatOf(path).st_ino;
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_EQ(VLIBCFileRemoveKey(path.c_str(), "k"), 0);
    EXPECT_EQ(vorntest::ReadFile(path), content);
    EXPECT_EQ(StatOf(path).st_ino, inode);

    EXPECT_EQ(VLIBCFileRemoveKey(Path("missing.conf").c_str(), "k"), 0);
    EXPECT_FALSE(vorntest::PathExists(Path("missing.conf")));
    EXPECT_EQ(Listing(dir_), std::vector<std::string> {"remove.conf"});
    // Removing what is not there counts as success and leaves the cleared error code alone, unlike
    // the readers, which set the not-found code in the same situation.
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_NONE);
}

TEST_F(CoreKeyValue, FailedOpenLeavesNothingBehind) {
    ASSERT_EQ(mkdir(Path("folder").c_str(), 0755), 0);
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    errno = 0;
    // A folder can be opened for reading, and only the read fails with EISDIR. The writer needs
    // the old content first, so this is reported as a read error and not as a write error.
    EXPECT_LT(VLIBCFileSetKeyValue(Path("folder").c_str(), "k", "v", "%s=%s"), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
    EXPECT_EQ(errno, EISDIR);
    // A missing file is created, but a missing parent folder is not: the call fails with ENOENT,
    // and the listing below shows that no folder was made.
    EXPECT_LT(VLIBCFileSetKeyValue(Path("missing/x.conf").c_str(), "k", "v", "%s=%s"), 0);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(Listing(dir_), std::vector<std::string> {"folder"});
    EXPECT_TRUE(fs::is_empty(Path("folder")));
}

// The temporary file is written in full before anything else happens to the old file: a
// write that fails half way must leave the old file and no temporary file.
TEST_F(CoreKeyValue, FailedWriteLeavesOldFileAndNoTemporary) {
    const std::string path = Path("full.conf");
    const std::string content = "# small\nk=old\n";
    vorntest::WriteFile(path, content);
    const ino_t inode = StatOf(path).st_ino;

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The size limit and the ignored signal apply to a whole process, so they are set in a child
    // and the test runner keeps its own. The results come back through the pipe, because an exit
    // status could not carry all three.
    const int status = InChild([&] {
        close(pipeFds[0]);
        // Writes past 4 KiB fail with EFBIG instead of raising SIGXFSZ.
        signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 4096 bytes. The new content holds a value of 16384 bytes,
        // so the temporary file can take the first part and then no more.
        const rlimit limit {4096, 4096};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
        const std::string big(16 * 1024, 'x');
        errno = 0;
        // The elements of a braced list are evaluated from left to right, so errno and the
        // library's code are read after the call has set them.
        const int result[3] = {VLIBCFileSetKeyValue(path.c_str(), "k", big.c_str(), "%s=%s"), errno, VLIBCErrGet()};
        // The file size limit does not apply to pipes, so the report still gets through. Exit
        // codes 10 and 11 tell a failed limit from a failed report.
        return write(pipeFds[1], result, sizeof result) == sizeof result ? 0 : 11;
    });
    // The parent's own write end has to be closed before the read; otherwise a child that ended
    // without reporting would leave the read waiting for ever instead of giving it an end of file.
    close(pipeFds[1]);
    int result[3] = {};
    const ssize_t got = read(pipeFds[0], result, sizeof result);
    close(pipeFds[0]);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof result));
    EXPECT_LT(result[0], 0);
    EXPECT_EQ(result[1], EFBIG);
    EXPECT_EQ(result[2], VLIBC_ERR_WRITE);
    EXPECT_EQ(vorntest::ReadFile(path), content);
    // The old inode shows that the failure came before the rename: the name still leads to the
    // file that was there at the start.
    EXPECT_EQ(StatOf(path).st_ino, inode);
    EXPECT_EQ(Listing(dir_), std::vector<std::string> {"full.conf"});
}

// Writers in several processes: every key ends up present exactly once with its last value,
// and a reader never sees the file without a key that every version holds.
TEST_F(CoreKeyValue, ConcurrentWritersLoseNoUpdate) {
    // Four writers with three keys each over 25 rounds make 300 rewrites of one file. Each rewrite
    // carries over all other lines, so one that started from an outdated copy would drop another
    // writer's key or bring back an older value.
    constexpr int kWriters = 4;
    constexpr int kKeys = 3;
    constexpr int kRounds = 25;
    const std::string path = Path("shared.conf");
    vorntest::WriteFile(path, "# shared\nanchor=1\n");

    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        if (pid == 0) {
            for (int round = 0; round < kRounds; ++round) {
                for (int k = 0; k < kKeys; ++k) {
                    // The writer's number is part of the key, as in w2k1, so no two processes set
                    // the same key and the final value of each is certain.
                    const std::string key = "w" + std::to_string(w) + "k" + std::to_string(k);
                    const std::string value = std::to_string(round);
                    if (VLIBCFileSetKeyValue(path.c_str(), key.c_str(), value.c_str(), "%s=%s") != 0) _exit(1);
                }
            }
            // The child must end here; otherwise it would go on into the loop and start writers of
            // its own.
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }

    int reads = 0;
    int misses = 0;
    size_t running = writers.size();
    std::vector<int> statuses;
    // Reading goes on for as long as a writer runs. WNOHANG lets the loop collect finished
    // children without pausing the reads.
    while (running > 0) {
        char buf[8];
        ++reads;
        // The anchor line is in every version of the file, so any other answer means that the
        // reader met a missing or partly written file.
        if (VLIBCFileGetKeyValue(path.c_str(), "anchor", buf, sizeof buf, 0) != 1 || std::string(buf) != "1") ++misses;
        for (pid_t& pid : writers) {
            int status = 0;
            if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                statuses.push_back(status);
                // Zero marks a writer already collected. The pid > 0 test then skips it, which
                // matters because waitpid with 0 would ask for any child of the process group.
                pid = 0;
                --running;
            }
        }
    }
    for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(misses, 0) << "of " << reads << " reads";

    std::map<std::string, int> seen;
    std::istringstream lines(vorntest::ReadFile(path));
    std::string line;
    while (std::getline(lines, line)) {
        SCOPED_TRACE(line);
        if (line == "# shared" || line == "anchor=1") {
            ++seen[line];
            continue;
        }
        const size_t equals = line.find('=');
        ASSERT_NE(equals, std::string::npos);
        // The rounds count from 0, so the last value each writer sets is 24. A smaller one would
        // mean that a later update was lost.
        EXPECT_EQ(line.substr(equals + 1), std::to_string(kRounds - 1));
        ++seen[line.substr(0, equals)];
    }
    // Two lines from the start and 4 times 3 keys make 14 different entries; the loop below adds
    // that none of them occurs twice.
    EXPECT_EQ(seen.size(), 2u + kWriters * kKeys);
    for (const auto& [key, count] : seen) EXPECT_EQ(count, 1) << key;
    EXPECT_EQ(Listing(dir_), std::vector<std::string> {"shared.conf"});
}

// ---- The system settings file (sandboxed: "/etc" is an overlay) -------------------------

// ---- Turns between writers --------------------------------------------------------------

// The writers' lock files in the lock folder.
std::vector<std::string> WriterLocks() {
    std::vector<std::string> names;
    // The folder need not exist before the first writer has run; that counts as no locks and not
    // as an error.
    if (!fs::exists("/run/vorn/lock")) return names;
    for (const std::string& name : Listing("/run/vorn/lock")) {
        // The lock name is the file's name with more after it, as in a.conf.<hex digits>.lock, so
        // this picks the locks of .conf files and leaves out others in the folder. A test that
        // counts locks has to give its files that ending.
        if (name.find(".conf.") != std::string::npos) names.push_back(name);
    }
    return names;
}

TEST_F(CoreKeyValue, WritersOfAFileShareOneLockFileWhateverThePathsSpelling) {
    // Locks left by earlier tests would spoil the count, so the folder goes first; the writers
    // below have to make it again.
    fs::remove_all("/run/vorn");
    const std::string path = Path("a.conf");
    // For a scratch folder /tmp/x this gives /tmp/x/../x/./a.conf, the same file by another text.
    // A lock named after the text given would let two writers work on the file at once.
    const std::string spelledOtherwise = dir_ + "/../" + fs::path(dir_).filename().string() + "/./a.conf";
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "1", "%s=%s"), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue(spelledOtherwise.c_str(), "j", "2", "%s=%s"), 0);
    ASSERT_EQ(VLIBCFileRemoveKey(spelledOtherwise.c_str(), "k"), 0);
    const std::vector<std::string> locks = WriterLocks();
    ASSERT_EQ(locks.size(), 1u);
    EXPECT_TRUE(std::regex_match(locks[0], std::regex(R"(a\.conf\.[0-9a-f]{16}\.lock)"))) << locks[0];
    EXPECT_EQ(StatOf("/run/vorn/lock/" + locks[0]).st_mode & 07777, 0600u);

    // Another file gets a lock of its own, so writers of different files do not wait for each
    // other.
    ASSERT_EQ(VLIBCFileSetKeyValue(Path("b.conf").c_str(), "k", "1", "%s=%s"), 0);
    EXPECT_EQ(WriterLocks().size(), 2u);
    EXPECT_EQ(vorntest::ReadFile(path), "j=2\n");
}

// Anyone who may read a file may flock it; that must stall no writer.
TEST_F(CoreKeyValue, ALockHeldOnTheFileItselfDelaysNoWriter) {
    const std::string path = Path("held.conf");
    vorntest::WriteFile(path, "k=old\n", 0644);
    // The holder runs as another user and can only open the file if it may pass through the
    // scratch folder.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const vorntest::HeldFlock held(path, vorntest::kNobody, LOCK_EX);
    // The writers run in a child with a limit of four seconds, so that one stuck behind the lock
    // fails the test instead of hanging it.
    const int status = vorntest::RunInChild(
        [&] {
            return VLIBCFileSetKeyValue(path.c_str(), "k", "new", "%s=%s") == 0 &&
                           VLIBCFileSetKeyValue(path.c_str(), "j", "1", "%s=%s") == 0 &&
                           VLIBCFileRemoveKey(path.c_str(), "j") == 0
                       ? 0
                       : 1;
        },
        std::chrono::seconds(4));
    EXPECT_EQ(status, 0) << (status == vorntest::kTimedOut ? "the writers waited for the reader's lock" : "failed");
    EXPECT_EQ(vorntest::ReadFile(path), "k=new\n");
}

TEST_F(CoreKeyValue, AWriterGivesUpWhenAnotherKeepsItsTurnTooLong) {
    fs::remove_all("/run/vorn");
    const std::string path = Path("turn.conf");
    // The first write creates the lock file. Its name has a part that the test does not work out,
    // so it is looked up in the folder.
    ASSERT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "old", "%s=%s"), 0);
    const std::vector<std::string> locks = WriterLocks();
    ASSERT_EQ(locks.size(), 1u);
    {
        const vorntest::HeldFlock other("/run/vorn/lock/" + locks[0], 0, LOCK_EX);
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        // The wait for a turn is bounded: the call comes back with the lock error while the other
        // still holds the lock, and the old content stays.
        EXPECT_LT(VLIBCFileSetKeyValue(path.c_str(), "k", "new", "%s=%s"), 0);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_LOCK);
        EXPECT_EQ(vorntest::ReadFile(path), "k=old\n");
    }
    // The holder is gone with its scope, so the same call now succeeds; giving up earlier left
    // nothing that blocks later writers.
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", "new", "%s=%s"), 0);
    EXPECT_EQ(vorntest::ReadFile(path), "k=new\n");
}

class CoreInfo : public coretest::LibraryFilesTest {};

// VLIBCINFOSetKeyValue takes no path; this is the file in which its entries are expected.
constexpr char kInfo[] = "/etc/vorninfo.conf";

TEST_F(CoreInfo, CreatesTheFileWithQuotedEntries) {
    ASSERT_FALSE(vorntest::PathExists(kInfo));
    ASSERT_EQ(VLIBCINFOSetKeyValue("Product", "Vorn SSH"), 0);
    EXPECT_EQ(vorntest::ReadFile(kInfo), "Product=\"Vorn SSH\"\n");
    struct stat info {};
    ASSERT_EQ(stat(kInfo, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);

    ASSERT_EQ(VLIBCINFOSetKeyValue("Version", "7"), 0);
    // An empty value is written as an empty pair of quotes and does not remove the key; the line
    // also keeps its place ahead of Version.
    ASSERT_EQ(VLIBCINFOSetKeyValue("Product", ""), 0);
    EXPECT_EQ(vorntest::ReadFile(kInfo), "Product=\"\"\nVersion=\"7\"\n");

    char buf[32] = "junk";
    EXPECT_EQ(VLIBCFileGetKeyValue(kInfo, "Product", buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(VLIBCFileGetKeyValue(kInfo, "Version", buf, sizeof buf, 0), 1);
    EXPECT_STREQ(buf, "7");
}

TEST_F(CoreInfo, KeepsOtherLinesOfAnExistingFile) {
    // The last line has no line end. The first call leaves it so, and the second must end it
    // before appending, or Build would run into the value of Vendor.
    vorntest::WriteFile(kInfo, "# system\nProduct=\"old\"\nVendor=Vorn");
    ASSERT_EQ(VLIBCINFOSetKeyValue("Product", "new"), 0);
    ASSERT_EQ(VLIBCINFOSetKeyValue("Build", "42"), 0);
    EXPECT_EQ(vorntest::ReadFile(kInfo), "# system\nProduct=\"new\"\nVendor=Vorn\nBuild=\"42\"\n");
    std::vector<std::string> names;
    // The folder holds other files too, so only names that begin with the settings file's name are
    // compared; a temporary file named after it would appear here.
    for (const auto& entry : fs::directory_iterator("/etc")) {
        const std::string name = entry.path().filename();
        if (name.rfind("vorninfo.conf", 0) == 0) names.push_back(name);
    }
    EXPECT_EQ(names, std::vector<std::string> {"vorninfo.conf"});
}

TEST_F(CoreInfo, RejectsBadKeyWithoutCreatingTheFile) {
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    for (const char* key : {"bad=key", "#k", "k ", "k\"", "a b"}) {
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_LT(VLIBCINFOSetKeyValue(key, "v"), 0) << key;
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG) << key;
    }
    EXPECT_LT(VLIBCINFOSetKeyValue("k", "line\nbreak"), 0);
    EXPECT_LT(VLIBCINFOSetKeyValue(nullptr, "v"), 0);
    // Arguments are checked before the file is touched, so the refused calls must not leave even
    // an empty file.
    EXPECT_FALSE(vorntest::PathExists(kInfo));
}

// ---- Linked files ----------------------------------------------------------------------

// A file that is a symbolic link is replaced at the link's final target and the link stays; a
// link another user could redirect is refused. The folders are root's and writable by root
// alone, as the library's own are; the scratch folder lies in /tmp, which everyone may change.
class CoreLinkedFile : public CoreKeyValue {
protected:
    static constexpr char kFolder[] = "/etc/vorncore-links";

    void SetUp() override {
        // The base class sets up first and is torn down last, because the tests here also use its
        // scratch folder.
        CoreKeyValue::SetUp();
        std::error_code ec;
        // A run that was broken off may have left the folder or the settings file. The error code
        // form is used so that their absence does not throw.
        fs::remove_all(kFolder, ec);
        fs::remove(kInfo, ec);
        ASSERT_EQ(mkdir(kFolder, 0755), 0);
        ASSERT_EQ(getcwd(cwd_, sizeof cwd_), cwd_);
        // Discards the log lines of earlier steps, since the tests below count the lines that
        // their own calls cause.
        vorntest::TakeLogLines();
    }
    void TearDown() override {
        // A test that stops at a failed assertion may still stand inside the folder, so the old
        // working directory is restored before the folder is deleted.
        EXPECT_EQ(chdir(cwd_), 0);
        std::error_code ec;
        fs::remove_all(kFolder, ec);
        fs::remove(kInfo, ec);
        CoreKeyValue::TearDown();
    }
    static std::string In(const std::string& name) { return std::string(kFolder) + "/" + name; }

    char cwd_[4096] = {};
};

TEST_F(CoreLinkedFile, WritersReplaceTheFinalTargetAndKeepTheLink) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // link name in the folder, its text
        std::string given;                                       // the path the writer is given
        std::string target;                                      // the final target's name in the folder
    };
    // The given paths all end at data/a.conf. In the last row data/../a.conf first comes down to
    // a.conf, which is itself a link to data/a.conf; the second row mixes relative and absolute
    // link texts in a chain of three.
    const Case cases[] = {
        {"a relative link given by a relative path", {{"a.conf", "data/a.conf"}}, "a.conf", "data/a.conf"},
        {"a link to a link to a link",
         {{"a.conf", "b.conf"}, {"b.conf", In("c.conf")}, {"c.conf", "data/a.conf"}},
         In("a.conf"),
         "data/a.conf"},
        {"a link through dots", {{"a.conf", "./data/../data/./a.conf"}}, In("a.conf"), "data/a.conf"},
        {"a linked folder on the way", {{"live", "data"}}, In("live/a.conf"), "data/a.conf"},
        {"a path spelt with dots through a link", {{"a.conf", "data/a.conf"}}, In("data/../a.conf"), "data/a.conf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(kFolder)) fs::remove_all(entry.path(), ec);
        ASSERT_EQ(mkdir(In("data").c_str(), 0755), 0);
        for (const auto& [name, text] : c.links) ASSERT_EQ(symlink(text.c_str(), In(name).c_str()), 0) << name;
        const std::string target = In(c.target);
        vorntest::WriteFile(target, "a=1\nk=old\n", 0600);
        // An owner other than root lets the checks below tell the target's owner from that of the
        // link or of the writing process.
        ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
        const ino_t inode = StatOf(target).st_ino;
        // The first row gives a bare a.conf, which is found only from inside this folder.
        ASSERT_EQ(chdir(kFolder), 0);

        // All three calls get the same path and must reach the same file: a=1, k=old becomes a=1,
        // k=new, then k=new alone, and the touch leaves the content as it is.
        ASSERT_EQ(VLIBCFileSetKeyValue(c.given.c_str(), "k", "new", "%s=%s"), 0);
        ASSERT_EQ(VLIBCFileRemoveKey(c.given.c_str(), "a"), 0);
        ASSERT_EQ(VLIBCFileTouch(c.given.c_str()), 0);
        EXPECT_EQ(vorntest::ReadFile(target), "k=new\n");
        const struct stat after = StatOf(target);
        EXPECT_NE(after.st_ino, inode) << "written in place, not replaced";
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 5678u);
        // A rename onto the given path itself would have put a plain file where the link was; the
        // unchanged link texts rule that out.
        for (const auto& [name, text] : c.links) EXPECT_EQ(LinkText(In(name)), text) << name;
        EXPECT_EQ(Listing(In("data")), std::vector<std::string> {"a.conf"});
        EXPECT_EQ(Get(c.given, "k"), "new");
        ASSERT_EQ(chdir(cwd_), 0);
    }
    EXPECT_TRUE(vorntest::TakeLogLines().empty());
}

// Writers of the link and of its target take turns through one lock file, named after the target.
TEST_F(CoreLinkedFile, TheLinkAndItsTargetShareOneWriterLock) {
    fs::remove_all("/run/vorn");
    // The target does not exist yet, so the link dangles, and the first write through it has to
    // create t.conf and not replace the link.
    ASSERT_EQ(symlink("t.conf", In("l.conf").c_str()), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue(In("l.conf").c_str(), "k", "1", "%s=%s"), 0);
    ASSERT_EQ(VLIBCFileSetKeyValue(In("t.conf").c_str(), "j", "2", "%s=%s"), 0);
    const std::vector<std::string> locks = WriterLocks();
    ASSERT_EQ(locks.size(), 1u);
    // The lock carries the name t.conf although the first writer was given l.conf, so the link is
    // followed before the turn is taken.
    EXPECT_TRUE(std::regex_match(locks[0], std::regex(R"(t\.conf\.[0-9a-f]{16}\.lock)"))) << locks[0];
    EXPECT_EQ(vorntest::ReadFile(In("t.conf")), "k=1\nj=2\n");
    EXPECT_EQ(LinkText(In("l.conf")), "t.conf");
}

TEST_F(CoreLinkedFile, ALinkAnotherUserCouldRedirectIsRefused) {
    // The scratch folder is root's and 0700, but it lies in /tmp, where anyone may swap it.
    const std::string exposed = Path("exposed.conf");
    vorntest::WriteFile(exposed, "k=old\n");
    vorntest::WriteFile(In("safe.conf"), "k=old\n");
    ASSERT_EQ(symlink(exposed.c_str(), In("into-tmp.conf").c_str()), 0);
    // This link and the next make a detour: through-tmp.conf leads to hop.conf in /tmp and from
    // there back to safe.conf in root's folder. Looking at the two ends alone would miss the hop
    // in between.
    ASSERT_EQ(symlink(In("safe.conf").c_str(), Path("hop.conf").c_str()), 0);
    ASSERT_EQ(symlink(Path("hop.conf").c_str(), In("through-tmp.conf").c_str()), 0);
    ASSERT_EQ(symlink(exposed.c_str(), kInfo), 0);
    // The unit is the source file that must appear both in the recorded error and in the log line;
    // touch reports from core_file.cpp, the others from core_keyvalue.cpp.
    const struct {
        const char* name;
        std::function<int()> write;
        const char* unit;
        std::string target;
    } cases[] = {
        {"set, into /tmp", [&] { return VLIBCFileSetKeyValue(In("into-tmp.conf").c_str(), "k", "new", "%s=%s"); },
         "core_keyvalue.cpp", exposed},
        {"remove, into /tmp", [&] { return VLIBCFileRemoveKey(In("into-tmp.conf").c_str(), "k"); }, "core_keyvalue.cpp",
         exposed},
        {"touch, into /tmp", [&] { return VLIBCFileTouch(In("into-tmp.conf").c_str()); }, "core_file.cpp", exposed},
        {"the settings file, into /tmp", [&] { return VLIBCINFOSetKeyValue("k", "new"); }, "core_keyvalue.cpp",
         exposed},
        {"set, through a link in /tmp to a root folder",
         [&] { return VLIBCFileSetKeyValue(In("through-tmp.conf").c_str(), "k", "new", "%s=%s"); }, "core_keyvalue.cpp",
         In("safe.conf")},
        {"given a link in /tmp", [&] { return VLIBCFileSetKeyValue(Path("hop.conf").c_str(), "k", "new", "%s=%s"); },
         "core_keyvalue.cpp", In("safe.conf")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, as the rows have different targets; an equal number afterwards
        // shows that the refusal came before any replacement.
        const ino_t inode = StatOf(c.target).st_ino;
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        errno = 0;
        EXPECT_EQ(c.write(), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
        EXPECT_EQ(VLIBCErrorGetFile(), std::string(c.unit));
        EXPECT_EQ(vorntest::ReadFile(c.target), "k=old\n");
        EXPECT_EQ(StatOf(c.target).st_ino, inode);
        const auto lines = vorntest::TakeLogLines();
        // A refusal is logged exactly once, and taking the lines empties the log for the next row.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].unit, c.unit);
        // Two wordings are accepted because the link itself may stand in /tmp, as hop.conf does,
        // or stand elsewhere and point there, as into-tmp.conf does.
        EXPECT_TRUE(std::regex_match(lines[0].body, std::regex("Link .* (lies in|leads into) /tmp .*, which another "
                                                               "user may change; refusing it\\.")))
            << lines[0].body;
    }
    EXPECT_EQ(LinkText(kInfo), exposed);
    // Both folders are compared in full, since a temporary file could have been left beside the
    // link as well as beside its target.
    EXPECT_EQ(Listing(dir_), (std::vector<std::string> {"exposed.conf", "hop.conf"}));
    EXPECT_EQ(Listing(kFolder), (std::vector<std::string> {"into-tmp.conf", "safe.conf", "through-tmp.conf"}));
}

}  // namespace
