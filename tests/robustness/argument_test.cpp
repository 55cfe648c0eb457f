// SPDX-License-Identifier: MIT
// Every function of the library with every null, empty, over-long or out-of-range argument it
// can be given, and records whose fields lack their NUL: each gives its documented result and
// error code, and none writes a file or signals a process. (The daemon control takes no
// argument; its one input, the bus address, is the wrapper tests' matter.)
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

#include "file_snapshot.h"
#include "library_fixture.h"
#include "vorncore.h"
#include "vornssh.h"

namespace vorntest {
namespace {

constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
constexpr char kUserBackup[] = "/etc/ssh/sshd_config.backup";
constexpr char kBaseReference[] = "shell=\"alice\"\nsftpd=\"bob\"\n";
constexpr char kBaseSettings[] = "ssh_port=\"2222\"\n";
constexpr char kBaseConfig[] = "Ciphers aes128-ctr\nPort 22\n";
// Past every buffer of the library (128-byte values, 1024-byte titles, 4096-byte paths), and
// short enough for the log's patterns (std::regex recurses once a character).
const std::string kLong(5000, 'k');

// The log and the error state are checked separately for each case: the registry's functions
// report in the log (the code shows in the line), the port's and the settings' ones through
// the error state and not in the log.
constexpr int kNoCodeOfItsOwn = -1;

struct ArgumentCase {
    std::string name;
    std::function<int()> call;
    int result;
    int code;  // the error state after the call, or kNoCodeOfItsOwn
    std::string codeUnit;
    std::vector<ExpectedLine> log;
};

// Records on the heap, exactly as large as the type: a read past the last field is caught.
std::unique_ptr<SSH_CONF> Record(int port) {
    auto conf = std::make_unique<SSH_CONF>();
    std::memset(conf.get(), 0, sizeof *conf);
    conf->port = port;
    std::strcpy(conf->ciphers, "aes256-ctr");
    std::strcpy(conf->kexAlgorithms, "curve25519-sha256");
    std::strcpy(conf->macs, "hmac-sha2-256");
    return conf;
}

int SetWithout(char (SSH_CONF::*field)[1024]) {
    const auto conf = Record(2222);
    std::memset(conf.get()->*field, 'a', sizeof(conf.get()->*field));
    return VORNServiceSSHConfSet(conf.get());
}

int SetPort(int port) {
    const auto conf = Record(port);
    return VORNServiceSSHConfSet(conf.get());
}

std::string NotFound(const std::string& key) {
    return "Failed to get key value \\[" + key + "\\]\\." + PlatformError(VLIBC_ERR_NOTFOUND);
}

std::vector<ArgumentCase> Cases() {
    const std::string nullKey = "\\(null\\)";
    const ExpectedLine badParameters {kError, "", "Bad parameters\\."};
    const auto bad = [&badParameters](const char* unit) {
        ExpectedLine line = badParameters;
        line.unit = unit;
        return std::vector<ExpectedLine> {line};
    };
    const std::string longKey = "k{5000}";
    std::vector<ArgumentCase> cases = {
        {"IsRegister(null)",
         [] { return VORNServiceSSHIsRegister(nullptr); },
         0,
         kNoCodeOfItsOwn,
         "",
         {{kError, "ssh_is_register.cpp",
           "Failed to get \\(null\\) from sshd\\.conf\\." + PlatformError(VLIBC_ERR_ARG)}}},
        {"IsRegister(\"\")", [] { return VORNServiceSSHIsRegister(""); }, 0, kNoCodeOfItsOwn, "", {}},
        {"IsRegister(long)", [] { return VORNServiceSSHIsRegister(kLong.c_str()); }, 0, kNoCodeOfItsOwn, "", {}},

        {"Register(null, value)", [] { return VORNServiceSSHRegister(nullptr, "carol"); }, -1, kNoCodeOfItsOwn, "",
         bad("ssh_register.cpp")},
        {"Register(key, null)", [] { return VORNServiceSSHRegister("rsync", nullptr); }, -1, kNoCodeOfItsOwn, "",
         bad("ssh_register.cpp")},
        {"Register(null, null)", [] { return VORNServiceSSHRegister(nullptr, nullptr); }, -1, kNoCodeOfItsOwn, "",
         bad("ssh_register.cpp")},
        {"Register(\"\", value)", [] { return VORNServiceSSHRegister("", "carol"); }, -1, kNoCodeOfItsOwn, "",
         bad("ssh_register.cpp")},
        {"Register(key, \"\")", [] { return VORNServiceSSHRegister("rsync", ""); }, -1, kNoCodeOfItsOwn, "",
         bad("ssh_register.cpp")},
        {"Register(existing key, \"\")", [] { return VORNServiceSSHRegister("shell", ""); }, -1, kNoCodeOfItsOwn, "",
         bad("ssh_register.cpp")},

        {"UnRegister(null)", [] { return VORNServiceSSHUnRegister(nullptr); }, -1, kNoCodeOfItsOwn, "",
         bad("ssh_unregister.cpp")},
        {"UnRegister(\"\")", [] { return VORNServiceSSHUnRegister(""); }, -1, kNoCodeOfItsOwn, "",
         bad("ssh_unregister.cpp")},
        // Not registered: the kill cannot read a value, nothing is removed, and that is success.
        {"UnRegister(long)",
         [] { return VORNServiceSSHUnRegister(kLong.c_str()); },
         0,
         kNoCodeOfItsOwn,
         "",
         {{kError, "ssh_signal.cpp", NotFound(longKey)},
          {kError, "ssh_unregister.cpp", "Failed to kill process for " + longKey}}},

        {"PortGet(null)", [] { return VORNServiceSSHPortGet(nullptr); }, -1, VLIBC_ERR_ARG, "ssh_port_get.cpp", {}},
        {"ConfGet(null)", [] { return VORNServiceSSHConfGet(nullptr); }, -1, VLIBC_ERR_ARG, "ssh_conf_get.cpp", {}},
        {"ConfSet(null)", [] { return VORNServiceSSHConfSet(nullptr); }, -1, VLIBC_ERR_ARG, "ssh_conf_set.cpp", {}},
        {"ConfSet(ciphers without NUL)",
         [] { return SetWithout(&SSH_CONF::ciphers); },
         -1,
         VLIBC_ERR_ARG,
         "ssh_conf_set.cpp",
         {}},
        {"ConfSet(kexAlgorithms without NUL)",
         [] { return SetWithout(&SSH_CONF::kexAlgorithms); },
         -1,
         VLIBC_ERR_ARG,
         "ssh_conf_set.cpp",
         {}},
        {"ConfSet(macs without NUL)",
         [] { return SetWithout(&SSH_CONF::macs); },
         -1,
         VLIBC_ERR_ARG,
         "ssh_conf_set.cpp",
         {}},
    };
    for (const char* verb : {"KillByKey", "ReloadByKey"}) {
        const bool kill = std::strcmp(verb, "KillByKey") == 0;
        const auto call = [kill](const char* key) {
            return kill ? VORNServiceSSHKillByKey(key) : VORNServiceSSHReloadByKey(key);
        };
        cases.push_back({std::string(verb) + "(null)",
                         [call] { return call(nullptr); },
                         -1,
                         kNoCodeOfItsOwn,
                         "",
                         {{kError, "ssh_signal.cpp",
                           "Failed to get key value \\[" + nullKey + "\\]\\." + PlatformError(VLIBC_ERR_ARG)}}});
        cases.push_back({std::string(verb) + "(\"\")",
                         [call] { return call(""); },
                         -1,
                         kNoCodeOfItsOwn,
                         "",
                         {{kError, "ssh_signal.cpp", NotFound("")}}});
        cases.push_back({std::string(verb) + "(long)",
                         [call] { return call(kLong.c_str()); },
                         -1,
                         kNoCodeOfItsOwn,
                         "",
                         {{kError, "ssh_signal.cpp", NotFound(longKey)}}});
    }
    for (const int port : {0, -1, 65536, INT_MIN, INT_MAX}) {
        cases.push_back({"PortSet(" + std::to_string(port) + ")",
                         [port] { return VORNServiceSSHPortSet(port); },
                         -1,
                         VLIBC_ERR_ARG,
                         "ssh_port_set.cpp",
                         {}});
        cases.push_back({"ConfSet(port " + std::to_string(port) + ")",
                         [port] { return SetPort(port); },
                         -1,
                         VLIBC_ERR_ARG,
                         "ssh_port_set.cpp",
                         {}});
    }
    return cases;
}

class ArgumentTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        WriteFile(kReference, kBaseReference);
        WriteFile(kSettings, kBaseSettings);
        WriteFile(kSshdConfig, kBaseConfig);
        WriteFile(kUserBackup, "# the administrator's\n");
    }
    void TearDown() override { std::remove(kUserBackup); }
};

TEST_F(ArgumentTest, BadArgumentsGiveTheirResultAndWriteNothing) {
    FakeSshd alice("sshd: alice@pts/0");
    FakeSshd bob("sshd: bob@notty");
    for (const ArgumentCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Snapshot before = TakeSnapshot();
        VLIBCErrSetEx(0x7777, "preset", 1);
        EXPECT_EQ(c.call(), c.result);
        if (c.code != kNoCodeOfItsOwn) {
            EXPECT_EQ(VLIBCErrGet(), c.code);
            EXPECT_STREQ(VLIBCErrorGetFile(), c.codeUnit.c_str());
        }
        ExpectLog(c.log);
        EXPECT_EQ(Differences(before, TakeSnapshot()), "");
    }
    EXPECT_EQ(alice.Finish(), Fate::Spared);
    EXPECT_EQ(bob.Finish(), Fate::Spared);
}

// Long texts are no error: they are stored whole and read back whole, to the record's limit.
TEST_F(ArgumentTest, LongKeysValuesAndListsAreStoredWhole) {
    const std::string longValue(16 * 1024, 'v');
    ASSERT_EQ(VORNServiceSSHRegister(kLong.c_str(), "carol"), 0);
    ASSERT_EQ(VORNServiceSSHRegister("rsync", longValue.c_str()), 0);
    EXPECT_EQ(ReadFile(kReference), std::string(kBaseReference) + kLong + "=\"carol\"\nrsync=\"" + longValue + "\"\n");
    EXPECT_EQ(VORNServiceSSHIsRegister(kLong.c_str()), 1);
    EXPECT_EQ(VORNServiceSSHUnRegister(kLong.c_str()), 0);
    EXPECT_EQ(VORNServiceSSHIsRegister(kLong.c_str()), 0);
    EXPECT_EQ(ReadFile(kReference), std::string(kBaseReference) + "rsync=\"" + longValue + "\"\n");
    ExpectLog({});

    // The longest list a field holds, 1023 characters and the NUL.
    auto conf = Record(2222);
    std::memset(conf->ciphers, 'c', sizeof conf->ciphers - 1);
    ASSERT_EQ(VORNServiceSSHConfSet(conf.get()), 0);
    SSH_CONF read {};
    ASSERT_EQ(VORNServiceSSHConfGet(&read), 0);
    EXPECT_EQ(std::string(read.ciphers), std::string(1023, 'c'));
    EXPECT_STREQ(read.kexAlgorithms, "curve25519-sha256");
    ExpectLog({});
}

}  // namespace
}  // namespace vorntest
