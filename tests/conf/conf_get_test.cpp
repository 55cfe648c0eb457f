// SPDX-License-Identifier: MIT
// Reading the settings record: the port setting and the lists the configuration file states.
#include <sys/stat.h>

#include <cstring>

#include "conf_fixture.h"
#include "vorncore.h"
#include "vornssh.h"

namespace vorntest {
namespace {

// Checks what VORNServiceSSHConfGet puts into a record, and what it leaves there when it fails.
// The tests set up the configuration file and the settings file, call the reader on a record that
// already holds other values, and compare the fields, the error state and the log. Together they
// fix an order: the record is cleared, then the port is read, then the lists, so a failure keeps
// what the earlier steps did.
class ConfGetTest : public ConfTest {};

// An empty expected list means that the field must come back as an empty text.
struct ReadCase {
    const char* name;
    std::string content;
    std::string ciphers, kex, macs;
};

// The table fixes the line rules. A setting counts only as exactly two words once the comment is
// cut: "Ciphers a # was b" gives "a", while "Ciphers a, b" has three words and leaves the field
// free for the next line. The first match wins, and only a two-word match line ends the reading. A
// value keeps at most 1023 characters, which the cases of 1023, 1024 and 1500 test on both sides
// of the limit.
TEST_F(ConfGetTest, ReadsTheListsAsTheFileStatesThem) {
    const std::string oneMiB(1024 * 1024, 'x');
    const std::string long1500 = std::string(1500, 'c');
    const ReadCase cases[] = {
        {"plain", "Ciphers aes128-ctr\nKexAlgorithms curve25519-sha256\nMACs hmac-sha2-256\n", "aes128-ctr",
         "curve25519-sha256", "hmac-sha2-256"},
        {"keywords in any case", "CIPHERS a\nkexALGORITHMS b\nmacs c\n", "a", "b", "c"},
        {"the first occurrence wins, whatever its case", "ciphers first\nCiphers second\nCIPHERS third\n", "first", "",
         ""},
        {"trailing comments are cut", "Ciphers a # was b\nMACs m#c\n", "a", "", "m"},
        {"comment lines are ignored", "#Ciphers x\n   # Ciphers y\n\t#MACs z\nCiphers w\n", "w", "", ""},
        {"a blank after a comma makes three words", "Ciphers a, b\nCiphers c\n", "c", "", ""},
        {"a keyword alone is one word", "Ciphers\nCiphers a\n", "a", "", ""},
        {"the daemon's '=' form is one word", "Ciphers=a\nMACs m\n", "", "", "m"},
        {"tabs and runs of blanks separate", "\tCiphers\t \ta\t\n  MACs   m  \n", "a", "", "m"},
        {"a two-word match line ends the reading", "Ciphers a\nMatch all\nMACs m\n", "a", "", ""},
        {"match in any case", "KexAlgorithms k\n  mAtCh\tall  \nCiphers c\n", "", "k", ""},
        {"a match line of three words is skipped",
         "Match User bob\nCiphers a\nMatch Address 10.0.0.0/8 User x\nMACs m\n", "a", "", "m"},
        {"CR LF line ends", "Ciphers a\r\nMACs m\r\n", "a", "", "m"},
        {"a last line without line feed", "Ciphers a\nMACs m", "a", "", "m"},
        {"a 1 MiB comment line is read whole", "# " + oneMiB + "\nCiphers a\n", "a", "", ""},
        {"a setting after 1 MiB of blanks", std::string(1024 * 1024, ' ') + "Ciphers a\n", "a", "", ""},
        {"a 1 MiB value is cut to 1023 characters", "MACs " + oneMiB + "\n", "", "", oneMiB.substr(0, 1023)},
        {"1023 characters fit", "Ciphers " + long1500.substr(0, 1023), long1500.substr(0, 1023), "", ""},
        {"1024 characters are cut", "Ciphers " + long1500.substr(0, 1024), long1500.substr(0, 1023), "", ""},
        {"1500 characters are cut", "Ciphers " + long1500 + "\n", long1500.substr(0, 1023), "", ""},
        {"an empty file", "", "", "", ""},
        {"Debian's stock configuration states none", Fixture("debian_sshd_config"), "", "", ""},
        {"settings before the first match block", Fixture("match_sshd_config"),
         "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com", "curve25519-sha256,curve25519-sha256@libssh.org",
         "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kSshdConfig, c.content);
        SSH_CONF conf;
        // A non-zero pattern shows any byte that the reader fails to set or clear.
        std::memset(&conf, 0x5A, sizeof conf);
        ASSERT_EQ(VORNServiceSSHConfGet(&conf), 0);
        // No case writes a port setting, so the same port is expected whatever the configuration
        // holds.
        EXPECT_EQ(conf.port, 22);
        EXPECT_EQ(conf.ciphers, c.ciphers);
        EXPECT_EQ(conf.kexAlgorithms, c.kex);
        EXPECT_EQ(conf.macs, c.macs);
        // Every byte after a field's text is zero: the record was cleared first.
        for (const char* field : {conf.ciphers, conf.kexAlgorithms, conf.macs}) {
            const size_t length = std::strlen(field);
            // Building the string with an explicit length keeps the zero bytes in the comparison.
            // The size of the ciphers field stands for all three, so this relies on them being
            // equally long.
            EXPECT_EQ(std::string(field + length, sizeof conf.ciphers - length),
                      std::string(sizeof conf.ciphers - length, '\0'));
        }
        // Reading must leave the configuration as it was, down to its line ends.
        EXPECT_EQ(ReadFile(kSshdConfig), c.content);
    }
    ExpectLog({});
}

TEST_F(ConfGetTest, WithoutConfigurationFileOnlyThePortIsFilled) {
    WriteFile(kSettings, "ssh_port=\"2222\"\n");
    // The record starts with texts in all three lists, so the empty fields below show that old
    // values do not survive a missing file.
    SSH_CONF conf = Record(1, "x", "y", "z");
    ASSERT_EQ(VORNServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(conf.port, 2222);
    EXPECT_STREQ(conf.ciphers, "");
    EXPECT_STREQ(conf.kexAlgorithms, "");
    EXPECT_STREQ(conf.macs, "");
    // The call succeeds without the file and must not create it either.
    EXPECT_FALSE(PathExists(kSshdConfig));
    ExpectLog({});
}

TEST_F(ConfGetTest, APortThatCannotBeReadFailsTheWholeCall) {
    WriteFile(kSshdConfig, "Ciphers aes128-ctr\n");
    mkdir(kSettings, 0755);
    SSH_CONF conf = Record(2222, "x", "y", "z");
    EXPECT_EQ(VORNServiceSSHConfGet(&conf), -1);
    const SSH_CONF zero {};
    EXPECT_EQ(std::memcmp(&conf, &zero, sizeof conf), 0) << "the record is cleared before anything else";
    ExpectLog({{kError, "ssh_port_get.cpp", "Failed to get ssh port \\[Is a directory\\]"}});
}

TEST_F(ConfGetTest, AnUnreadableConfigurationFailsAfterThePortWasRead) {
    WriteFile(kSettings, "ssh_port=\"2200\"\n");
    mkdir(kSshdConfig, 0755);
    SSH_CONF conf = Record(1, "x", "y", "z");
    VLIBCErrSetEx(0, "", 0);
    EXPECT_EQ(VORNServiceSSHConfGet(&conf), -1);
    // The core records why the lines could not be read; the reader adds no code of its own.
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_READ);
    EXPECT_STREQ(VLIBCErrorGetFile(), "core_file.cpp");
    EXPECT_EQ(conf.port, 2200);
    EXPECT_STREQ(conf.ciphers, "");
    EXPECT_STREQ(conf.kexAlgorithms, "");
    EXPECT_STREQ(conf.macs, "");
    ExpectLog({});
}

// A call that succeeds leaves the caller's error state as it was, also where a platform read
// found nothing (no settings file, so the default port; no such key).
TEST_F(ConfGetTest, ASuccessfulCallLeavesTheCallersErrorStateAlone) {
    struct Case {
        const char* name;
        int (*call)();
        int result;
    };
    const Case cases[] = {
        {"ConfGet without a settings file",
         [] {
             SSH_CONF conf {};
             return VORNServiceSSHConfGet(&conf);
         },
         0},
        {"PortGet without a settings file",
         [] {
             int port = 0;
             return VORNServiceSSHPortGet(&port);
         },
         0},
        {"PortSet of the default port without a settings file", [] { return VORNServiceSSHPortSet(22); }, 0},
        {"ConfSet of the port without a settings file",
         [] {
             SSH_CONF conf {};
             conf.port = 22;
             return VORNServiceSSHConfSet(&conf);
         },
         0},
        {"IsRegister of a key that has no entry", [] { return VORNServiceSSHIsRegister("sftpd"); }, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetLibraryFiles();
        WriteFile(kSshdConfig, "Ciphers aes128-ctr\n");
        WriteFile(kReference, "shell=\"alice\"\n");
        VLIBCErrSetEx(0x7A7A, "caller.c", 42);
        EXPECT_EQ(c.call(), c.result);
        EXPECT_EQ(VLIBCErrGet(), 0x7A7A);
        EXPECT_STREQ(VLIBCErrorGetFile(), "caller.c");
        EXPECT_EQ(VLIBCErrorGetLine(), 42);
        ExpectLog({});
    }
}

TEST_F(ConfGetTest, RefusesANullRecord) {
    WriteFile(kSshdConfig, "Ciphers aes128-ctr\n");
    EXPECT_EQ(VORNServiceSSHConfGet(nullptr), -1);
    EXPECT_EQ(VLIBCErrGet(), VLIBC_ERR_ARG);
    EXPECT_STREQ(VLIBCErrorGetFile(), "ssh_conf_get.cpp");
    ExpectLog({});
}

}  // namespace
}  // namespace vorntest
