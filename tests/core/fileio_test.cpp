// SPDX-License-Identifier: MIT
// The one read-all, write-all and durable replace that the core, the rewrite and vornsshctl
// share (vorn/fileio.h): content exact across short reads and writes, the old file's owner and
// mode kept, and on a failure the old file untouched and only the call's own temporary removed.
// (Writes cut short midway and folders that cannot be flushed are the rewrite's fault tests.)
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "sandbox.h"
#include "vorn/fileio.h"
#include "vorn/unique_fd.h"

namespace {

class FileIo : public coretest::ScratchFolderTest {
protected:
    FileIo() : ScratchFolderTest("vorn-fileio") {}

    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    vorn::UniqueFd Folder(int flags = O_RDONLY | O_DIRECTORY) const {
        return vorn::UniqueFd(open(dir_.c_str(), flags | O_CLOEXEC));
    }
};

// Parts of every size, empty ones among them, more than one gathered write takes.
std::vector<std::string> ManyParts() {
    std::vector<std::string> parts;
    for (int i = 0; i < 300; ++i)
        parts.push_back(i % 7 == 0 ? std::string()
                                   : std::string(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26)));
    return parts;
}

std::vector<iovec> Vectors(const std::vector<std::string>& parts) {
    std::vector<iovec> vectors;
    for (const std::string& part : parts) vectors.push_back({const_cast<char*>(part.data()), part.size()});
    return vectors;
}

std::string Joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& part : parts) all += part;
    return all;
}

// More parts than one gathered write takes, through a pipe that holds 64 KiB at a time: the
// reader's reads are short ones.
TEST_F(FileIo, WriteAllAndReadAllCarryEveryByteOfManyPartsThroughAPipe) {
    const std::vector<std::string> parts = ManyParts();
    const std::string expected = Joined(parts);
    ASSERT_GT(expected.size(), 4u * 65536);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    vorn::UniqueFd in(ends[0]), out(ends[1]);
    std::string got;
    bool read = false;
    std::thread reader([&] { read = vorn::ReadAll(in.get(), got, 10); });  // a hint far too small
    EXPECT_TRUE(vorn::WriteAll(out.get(), Vectors(parts)));
    out.reset();
    reader.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST_F(FileIo, ReadAllReadsTheWholeFileWhateverTheHint) {
    const std::string content(100000, 'x');
    vorntest::WriteFile(Path("file"), content + "end");
    for (const size_t hint : {size_t {0}, size_t {1}, content.size() + 3, content.size() * 4}) {
        SCOPED_TRACE(hint);
        const vorn::UniqueFd fd(open(Path("file").c_str(), O_RDONLY | O_CLOEXEC));
        std::string got = "left over";
        ASSERT_TRUE(vorn::ReadAll(fd.get(), got, hint));
        EXPECT_TRUE(got == content + "end");
    }
    const vorn::UniqueFd folder = Folder();
    std::string got;
    errno = 0;
    EXPECT_FALSE(vorn::ReadAll(folder.get(), got));
    EXPECT_EQ(errno, EISDIR);
}

// A limit takes a file of up to that many bytes whole, whatever the hint, and refuses one byte
// more; a device that never ends is refused too, after the byte past the limit.
TEST_F(FileIo, ReadAllTakesUpToItsLimitAndRefusesMore) {
    constexpr size_t kLimit = 5000;
    const struct {
        size_t size;
        bool taken;
    } kSizes[] = {{0, true}, {1, true}, {kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}, {3 * kLimit, false}};
    for (const auto& c : kSizes) {
        const std::string content(c.size, 'x');
        vorntest::WriteFile(Path("file"), content);
        for (const size_t hint : {size_t {0}, size_t {1}, c.size, 4 * kLimit}) {
            SCOPED_TRACE(std::to_string(c.size) + " bytes, hint " + std::to_string(hint));
            const vorn::UniqueFd fd(open(Path("file").c_str(), O_RDONLY | O_CLOEXEC));
            std::string got = "left over";
            errno = 0;
            EXPECT_EQ(vorn::ReadAll(fd.get(), got, hint, kLimit), c.taken);
            if (c.taken) {
                EXPECT_TRUE(got == content);
            } else {
                EXPECT_EQ(errno, EFBIG);
                EXPECT_EQ(got, "");
                // Nothing was read past the byte beyond the limit.
                EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), static_cast<off_t>(kLimit + 1));
            }
        }
    }
    const vorn::UniqueFd zero(open("/dev/zero", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(zero);
    std::string got;
    errno = 0;
    EXPECT_FALSE(vorn::ReadAll(zero.get(), got, 0, kLimit));
    EXPECT_EQ(errno, EFBIG);
}

TEST_F(FileIo, AReplaceWritesEveryPartWithTheOldOwnerAndModeAndLeavesNothingElse) {
    if (geteuid() != 0) GTEST_SKIP() << "giving the file other owners needs root";
    const struct {
        const char* name;
        uid_t uid;
        gid_t gid;
        mode_t mode;
        int folderFlags;
    } cases[] = {
        {"root's, 0644", 0, 0, 0644, O_RDONLY | O_DIRECTORY},
        {"another owner, 0640", 1234, 5678, 0640, O_RDONLY | O_DIRECTORY},
        {"set-group-id, 02750", 0, 5678, 02750, O_RDONLY | O_DIRECTORY},
        {"the folder only named (O_PATH)", 4321, 0, 0600, O_PATH},
    };
    const std::vector<std::string> parts = ManyParts();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorntest::WriteFile(Path("config"), "old\n");
        ASSERT_EQ(chown(Path("config").c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(Path("config").c_str(), c.mode), 0);
        struct stat old {};
        ASSERT_EQ(stat(Path("config").c_str(), &old), 0);
        const vorn::UniqueFd folder = Folder(c.folderFlags);
        ASSERT_TRUE(folder);
        EXPECT_EQ(vorn::ReplaceFile(folder.get(), "config", old, Vectors(parts)), vorn::ReplaceStep::Done);
        EXPECT_TRUE(vorntest::ReadFile(Path("config")) == Joined(parts));
        struct stat now {};
        ASSERT_EQ(stat(Path("config").c_str(), &now), 0);
        EXPECT_NE(now.st_ino, old.st_ino);
        EXPECT_EQ(now.st_uid, c.uid);
        EXPECT_EQ(now.st_gid, c.gid);
        EXPECT_EQ(now.st_mode & 07777, c.mode);
        EXPECT_EQ(Entries(), std::vector<std::string> {"config"});
    }
}

// A rename that cannot happen (a folder stands at the name) and a name too long for a
// temporary one: the call's own temporary file goes, a file of the same shape stays.
TEST_F(FileIo, AFailedReplaceRemovesOnlyItsOwnTemporaryFile) {
    vorntest::WriteFile(Path("config.backup"), "the administrator's\n");
    ASSERT_EQ(mkdir(Path("config").c_str(), 0755), 0);
    vorntest::WriteFile(Path("config/inside"), "x");
    struct stat old {};
    ASSERT_EQ(stat(Path("config.backup").c_str(), &old), 0);
    const vorn::UniqueFd folder = Folder();
    const std::string part = "new\n";
    const iovec vector {const_cast<char*>(part.data()), part.size()};
    errno = 0;
    EXPECT_EQ(vorn::ReplaceFile(folder.get(), "config", old, {&vector, 1}), vorn::ReplaceStep::Rename);
    EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY) << errno;
    EXPECT_EQ(Entries(), (std::vector<std::string> {"config", "config.backup"}));
    EXPECT_EQ(vorntest::ReadFile(Path("config.backup")), "the administrator's\n");

    const std::string longName(250, 'n');
    errno = 0;
    EXPECT_EQ(vorn::ReplaceFile(folder.get(), longName.c_str(), old, {&vector, 1}), vorn::ReplaceStep::Create);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(Entries(), (std::vector<std::string> {"config", "config.backup"}));
}

}  // namespace
