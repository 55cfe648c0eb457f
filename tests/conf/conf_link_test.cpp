// SPDX-License-Identifier: MIT
// Files that configuration management made symbolic links: the daemon configuration, the
// reference file and the settings file are rewritten at the link's final target and the link
// stays; a link that another user could redirect is refused and nothing changes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "checks.h"
#include "conf_fixture.h"
#include "processes.h"
#include "vorncore.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;

// The folders the links lead into, made anew for every case.
constexpr char kManaged[] = "/etc/cm";    // root's, 0755: where configuration management keeps its files
constexpr char kOpen[] = "/etc/cm-open";  // a folder that another user may change, in each case's way

// One of the three files the library replaces, with the call that rewrites it, what it holds
// before and after, and what a refusal leaves in the error state and the log.
struct LinkedFile {
    const char* name;
    std::string path;
    std::string before;
    std::string after;
    std::function<int()> rewrite;
    std::vector<ExpectedLine> refusalLog;  // after the core's or the writer's own refusal line
};

std::vector<LinkedFile> Files() {
    const std::string ciphersAfter = std::string("Ciphers ") + kCiphers + "\nPort 22\n";
    return {
        {"the daemon configuration through VORNServiceSSHConfSet",
         kSshdConfig,
         "Port 22\n",
         ciphersAfter,
         [] {
             const SSH_CONF conf = Record(22, kCiphers);
             return VORNServiceSSHConfSet(&conf);
         },
         {{kError, "ssh_conf_set.cpp", "Link .*; refusing it\\."}}},
        {"the reference file through VORNServiceSSHRegister",
         kReference,
         "shell=\"alice\"\n",
         "shell=\"alice\"\nsftpd=\"bob\"\n",
         [] { return VORNServiceSSHRegister("sftpd", "bob"); },
         {{kError, "core_file.cpp", "Link .*; refusing it\\."},
          {kError, "ssh_register.cpp",
           "Failed to create \\[/usr/vorn/etc/sshd.reference\\]\\." + PlatformError(VLIBC_ERR_WRITE)}}},
        {"the settings file through VORNServiceSSHPortSet",
         kSettings,
         "ssh_port=\"22\"\n",
         "ssh_port=\"2222\"\n",
         [] { return VORNServiceSSHPortSet(2222); },
         {{kError, "core_keyvalue.cpp", "Link .*; refusing it\\."},
          {kError, "ssh_port_set.cpp", "Failed to set ssh port \\[Operation not permitted\\]"}}},
    };
}

class ConfLinkTest : public ConfTest {
protected:
    void SetUp() override {
        ConfTest::SetUp();
        Clean();
    }
    void TearDown() override { Clean(); }
    static void Clean() {
        std::error_code ec;
        fs::remove_all(kManaged, ec);
        fs::remove_all(kOpen, ec);
    }
    static void MakeFolder(const std::string& path, mode_t mode, uid_t uid = 0) {
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(chown(path.c_str(), uid, 0), 0);
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
    }
    static void Link(const std::string& text, const std::string& at) {
        std::error_code ec;
        fs::remove(at, ec);
        ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0) << at;
    }
};

// The shapes configuration management makes: an absolute link, a relative one, a link to a link,
// a link through a linked folder (a release folder switched by a "current" link).
TEST_F(ConfLinkTest, ARewriteKeepsTheLinkAndReplacesItsTarget) {
    struct Shape {
        const char* name;
        std::function<std::string(const LinkedFile&)> make;  // makes the links, returns the final target
    };
    const auto base = [](const LinkedFile& file) { return fs::path(file.path).filename().string(); };
    const auto depth = [](const LinkedFile& file) {
        std::string up;
        for (auto part = fs::path(file.path).parent_path(); part != "/"; part = part.parent_path()) up += "../";
        return up;
    };
    const Shape shapes[] = {
        {"an absolute link",
         [&](const LinkedFile& file) {
             Link(std::string(kManaged) + "/" + base(file), file.path);
             return std::string(kManaged) + "/" + base(file);
         }},
        {"a relative link",
         [&](const LinkedFile& file) {
             Link(depth(file) + "etc/cm/" + base(file), file.path);
             return std::string(kManaged) + "/" + base(file);
         }},
        {"a link to a link",
         [&](const LinkedFile& file) {
             Link(std::string(kManaged) + "/current", file.path);
             Link(base(file) + ".v2", std::string(kManaged) + "/current");
             return std::string(kManaged) + "/" + base(file) + ".v2";
         }},
        {"a link through a linked folder",
         [&](const LinkedFile& file) {
             MakeFolder(std::string(kManaged) + "/release-2", 0755);
             Link("release-2", std::string(kManaged) + "/live");
             Link(std::string(kManaged) + "/live/" + base(file), file.path);
             return std::string(kManaged) + "/release-2/" + base(file);
         }},
    };
    for (const LinkedFile& file : Files()) {
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(testing::Message() << file.name << ", " << shape.name);
            ResetLibraryFiles();
            Clean();
            // A port change ends the shell client's sessions: with none registered it logs so.
            if (file.path != kReference) WriteFile(kReference, "shell=\"alice\"\n");
            MakeFolder(kManaged, 0755);
            const std::string target = shape.make(file);
            const std::string text = LinkText(file.path);
            WriteFile(target, file.before, 0640);
            ASSERT_EQ(chown(target.c_str(), 1234, 4242), 0);
            const ino_t inode = StatOf(target).st_ino;
            const auto folderBefore = Entries(fs::path(target).parent_path());

            ASSERT_EQ(file.rewrite(), 0);
            EXPECT_EQ(LinkText(file.path), text) << "the link stays as it was";
            EXPECT_EQ(ReadFile(target), file.after);
            const struct stat after = StatOf(target);
            EXPECT_NE(after.st_ino, inode) << "the target is replaced, not written in place";
            EXPECT_EQ(after.st_mode & 07777, 0640u);
            EXPECT_EQ(after.st_uid, 1234u);
            EXPECT_EQ(after.st_gid, 4242u);
            EXPECT_EQ(Entries(fs::path(target).parent_path()), folderBefore) << "nothing left beside the target";
            if (file.path == kSshdConfig) ExpectDaemonAccepts();
            ExpectLog({});
        }
    }
}

// A link whose way another user may change: whoever changes it chooses the file a root caller
// replaces (the passwords, the sudoers) or creates (an empty /etc/nologin).
TEST_F(ConfLinkTest, ALinkThatAnotherUserCouldRedirectIsRefusedAndNothingChanges) {
    struct Way {
        std::string start;   // what the file's own link points to
        std::string target;  // where the way ends
    };
    struct Shape {
        const char* name;
        std::function<Way(const std::string& base)> make;
    };
    const std::string open = kOpen;
    const std::string managed = kManaged;
    const Shape shapes[] = {
        {"into a folder all may write to, sticky as /tmp",
         [&](const std::string& base) {
             MakeFolder(open, 01777);
             return Way {open + "/" + base, open + "/" + base};
         }},
        {"into a folder of another user",
         [&](const std::string& base) {
             MakeFolder(open, 0755, kNobody);
             return Way {open + "/" + base, open + "/" + base};
         }},
        {"into a folder its group may write to",
         [&](const std::string& base) {
             MakeFolder(open, 0775);
             return Way {open + "/" + base, open + "/" + base};
         }},
        {"into a root folder inside one that all may write to",
         [&](const std::string& base) {
             MakeFolder(open, 0777);
             MakeFolder(open + "/inner", 0755);
             return Way {open + "/inner/" + base, open + "/inner/" + base};
         }},
        {"through a link in a folder all may write to, to a root folder",
         [&](const std::string& base) {
             MakeFolder(open, 0777);
             Link(managed + "/" + base, open + "/hop");
             return Way {open + "/hop", managed + "/" + base};
         }},
        // The way back out with "..": the other user may swap "sub" for a link of their own
        // after the check, and the daemon would then read a file of their choosing.
        {"back out of another user's folder through \"..\", to a root folder",
         [&](const std::string& base) {
             MakeFolder(open, 0755, kNobody);
             MakeFolder(open + "/sub", 0755, kNobody);
             return Way {open + "/sub/../../cm/" + base, managed + "/" + base};
         }},
        {"through a linked folder in a folder all may write to",
         [&](const std::string& base) {
             MakeFolder(open, 0777);
             Link(managed, open + "/live");
             return Way {open + "/live/" + base, managed + "/" + base};
         }},
    };
    for (const LinkedFile& file : Files()) {
        const std::string base = fs::path(file.path).filename();
        for (const Shape& shape : shapes) {
            SCOPED_TRACE(testing::Message() << file.name << ", " << shape.name);
            ResetLibraryFiles();
            Clean();
            MakeFolder(kManaged, 0755);
            const auto [start, target] = shape.make(base);
            Link(start, file.path);
            WriteFile(target, file.before, 0644);
            if (file.path != kSettings) WriteFile(kSettings, "ssh_port=\"22\"\n");
            const ino_t inode = StatOf(target).st_ino;
            const auto folderBefore = Entries(fs::path(target).parent_path());

            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(file.rewrite(), -1);
            if (file.path == kSshdConfig) {
                EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_WRITE);
                EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_conf_set.cpp");
            }
            EXPECT_EQ(LinkText(file.path), start);
            EXPECT_EQ(ReadFile(target), file.before);
            EXPECT_EQ(StatOf(target).st_ino, inode);
            EXPECT_EQ(Entries(fs::path(target).parent_path()), folderBefore);
            ExpectLog(file.refusalLog);
        }
    }
}

TEST_F(ConfLinkTest, ALinkLoopIsRefused) {
    for (const LinkedFile& file : Files()) {
        SCOPED_TRACE(file.name);
        ResetLibraryFiles();
        Clean();
        MakeFolder(kManaged, 0755);
        Link(std::string(kManaged) + "/a", file.path);
        Link("b", std::string(kManaged) + "/a");
        Link("a", std::string(kManaged) + "/b");
        if (file.path != kSettings) WriteFile(kSettings, "ssh_port=\"22\"\n");
        EXPECT_EQ(file.rewrite(), -1);
        EXPECT_EQ(LinkText(file.path), std::string(kManaged) + "/a");
        EXPECT_EQ(Entries(kManaged), (std::vector<std::string> {"a", "b"}));
        const std::string expected = file.path == kSshdConfig
                                         ? "File does not exist \\[/etc/ssh/sshd_config\\]"  // as the reader sees it
                                         : "Link .* leads through more than 40 links; refusing it\\.";
        const auto lines = TakeLogLines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const LogLine& line) {
            return std::regex_match(line.body, std::regex(expected));
        })) << expected;
    }
}

// A link whose target is missing is a missing file, as every reader sees it: the configuration's
// rewrite fails as for a missing file, the key=value writers create the target (root's, 0644) and
// the link then leads to it.
TEST_F(ConfLinkTest, ADanglingLinkIsAMissingFile) {
    MakeFolder(kManaged, 0755);
    for (const LinkedFile& file : Files()) {
        SCOPED_TRACE(file.name);
        ResetLibraryFiles();
        if (file.path != kReference) WriteFile(kReference, "shell=\"alice\"\n");
        const std::string target = std::string(kManaged) + "/" + fs::path(file.path).filename().string();
        Link(target, file.path);
        ASSERT_FALSE(PathExists(target));
        const int result = file.rewrite();
        EXPECT_EQ(LinkText(file.path), target);
        if (file.path == kSshdConfig) {
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(PathExists(target));
            ExpectLog({{kError, "ssh_conf_set.cpp", "File does not exist \\[/etc/ssh/sshd_config\\]"}});
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(StatOf(target).st_mode & 07777, 0644u);
        EXPECT_EQ(StatOf(target).st_uid, 0u);
        ExpectLog({});
    }
    EXPECT_EQ(ReadFile(std::string(kManaged) + "/sshd.reference"), "sftpd=\"bob\"\n");
    EXPECT_EQ(ReadFile(std::string(kManaged) + "/vorninfo.conf"), "ssh_port=\"2222\"\n");
}

}  // namespace
}  // namespace vorntest
