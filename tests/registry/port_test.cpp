// SPDX-License-Identifier: MIT
// Reading and changing the listening port setting.
#include <sys/stat.h>

#include <climits>

#include "library_fixture.h"
#include "vorncore.h"
#include "vornssh.h"

namespace vorntest {
namespace {

// Drives the port setting through VORNServiceSSHPortGet and VORNServiceSSHPortSet against real
// files in the sandbox. A test first plants the settings file, the reference file that names the
// "shell" client, and fake daemon processes. It then makes the call and compares the return value,
// the file's bytes, the fate of the processes and the log. The planting must come before the call,
// because a change of port looks up "shell" in the reference file to decide whose sessions end. An
// empty ExpectLog states that the calls before it logged nothing.
class PortTest : public LibraryTest {};

// Replacing a file by a new one changes its inode, so an equal number before and after shows that
// no replacement took place. A path that cannot be examined gives 0.
ino_t InodeOf(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_ino : 0;
}

TEST_F(PortTest, GetReadsTheLeadingNumberOrTheDefault) {
    // The number is read up to the first character that does not fit, so "2222abc" gives 2222, and
    // a result outside 1 to 65535 gives 22. "0022" is decimal: read as octal it would be 18. Of
    // two ssh_port lines the first counts.
    const struct {
        const char* settings;  // nullptr: no settings file
        int expected;
    } cases[] = {
        {nullptr, 22},
        {"hostname=\"box\"\n", 22},
        {"ssh_port=\n", 22},
        {"ssh_port=\"\"\n", 22},
        {"ssh_port=\"abc\"\n", 22},
        {"ssh_port=\"0\"\n", 22},
        {"ssh_port=\"-1\"\n", 22},
        {"ssh_port=\"-2222\"\n", 22},
        {"ssh_port=\"65536\"\n", 22},
        {"ssh_port=\"99999999999999999999999\"\n", 22},
        {"ssh_port=\"2222abc\"\n", 2222},
        {"ssh_port=\"  2200\"\n", 2200},
        {"ssh_port=\"+80\"\n", 80},
        {"ssh_port=\"1\"\n", 1},
        {"ssh_port=65535\n", 65535},
        {"ssh_port=\"0022\"\n", 22},
        {"ssh_port=\"8022\"\nssh_port=\"9022\"\n", 8022},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings != nullptr ? c.settings : "no settings file");
        ResetLibraryFiles();
        if (c.settings != nullptr) WriteFile(kSettings, c.settings);
        // No row expects -7, so a call that reported success without storing a port would show.
        int port = -7;
        EXPECT_EQ(VORNServiceSSHPortGet(&port), 0);
        EXPECT_EQ(port, c.expected);
    }
    ExpectLog({});
}

TEST_F(PortTest, GetRefusesANullAddressAndReportsReadErrors) {
    EXPECT_EQ(VORNServiceSSHPortGet(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_port_get.cpp");
    ExpectLog({});

    mkdir(kSettings, 0755);
    int port = -7;
    EXPECT_EQ(VORNServiceSSHPortGet(&port), -1);
    EXPECT_EQ(port, -7);
    ExpectLog({{kError, "ssh_port_get.cpp", "Failed to get ssh port \\[Is a directory\\]"}});
}

TEST_F(PortTest, SetRefusesPortsOutOfRange) {
    WriteFile(kReference, "shell=\"alice\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    for (const int port : {0, -1, 65536, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(port);
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VORNServiceSSHPortSet(port), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
        EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_port_set.cpp");
    }
    EXPECT_FALSE(PathExists(kSettings));
    EXPECT_EQ(alice.Finish(), Fate::Spared);
    ExpectLog({});
}

TEST_F(PortTest, SetAcceptsTheEndsOfTheRange) {
    WriteFile(kReference, "shell=\"alice\"\n");
    for (const int port : {1, 65535}) {
        SCOPED_TRACE(port);
        ASSERT_EQ(VORNServiceSSHPortSet(port), 0);
        EXPECT_EQ(ReadFile(kSettings), "ssh_port=\"" + std::to_string(port) + "\"\n");
        int stored = 0;
        EXPECT_EQ(VORNServiceSSHPortGet(&stored), 0);
        EXPECT_EQ(stored, port);
    }
    // Nobody runs a session of alice here, and that is no failure: a registered client without
    // processes logs nothing.
    ExpectLog({});
}

TEST_F(PortTest, AChangeEndsTheShellSessionsOnlyAndKeepsOtherSettings) {
    WriteFile(kReference, "sftpd=\"bob\"\nshell=\"alice\"\nrsync=\"carol\"\n");
    // The comment, the quoted line and the oddly spaced one must come through unchanged; only the
    // port's value differs afterwards.
    const std::string before = "# system settings\nhostname=\"box\"\nssh_port=\"22\"\n  timezone = UTC \n";
    WriteFile(kSettings, before);
    FakeSshd alice("sshd: alice@pts/0");
    FakeSshd aliceSession("sshd-session: alice@pts/1");
    FakeSshd bob("sshd: bob@notty");
    FakeSshd carol("sshd: carol");

    EXPECT_EQ(VORNServiceSSHPortSet(2222), 0);

    EXPECT_EQ(ReadFile(kSettings), "# system settings\nhostname=\"box\"\nssh_port=\"2222\"\n  timezone = UTC \n");
    EXPECT_EQ(alice.Finish(), Fate::Killed);
    EXPECT_EQ(aliceSession.Finish(), Fate::Killed);
    EXPECT_EQ(bob.Finish(), Fate::Spared);
    EXPECT_EQ(carol.Finish(), Fate::Spared);
    ExpectLog({});
}

TEST_F(PortTest, SettingTheStoredPortWritesAndSignalsNothing) {
    WriteFile(kReference, "shell=\"alice\"\n");
    for (const char* settings : {"ssh_port=\"2222\"\n", "ssh_port=\"2222 \"\nother=1\n", "ssh_port=\"2222abc\"\n"}) {
        SCOPED_TRACE(settings);
        WriteFile(kSettings, settings);
        // Taken before the call, since equal bytes alone could also come from a rewrite with the
        // same content.
        const ino_t inode = InodeOf(kSettings);
        FakeSshd alice("sshd: alice@pts/0");
        // The comparison is between numbers, not text: "2222 " and "2222abc" both read as 2222, so
        // the line keeps its odd spelling.
        EXPECT_EQ(VORNServiceSSHPortSet(2222), 0);
        EXPECT_EQ(InodeOf(kSettings), inode);
        EXPECT_EQ(ReadFile(kSettings), settings);
        EXPECT_EQ(alice.Finish(), Fate::Spared);
    }
    // No settings file stands for the default port.
    ResetLibraryFiles();
    WriteFile(kReference, "shell=\"alice\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    EXPECT_EQ(VORNServiceSSHPortSet(22), 0);
    EXPECT_FALSE(PathExists(kSettings));
    EXPECT_EQ(alice.Finish(), Fate::Spared);
    ExpectLog({});
}

TEST_F(PortTest, TheFirstChangeCreatesTheSettingsFile) {
    EXPECT_EQ(VORNServiceSSHPortSet(2022), 0);
    EXPECT_EQ(ReadFile(kSettings), "ssh_port=\"2022\"\n");
    // With no "shell" client the change stands; the failed kill is only logged.
    ExpectLog({{kError, "ssh_signal.cpp", "Failed to get key value \\[shell\\]\\." + AnyPlatformError()},
               {kError, "ssh_port_set.cpp", "Failed to kill process for shell"}});
}

TEST_F(PortTest, AnUnreadableSettingCountsAsTheDefault) {
    mkdir(kSettings, 0755);
    // The failed read counts as 22, which equals the port asked for, so nothing is written and the
    // call succeeds. The failure is logged twice, by the getter and by the setter.
    EXPECT_EQ(VORNServiceSSHPortSet(22), 0);
    ExpectLog({{kError, "ssh_port_get.cpp", "Failed to get ssh port \\[Is a directory\\]"},
               {kError, "ssh_port_set.cpp", "Failed to get ssh port \\[Is a directory\\]"}});

    // 2222 differs from the assumed 22, so this time a write is tried. It fails on the directory,
    // which adds the third line and the -1.
    EXPECT_EQ(VORNServiceSSHPortSet(2222), -1);
    ExpectLog({{kError, "ssh_port_get.cpp", "Failed to get ssh port \\[Is a directory\\]"},
               {kError, "ssh_port_set.cpp", "Failed to get ssh port \\[Is a directory\\]"},
               {kError, "ssh_port_set.cpp", "Failed to set ssh port \\[.+\\]"}});
}

}  // namespace
}  // namespace vorntest
