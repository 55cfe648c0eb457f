// SPDX-License-Identifier: MIT
// FileExist, FileTouch, FileReadLines, FileTempFileOpen.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "core_test_util.h"
#include "sandbox.h"
#include "vorncore.h"

namespace {

using coretest::Items;
using coretest::ListPtr;

// Gives each test its own scratch folder under this prefix. The base class sets umask 022 and
// removes the folder afterwards.
class CoreFile : public coretest::ScratchFolderTest {
protected:
    CoreFile() : ScratchFolderTest("vorncore-file") {}
};

// A folder counts as existing just as a plain file does, and a path below a missing folder is
// simply absent. Null also returns 0, so only the error state tells it from a missing file.
TEST_F(CoreFile, ExistSeesAnyKindOfFile) {
    vorntest::WriteFile(Path("plain"), "x");
    EXPECT_NE(VLIBCFileExist(Path("plain").c_str()), 0);
    EXPECT_NE(VLIBCFileExist(dir_.c_str()), 0);
    EXPECT_EQ(VLIBCFileExist(Path("missing").c_str()), 0);
    EXPECT_EQ(VLIBCFileExist(Path("missing/below").c_str()), 0);
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_EQ(VLIBCFileExist(nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
}

TEST_F(CoreFile, TouchCreatesEmptyAndKeepsExisting) {
    const std::string fresh = Path("fresh");
    ASSERT_EQ(VLIBCFileTouch(fresh.c_str()), 0);
    struct stat info {};
    ASSERT_EQ(stat(fresh.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask drops the file type bits and keeps the permissions. An exact mode can be expected
    // because the fixture fixes the umask: 0666 without the bits of 022 is 0644.
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(info.st_size, 0);

    const std::string existing = Path("existing");
    // The mode 0600 differs from the 0644 of a new file, so a touch that recreated the file or
    // reset its mode would show.
    vorntest::WriteFile(existing, "content\n", 0600);
    ASSERT_EQ(VLIBCFileTouch(existing.c_str()), 0);
    EXPECT_EQ(vorntest::ReadFile(existing), "content\n");
    ASSERT_EQ(stat(existing.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_LT(VLIBCFileTouch(Path("no-folder/file").c_str()), 0);
    EXPECT_NE(VLIBCErrGet(), VLIBC_ERR_NONE);
    // The system's reason must still be in errno after the library has recorded its own error.
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(vorntest::PathExists(Path("no-folder")));

    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_LT(VLIBCFileTouch(nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
}

TEST_F(CoreFile, ReadLinesKeepsLineEnds) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    };
    // The line is 70 * 1024 + 1 = 71681 bytes with its line end, more than 64 KiB (65536), and
    // must come back as one item.
    const std::string longLine = std::string(70 * 1024, 'L') + "\n";
    const Case cases[] = {
        {"plain", "a\nb\n", {"a\n", "b\n"}},
        {"last line without line end", "a\nb", {"a\n", "b"}},
        {"empty file", "", {}},
        {"blank lines", "\n\n", {"\n", "\n"}},
        {"crlf", "a\r\nb\r\n", {"a\r\n", "b\r\n"}},
        {"line over 64 KiB", "first\n" + longLine + "last", {"first\n", longLine, "last"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = Path("lines");
        vorntest::WriteFile(path, c.content);
        ListPtr list(VLIBCSzListAlloc(0));
        SzList* raw = list.get();
        // The result is the number of lines read, so an empty file gives 0 and is no error. An
        // unfinished last line counts as a line and gets no line end added.
        ASSERT_EQ(VLIBCFileReadLines(path.c_str(), &raw), static_cast<int>(c.lines.size()));
        EXPECT_EQ(Items(raw), c.lines);
    }
}

TEST_F(CoreFile, ReadLinesAppendsAfterExistingItems) {
    const std::string path = Path("lines");
    vorntest::WriteFile(path, "one\ntwo");
    ListPtr list(VLIBCSzListAlloc(1));
    SzList* raw = list.get();
    ASSERT_EQ(VLIBCStrTok("kept", " ", &raw), 1);
    // The result counts the two new lines only, although the list then holds three items.
    ASSERT_EQ(VLIBCFileReadLines(path.c_str(), &raw), 2);
    EXPECT_EQ(Items(raw), (std::vector<std::string> {"kept", "one\n", "two"}));
}

TEST_F(CoreFile, ReadLinesOfMissingFileIsReadError) {
    ListPtr list(VLIBCSzListAlloc(0));
    SzList* raw = list.get();
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    // errno is cleared so that ENOENT below can only come from this call.
    errno = 0;
    EXPECT_LT(VLIBCFileReadLines(Path("missing").c_str(), &raw), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(raw->nItem, 0);

    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_LT(VLIBCFileReadLines(nullptr, &raw), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    // The file is missing as well, yet the expected code is the argument error, not the read
    // error: a null list pointer takes precedence over a failed read.
    EXPECT_LT(VLIBCFileReadLines(Path("missing").c_str(), nullptr), 0);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
}

TEST_F(CoreFile, TempFileOpenCreatesPrivateCloseOnExecFile) {
    std::string first = Path("tmp.XXXXXX");
    // The copy has to be made before the first call, because that call writes the chosen name over
    // its template. Both calls thus start from the same template and must still arrive at
    // different names.
    std::string second = first;
    FILE* stream = VLIBCFileTempFileOpen(first.data());
    ASSERT_NE(stream, nullptr);
    FILE* other = VLIBCFileTempFileOpen(second.data());
    ASSERT_NE(other, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find("XXXXXX"), std::string::npos);

    // F_GETFD reads the descriptor's own flags. With FD_CLOEXEC set, a program started by exec
    // doesn't inherit the open file.
    const int flags = fcntl(fileno(stream), F_GETFD);
    ASSERT_GE(flags, 0);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
    struct stat info {};
    ASSERT_EQ(stat(first.c_str(), &info), 0);
    // Umask 022 alone would leave the group and others their read bits, so 0600 shows that the
    // file is private whatever the umask leaves open.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    EXPECT_GT(fputs("written\n", stream), 0);
    // The stream is buffered, so it must be closed before the content is read back through the
    // path.
    EXPECT_EQ(fclose(stream), 0);
    EXPECT_EQ(fclose(other), 0);
    EXPECT_EQ(vorntest::ReadFile(first), "written\n");
}

TEST_F(CoreFile, TempFileOpenRejectsBadTemplates) {
    struct Case {
        const char* name;
        std::string nameTemplate;
    };
    const Case cases[] = {
        {"no placeholder", Path("tmp")},
        {"short placeholder", Path("tmp.XXXXX")},
        {"placeholder not at the end", Path("tmp.XXXXXX.conf")},
        {"missing folder", Path("missing/tmp.XXXXXX")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The function may write into its argument, so each case passes a writable copy of its
        // constant template.
        std::string name = c.nameTemplate;
        VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
        EXPECT_EQ(VLIBCFileTempFileOpen(name.data()), nullptr);
        EXPECT_NE(VLIBCErrGet(), VLIBC_ERR_NONE);
    }
    // A refused template must leave no file behind, so after all the cases the scratch folder is
    // still empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir_));
    VLIBCErrSetEx(VLIBC_ERR_NONE, "", 0);
    EXPECT_EQ(VLIBCFileTempFileOpen(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
}

}  // namespace
