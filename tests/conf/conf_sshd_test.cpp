// SPDX-License-Identifier: MIT
// OpenSSH's own daemon as the judge: it accepts what the writer writes, and its effective
// settings are what the reader reads wherever the file states them as plain lists before any
// conditional block and no included file states them first.
#include "conf_fixture.h"

namespace vorntest {
namespace {

class ConfDaemonTest : public ConfTest {};

struct Stated {
    std::string ciphers, kex, macs;  // what the file states; empty: the daemon's default applies
};

void ExpectReaderReads(const Stated& expected) {
    SSH_CONF conf {};
    ASSERT_EQ(VORNServiceSSHConfGet(&conf), 0);
    EXPECT_EQ(conf.ciphers, expected.ciphers);
    EXPECT_EQ(conf.kexAlgorithms, expected.kex);
    EXPECT_EQ(conf.macs, expected.macs);
}

void ExpectDaemonUses(const Stated& expected) {
    std::string refusal;
    const auto effective = DaemonEffectiveSettings(kSshdConfig, &refusal);
    ASSERT_FALSE(effective.empty()) << refusal;
    for (const auto& [key, value] : {std::pair {"ciphers", expected.ciphers}, std::pair {"kexalgorithms", expected.kex},
                                     std::pair {"macs", expected.macs}}) {
        if (!value.empty()) {
            EXPECT_EQ(effective.at(key), value) << key;
        }
    }
}

TEST_F(ConfDaemonTest, TheReaderReadsWhatTheDaemonUses) {
    ASSERT_TRUE(HaveSshd()) << "scripts/setup.sh installs OpenSSH's daemon";
    const struct {
        const char* name;
        std::string content;
        Stated stated;
    } cases[] = {
        {"plain lists",
         std::string("Ciphers ") + kCiphers + "\nKexAlgorithms " + kKex + "\nMACs " + kMacs + "\n",
         {kCiphers, kKex, kMacs}},
        {"keywords in any case",
         "ciphers aes128-ctr\nKEXALGORITHMS curve25519-sha256\nmacs hmac-sha2-256\n",
         {"aes128-ctr", "curve25519-sha256", "hmac-sha2-256"}},
        {"the first line wins", "Ciphers aes128-ctr\nCiphers aes256-ctr\nciphers aes192-ctr\n", {"aes128-ctr", "", ""}},
        {"trailing comments, tabs and CR LF",
         "\tCiphers\taes256-ctr # strong\r\nMACs  hmac-sha2-512\r\n",
         {"aes256-ctr", "", "hmac-sha2-512"}},
        {"settings before match blocks",
         Fixture("match_sshd_config"),
         {"chacha20-poly1305@openssh.com,aes256-gcm@openssh.com", "curve25519-sha256,curve25519-sha256@libssh.org",
          "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com"}},
        {"Debian's stock file with lists on top",
         std::string("MACs ") + kMacs + "\nKexAlgorithms " + kKex + "\n" + Fixture("debian_sshd_config"),
         {"", kKex, kMacs}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(kSshdConfig, c.content);
        ExpectReaderReads(c.stated);
        ExpectDaemonUses(c.stated);
    }
    ExpectLog({});
}

// The daemon reads an included file where its Include line stands; the reader does not follow
// Include lines. The writer's lines go above every Include line, so after a rewrite both agree.
TEST_F(ConfDaemonTest, WhereAnIncludedFileDecidesTheyDisagreeUntilARewrite) {
    ASSERT_TRUE(HaveSshd()) << "scripts/setup.sh installs OpenSSH's daemon";
    const std::string dropIn = "/etc/ssh/sshd_config.d/50-site.conf";
    const struct {
        const char* name;
        std::string content;
        Stated reader, daemon;
    } cases[] = {
        {"set only in the included file", Fixture("debian_sshd_config"), {}, {"aes128-ctr", "", "hmac-sha2-256"}},
        {"set in the included file first",
         Fixture("debian_sshd_config") + "Ciphers aes256-ctr\nMACs hmac-sha2-512\n",
         {"aes256-ctr", "", "hmac-sha2-512"},
         {"aes128-ctr", "", "hmac-sha2-256"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(dropIn, "Ciphers aes128-ctr\nMACs hmac-sha2-256\n");
        WriteFile(kSshdConfig, c.content);
        ExpectReaderReads(c.reader);
        ExpectDaemonUses(c.daemon);

        const SSH_CONF conf = Record(22, kCiphers, "", kMacs);
        ASSERT_EQ(VORNServiceSSHConfSet(&conf), 0);
        ExpectDaemonAccepts();
        ExpectReaderReads({kCiphers, "", kMacs});
        ExpectDaemonUses({kCiphers, "", kMacs});
    }
    ExpectLog({});
}

// The stock file of the installed package (what Debian installs as "/etc/ssh/sshd_config"),
// rewritten and judged by the daemon of the same package.
TEST_F(ConfDaemonTest, ThePackagedStockConfigurationRewritesToOneTheDaemonAccepts) {
    ASSERT_TRUE(HaveSshd()) << "scripts/setup.sh installs OpenSSH's daemon";
    const std::string packaged = "/usr/share/openssh/sshd_config";
    ASSERT_TRUE(PathExists(packaged)) << "openssh-server installs its stock file there";
    const std::string stock = ReadFile(packaged);
    WriteFile(kSshdConfig, stock);
    const SSH_CONF conf = Record(22, kCiphers, kKex, kMacs);
    ASSERT_EQ(VORNServiceSSHConfSet(&conf), 0);
    EXPECT_EQ(ReadFile(kSshdConfig),
              std::string("Ciphers ") + kCiphers + "\nKexAlgorithms " + kKex + "\nMACs " + kMacs + "\n" + stock);
    ExpectDaemonAccepts();
    ExpectDaemonUses({kCiphers, kKex, kMacs});
    ExpectLog({});
}

}  // namespace
}  // namespace vorntest
