// SPDX-License-Identifier: MIT
// Applying the settings record: the port, then the rewritten daemon configuration.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "conf_fixture.h"
#include "vorncore.h"

namespace vorntest {
namespace {

// Runs VORNServiceSSHConfSet on files at their real paths and compares what it leaves behind:
// bytes, inode, owner, mode, stored port, error state, log and folder entries. The tests pin down
// the order inside the call: the three lists are checked, then the port is stored, then a
// temporary file is renamed over the configuration. A refused record therefore changes nothing,
// while a rewrite that fails can leave a new port stored. The two tests of forged lists share
// ExpectEachRefusedWithNothingStored, which sets up its own files and must run after anything else
// that writes the configuration.
class ConfSetTest : public ConfTest {};

// The field after holds the whole expected file, so a lost, added or moved byte anywhere fails the
// case.
struct RewriteCase {
    const char* name;
    std::string before;
    SSH_CONF record;
    std::string after;
};

TEST_F(ConfSetTest, PutsTheNewLinesOnTopAndKeepsEveryOtherLine) {
    const std::string debian = Fixture("debian_sshd_config");
    const std::string match = Fixture("match_sshd_config");
    // Head and tail leave out what lies between the first "Ciphers" and the first "Subsystem" of
    // the fixture. The fixture must keep its old setting lines, and nothing else, in that stretch,
    // or the expected text drops lines that the rewrite keeps.
    const std::string matchTail = match.substr(match.find("Subsystem"));
    const std::string matchHead = match.substr(0, match.find("Ciphers"));
    const std::string all = std::string("Ciphers ") + kCiphers + "\nKexAlgorithms " + kKex + "\nMACs " + kMacs + "\n";
    const RewriteCase cases[] = {
        {"an empty record keeps the bytes", debian, Record(22), debian},
        {"an empty record keeps a file without final line feed", "Port 22\nUsePAM yes", Record(22),
         "Port 22\nUsePAM yes"},
        {"only ciphers: the other settings stay where they are",
         "Port 22\nCiphers aes128-ctr\nKexAlgorithms curve25519-sha256\nMACs hmac-sha2-256\n", Record(22, kCiphers),
         std::string("Ciphers ") + kCiphers + "\nPort 22\nKexAlgorithms curve25519-sha256\nMACs hmac-sha2-256\n"},
        {"all three, in this order, above the comments and the Include line", debian, Record(22, kCiphers, kKex, kMacs),
         all + debian},
        {"the old lines of all three go, wherever they were", match, Record(22, kCiphers, kKex, kMacs),
         all + matchHead + matchTail},
        {"every two-word line of the keyword goes, tabs and line ends as they come",
         "Ciphers aes128-ctr\n\tCiphers\taes256-ctr\r\nPort 22\nCiphers  aes192-ctr", Record(22, kCiphers),
         std::string("Ciphers ") + kCiphers + "\nPort 22\n"},
        {"another letter case, comments and more words stay",
         "ciphers aes128-ctr\n#Ciphers aes192-ctr\n# Ciphers aes256-ctr\nCiphers aes128-ctr # pinned\n"
         "Ciphers aes128-ctr \nMACS hmac-sha1\n",
         Record(22, kCiphers, "", kMacs),
         std::string("Ciphers ") + kCiphers + "\nMACs " + kMacs +
             "\nciphers aes128-ctr\n#Ciphers aes192-ctr\n# Ciphers aes256-ctr\nCiphers aes128-ctr # pinned\n"
             "Ciphers aes128-ctr \nMACS hmac-sha1\n"},
        {"the new lines go above a match block", "Match User bob\n\tX11Forwarding no\n", Record(22, "", kKex),
         std::string("KexAlgorithms ") + kKex + "\nMatch User bob\n\tX11Forwarding no\n"},
        {"an empty file gets the new lines only", "", Record(22, "", "", kMacs), std::string("MACs ") + kMacs + "\n"},
    };
    for (const RewriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kSshdConfig, c.before);
        // The replacement is made while the old file still exists, so the two cannot share an
        // inode number. This holds for the empty record too: its bytes stay the same, yet the file
        // is a new one.
        const ino_t before = InodeOf(kSshdConfig);
        ASSERT_EQ(VORNServiceSSHConfSet(&c.record), 0);
        EXPECT_EQ(ReadFile(kSshdConfig), c.after);
        EXPECT_NE(InodeOf(kSshdConfig), before) << "the file is replaced, not written in place";
        EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
        ExpectDaemonAccepts();

        // The reader finds what was written.
        SSH_CONF read {};
        ASSERT_EQ(VORNServiceSSHConfGet(&read), 0);
        // The pairs hold pointers into the record and into read, not copies, so both must outlive
        // the loop.
        for (const auto& [written, found] :
             {std::pair {c.record.ciphers, read.ciphers}, std::pair {c.record.kexAlgorithms, read.kexAlgorithms},
              std::pair {c.record.macs, read.macs}}) {
            // An empty field means "not being set", so the reader may rightly find an old value
            // there. In the ciphers-only case the file still says "KexAlgorithms
            // curve25519-sha256" while the record's field is empty.
            if (written[0] != '\0') {
                EXPECT_STREQ(found, written);
            }
        }
    }
    EXPECT_FALSE(PathExists(kSettings)) << "the port did not change";
    ExpectLog({});
}

// The stored port goes from 22 to 2222, and this change is what ends alice's session. That the
// port comes first shows in the test of the missing configuration, where it is stored although the
// rewrite fails.
TEST_F(ConfSetTest, StoresThePortBeforeTheRewrite) {
    WriteFile(kReference, "shell=\"alice\"\n");
    WriteFile(kSettings, "ssh_port=\"22\"\n");
    WriteFile(kSshdConfig, "Port 22\n");
    FakeSshd alice("sshd: alice@pts/0");
    const SSH_CONF conf = Record(2222, kCiphers);
    ASSERT_EQ(VORNServiceSSHConfSet(&conf), 0);
    EXPECT_EQ(ReadFile(kSettings), "ssh_port=\"2222\"\n");
    EXPECT_EQ(alice.Finish(), Fate::Killed);
    // The port lives in the system setting only; the daemon's own "Port" line is not the library's.
    EXPECT_EQ(ReadFile(kSshdConfig), std::string("Ciphers ") + kCiphers + "\nPort 22\n");
    SSH_CONF read {};
    ASSERT_EQ(VORNServiceSSHConfGet(&read), 0);
    EXPECT_EQ(read.port, 2222);
    ExpectDaemonAccepts();
    ExpectLog({});
}

TEST_F(ConfSetTest, APortOutOfRangeLeavesEveryFileAsItWas) {
    const std::string before = Fixture("match_sshd_config");
    WriteFile(kSshdConfig, before);
    const ino_t inode = InodeOf(kSshdConfig);
    // 0 and 65536 sit just outside the valid range of 1 to 65535. The three lists are valid, so
    // the port alone can be the cause of the refusal.
    for (const int port : {0, -1, 65536}) {
        SCOPED_TRACE(port);
        const SSH_CONF conf = Record(port, kCiphers, kKex, kMacs);
        // Clears the error state, so that a code left by the previous round cannot satisfy the
        // checks below.
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
        // The error comes from the port step, which shows that the call stopped there and never
        // reached the rewrite.
        EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_port_set.cpp");
        EXPECT_EQ(ReadFile(kSshdConfig), before);
        EXPECT_EQ(InodeOf(kSshdConfig), inode);
        EXPECT_FALSE(PathExists(kSettings));
    }
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectLog({});
}

struct Forgery {
    const char* name;
    // Holds the raw bytes for a field. A std::string can carry exactly 1024 of them with no
    // terminator among them.
    std::string value;
};

// Each value, in each of the three lists of an otherwise valid record with a port change, is
// refused with VLIBC_ERR_ARG before anything is stored: the file, its inode, the port and the shell
// client's session stay as they were.
void ExpectEachRefusedWithNothingStored(const std::vector<Forgery>& forgeries) {
    WriteFile(kReference, "shell=\"alice\"\n");
    WriteFile(kSettings, "ssh_port=\"22\"\n");
    const std::string before = Fixture("debian_sshd_config");
    WriteFile(kSshdConfig, before);
    const ino_t inode = InodeOf(kSshdConfig);
    // One session lives through all the rounds and is looked at once, at the end: a single port
    // change in any round would have ended it.
    FakeSshd alice("sshd: alice@pts/0");
    const struct {
        const char* name;
        // A pointer to a member array of exactly 1024 chars: if a list in SSH_CONF changes its
        // size, this stops compiling instead of testing the wrong length.
        char (SSH_CONF::*field)[1024];
    } fields[] = {
        {"ciphers", &SSH_CONF::ciphers}, {"kexAlgorithms", &SSH_CONF::kexAlgorithms}, {"macs", &SSH_CONF::macs}};
    for (const Forgery& forgery : forgeries) {
        for (const auto& field : fields) {
            SCOPED_TRACE(testing::Message() << forgery.name << " in " << field.name);
            // The port differs from the stored 22 on purpose. With 22 here, a call that stored the
            // port before checking the lists would go unnoticed.
            SSH_CONF conf = Record(2222, kCiphers, kKex, kMacs);
            // A reference to the array keeps sizeof at 1024, where a pointer would give the size
            // of a pointer. The memset ends shorter values with a NUL, and the copy is cut at 1024
            // bytes, so a value of that length fills the field and leaves no NUL.
            char(&target)[1024] = conf.*field.field;
            std::memset(target, 0, sizeof target);
            std::memcpy(target, forgery.value.data(), std::min(forgery.value.size(), sizeof target));
            VLIBCErrSetEx(0, "", 0);
            EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
            EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
            EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_conf_set.cpp");
            EXPECT_EQ(ReadFile(kSshdConfig), before);
            EXPECT_EQ(InodeOf(kSshdConfig), inode);
            EXPECT_EQ(ReadFile(kSettings), "ssh_port=\"22\"\n");
        }
    }
    EXPECT_EQ(alice.Finish(), Fate::Spared);
}

// A field that could add words or lines to the file, or that runs on past its 1024 bytes.
TEST_F(ConfSetTest, RefusesForgedRecordsBeforeAnythingIsStored) {
    // A blank matters even without a new line: "Ciphers aes128-ctr, aes256-ctr" has three words,
    // and a later rewrite drops two-word lines only, so it would stay in the file for good.
    ExpectEachRefusedWithNothingStored({
        {"line feed", "aes128-ctr\nPermitRootLogin yes"},
        {"carriage return", "aes128-ctr\rPermitRootLogin yes"},
        {"tab", "aes128-ctr\taes256-ctr"},
        {"blank", "aes128-ctr, aes256-ctr"},
        {"leading blank", " aes128-ctr"},
        {"escape", "aes128-ctr\x1b[2J"},
        {"delete", "aes128-ctr\x7f"},
        {"form feed", "\faes128-ctr"},
        {"no NUL within 1024 bytes", std::string(1024, 'a')},
    });
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VORNServiceSSHConfSet(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectLog({});
}

// The daemon's quoting, escapes and comments: written as they come, each such list is one the
// daemon refuses, or reads as another list than the reader does.
TEST_F(ConfSetTest, RefusesTheDaemonsQuoteEscapeAndCommentCharacters) {
    const std::vector<Forgery> forgeries = {
        {"an opening double quote", "\"aes128-ctr"},
        {"double quotes around the list", "\"aes128-ctr\""},
        {"a double quote inside", "aes128-ctr,\"aes256-ctr\""},
        {"single quotes around the list", "'aes128-ctr'"},
        {"a closing single quote", "aes128-ctr'"},
        {"a backslash inside", "aes128\\-ctr"},
        {"an escaped quote", "aes128-ctr\\\""},
        {"a trailing backslash", "aes128-ctr\\"},
        {"a leading comment sign", "#aes128-ctr"},
        {"a comment sign after a comma", "aes128-ctr,#aes256-ctr"},
        {"a comment sign inside a name", "aes128-ctr#x"},
        {"a comment sign alone", "#"},
    };
    // Why they are refused: stated by hand, the daemon and the reader part ways on every one.
    for (const Forgery& forgery : forgeries) {
        SCOPED_TRACE(forgery.name);
        // Written by hand because the library refuses to write such a value, so this is the one
        // way to show both readings of it.
        WriteFile(kSshdConfig, "Ciphers " + forgery.value + "\n");
        std::string refusal;
        const auto daemon = DaemonEffectiveSettings(kSshdConfig, &refusal);
        SSH_CONF read {};
        ASSERT_EQ(VORNServiceSSHConfGet(&read), 0);
        // An empty answer: the daemon refuses the file.
        if (!daemon.empty()) {
            // Must hold before at() below, which throws when the key is missing.
            ASSERT_EQ(daemon.count("ciphers"), 1u);
            EXPECT_NE(daemon.at("ciphers"), std::string(read.ciphers)) << "the daemon and the reader agree";
        }
    }
    // Comes after the loop because it puts its own fixture in place of the last line written by
    // hand.
    ExpectEachRefusedWithNothingStored(forgeries);
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectLog({});
}

TEST_F(ConfSetTest, AMissingConfigurationIsLoggedAfterThePortWasStored) {
    // A registered shell client is needed because the port changes: with none, the call logs that
    // as well, and the log checked at the end would hold another line.
    WriteFile(kReference, "shell=\"alice\"\n");
    // Taken before the call as the baseline, since FolderWithConfig() would list the configuration
    // that is absent here.
    const auto machine = Entries(kSshFolder);
    const SSH_CONF conf = Record(2200, kCiphers);
    EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
    EXPECT_EQ(ReadFile(kSettings), "ssh_port=\"2200\"\n");
    EXPECT_FALSE(PathExists(kSshdConfig));
    EXPECT_EQ(Entries(kSshFolder), machine);
    ExpectLog({{kError, "ssh_conf_set.cpp", "File does not exist \\[/etc/ssh/sshd_config\\]"}});
}

TEST_F(ConfSetTest, TheNewFileKeepsTheOldOwnerAndPermissionBits) {
    const struct {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {{0644, 0, 0}, {0600, 0, 0}, {0640, 0, 4242}, {0604, 1234, 5678}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " " << c.uid << ":" << c.gid);
        WriteFile(kSshdConfig, "Port 22\n", static_cast<int>(c.mode));
        ASSERT_EQ(chown(kSshdConfig, c.uid, c.gid), 0);
        const SSH_CONF conf = Record(22, kCiphers);
        ASSERT_EQ(VORNServiceSSHConfSet(&conf), 0);
        struct stat st {};
        ASSERT_EQ(stat(kSshdConfig, &st), 0);
        // The mask leaves out the file type bits, which st_mode holds as well.
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        EXPECT_EQ(ReadFile(kSshdConfig), std::string("Ciphers ") + kCiphers + "\nPort 22\n");
    }
    ExpectLog({});
}

TEST_F(ConfSetTest, AnUnreadableConfigurationIsAReadFailure) {
    // A folder in the file's place can be opened for reading, but reading it fails. Taking away
    // permission bits would not do, as root reads past them.
    mkdir(kSshdConfig, 0755);
    const SSH_CONF conf = Record(22, kCiphers);
    EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_conf_set.cpp");
    struct stat st {};
    ASSERT_EQ(stat(kSshdConfig, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ExpectLog({});
}

// Copied line by line, a NUL byte would cut its line and run it into the next one.
TEST_F(ConfSetTest, AConfigurationHoldingANulByteIsLeftAsItIs) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after the NUL; a plain literal would end there. One NUL sits
    // inside a line, the other is the file's last byte with no line feed after it.
    for (const std::string& before : {"Port 22\nBanner /x\0y\nCiphers aes128-ctr\n"s, "Port 22\nUsePAM yes\0"s}) {
        WriteFile(kSshdConfig, before);
        const SSH_CONF conf = Record(22, kCiphers);
        VLIBCErrSetEx(0, "", 0);
        EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
        EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
        EXPECT_EQ(ReadFile(kSshdConfig), before);
        EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    }
    ExpectLog({});
}

// A file mounted over the configuration can be read and written, but not renamed over.
TEST_F(ConfSetTest, AFailedRenameLeavesTheOldFileAndNoTemporaryFile) {
    const std::string before = Fixture("debian_sshd_config");
    WriteFile(kSshdConfig, before);
    const std::string source = "/run/vorntest/mounted_sshd_config";
    WriteFile(source, before);
    // The path becomes a mount point, and rename() onto one fails with EBUSY. Until the unmount,
    // checks use EXPECT, because a failed ASSERT would leave the test body with the mount in
    // place.
    ASSERT_EQ(mount(source.c_str(), kSshdConfig, nullptr, MS_BIND, nullptr), 0);
    const SSH_CONF conf = Record(22, kCiphers);
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_RENAME);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_conf_set.cpp");
    EXPECT_EQ(ReadFile(kSshdConfig), before);
    EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    ASSERT_EQ(umount2(kSshdConfig, MNT_DETACH), 0);
    // The same path now shows the file beneath the mount; the read before the unmount saw the
    // mounted source.
    EXPECT_EQ(ReadFile(kSshdConfig), before);
    ExpectLog({});
}

// Files of the temporary name's shape that the call did not create are never removed.
TEST_F(ConfSetTest, LeavesOtherFilesOfTheSameShapeAlone) {
    WriteFile(kSshdConfig, "Port 22\n");
    WriteFile("/etc/ssh/sshd_config.backup", "Port 2222\n");
    WriteFile("/etc/ssh/sshd_config.XXXXXX", "Port 2223\n");
    const SSH_CONF conf = Record(22, kCiphers);
    ASSERT_EQ(VORNServiceSSHConfSet(&conf), 0);
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config.backup"), "Port 2222\n");
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config.XXXXXX"), "Port 2223\n");
    // The same when the rewrite fails after its temporary file was made.
    const std::string source = "/run/vorntest/mounted_sshd_config";
    WriteFile(source, "Port 22\n");
    ASSERT_EQ(mount(source.c_str(), kSshdConfig, nullptr, MS_BIND, nullptr), 0);
    EXPECT_EQ(VORNServiceSSHConfSet(&conf), -1);
    ASSERT_EQ(umount2(kSshdConfig, MNT_DETACH), 0);
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config.backup"), "Port 2222\n");
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config.XXXXXX"), "Port 2223\n");
    std::vector<std::string> expected = FolderWithConfig();
    expected.insert(expected.end(), {"sshd_config.XXXXXX", "sshd_config.backup"});
    // The comparison depends on order, and bytewise the capital X sorts before the small b.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Entries(kSshFolder), expected);
    ExpectLog({});
}

}  // namespace
}  // namespace vorntest
