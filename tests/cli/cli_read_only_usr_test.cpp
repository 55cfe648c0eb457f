// SPDX-License-Identifier: MIT
// The registry where the Debian package keeps it: /usr/vorn/etc is a link to /var/lib/vorn and
// /usr is mounted read-only. The tool registers, lists and unregisters through the fixed path;
// the file is replaced in /var/lib/vorn, the link stays, and nothing is written under /usr. A
// link into a folder that another user may change is not followed.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "cli_fixture.h"
#include "vorncore.h"

namespace vorntest {
namespace {

constexpr char kRegistryFolder[] = "/usr/vorn/etc";
constexpr char kStateFolder[] = "/var/lib/vorn";
constexpr char kStateReference[] = "/var/lib/vorn/sshd.reference";

// /usr bound read-only onto itself while the scope lives.
class ReadOnlyUsr {
public:
    ReadOnlyUsr() {
        if (mount("/usr", "/usr", nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, "/usr", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
            throw std::runtime_error("cannot mount /usr read-only");
        }
    }
    ReadOnlyUsr(const ReadOnlyUsr&) = delete;
    ReadOnlyUsr& operator=(const ReadOnlyUsr&) = delete;
    ~ReadOnlyUsr() { umount2("/usr", MNT_DETACH); }
};

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The layout the package installs: the registry's folder a link to the state folder.
class CliPackagedRegistryTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        std::filesystem::remove_all(kRegistryFolder);
        ASSERT_EQ(mkdir(kStateFolder, 0755), 0);
        ASSERT_EQ(chmod(kStateFolder, 0755), 0);
        ASSERT_EQ(symlink(kStateFolder, kRegistryFolder), 0);
    }
};

TEST_F(CliPackagedRegistryTest, RegistersAndListsWithUsrReadOnly) {
    const ReadOnlyUsr readOnly;
    ASSERT_NE(mkdir("/usr/vorn/probe", 0755), 0);
    ASSERT_EQ(errno, EROFS) << "/usr must not be writable here";

    ExpectSuccess(Ctl({"register", "sftpd", "sftp-user"}));
    ExpectSuccess(Ctl({"register", "shell", "alice"}));
    const CommandResult list = Ctl({"list"});
    ExpectSuccess(list);
    EXPECT_EQ(list.output, "sftpd\tsftp-user\nshell\talice\n");
    EXPECT_EQ(Ctl({"is-registered", "shell"}).status, 0);

    ExpectSuccess(Ctl({"unregister", "shell"}));
    EXPECT_EQ(Ctl({"is-registered", "shell"}).status, 1);
    EXPECT_EQ(Ctl({"list"}).output, "sftpd\tsftp-user\n");

    EXPECT_EQ(ReadFile(kStateReference), "sftpd=\"sftp-user\"\n");
    EXPECT_EQ(Entries(kStateFolder), std::vector<std::string> {"sshd.reference"}) << "a temporary file was left";
    std::error_code ec;
    EXPECT_TRUE(std::filesystem::is_symlink(kRegistryFolder, ec));
    EXPECT_EQ(std::filesystem::read_symlink(kRegistryFolder, ec), kStateFolder);
}

// Whoever may write to the folder the link leads into could swap the registry for a link of
// their own and have root replace any file: the writers refuse it, and write nothing.
TEST_F(CliPackagedRegistryTest, ALinkIntoAFolderAnotherUserMayChangeIsNotFollowed) {
    const struct {
        const char* name;
        mode_t mode;
        uid_t uid;
        const char* shown;
    } cases[] = {
        {"writable by everyone", 01777, 0, "uid 0, mode 1777"},
        {"another user's", 0755, 1234, "uid 1234, mode 0755"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chown(kStateFolder, c.uid, 0), 0);
        ASSERT_EQ(chmod(kStateFolder, c.mode), 0);
        const ReadOnlyUsr readOnly;
        TakeLogLines();
        ExpectErrorLines(
            Ctl({"register", "sftpd", "sftp-user"}), 1,
            {std::string("vornsshctl register sftpd sftp-user: failed: cannot replace "
                         "/usr/vorn/etc/sshd\\.reference: Link /usr/vorn/etc leads into /var/lib/vorn \\(") +
             c.shown + "\\), which another user may change"});
        // The libraries' own lines go to the system log.
        ExpectLog({{kError, "core_file.cpp",
                    std::string("Link /usr/vorn/etc leads into /var/lib/vorn \\(") + c.shown +
                        "\\), which another user may change; refusing it\\."},
                   {kError, "ssh_register.cpp",
                    "Failed to create \\[/usr/vorn/etc/sshd\\.reference\\]\\. \\[" + ErrorCode(VLIBC_ERR_WRITE) +
                        " core_file\\.cpp:[0-9]+\\]"}});
        EXPECT_TRUE(Entries(kStateFolder).empty());
    }
}

}  // namespace
}  // namespace vorntest
