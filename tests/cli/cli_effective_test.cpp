// SPDX-License-Identifier: MIT
// What the daemon will really use (sshd -T), beside what the main file says: a list that a file
// under Include, a Match all block or the daemon's default decides is marked with its origin.
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "cli_fixture.h"
#include "openssh.h"

namespace vorntest {
namespace {

// Writes sshd configurations into the sandbox's /etc/ssh, runs vornsshctl on them and compares
// what conf --effective and status report, as text and as JSON, with what sshd is expected to use.
// SetUp leaves the stock main file and an empty drop-in folder; a test then writes its own main
// file and drop-ins before it calls the tool, since the tool reads the files as they stand at that
// moment. Defaults are not written down here but asked of sshd itself, so they follow the
// installed daemon. Later tests cover a daemon that gives no answer, a caller who is not root, and
// the option on the wrong command.
constexpr char kDropIns[] = "/etc/ssh/sshd_config.d";

class CliEffectiveTest : public CliTest {
protected:
    // The base comes first, as it puts the stock configuration back. GTEST_SKIP returns from here,
    // so without sshd the drop-in folder is left as it was. The folder is emptied because files of
    // an earlier test or of the distribution would be read through Include and change the origins;
    // a failure to create it throws and fails the test.
    void SetUp() override {
        CliTest::SetUp();
        if (!HaveSshd()) GTEST_SKIP() << "openssh-server missing";
        std::error_code ec;
        std::filesystem::remove_all(kDropIns, ec);
        std::filesystem::create_directories(kDropIns);
    }

    // The main file: the test's host key (so that the daemon's check needs none of the
    // machine's), then body.
    static void WriteMainFile(const std::string& body) {
        WriteFile("/etc/ssh/sshd_config", "HostKey " + TestHostKey() + "\n" + body);
    }

    // A list's value as the daemon has it with no line for it at all.
    static std::string DaemonDefault(const std::string& key) {
        // The key must be in lower case, as sshd -T prints its keywords. The result is "" when no
        // line has the key, so a caller has to check for that before comparing.
        const std::string empty = "/run/vorntest/empty_sshd_config";
        WriteFile(empty, "");
        // Where sshd is built with this folder for privilege separation, it refuses to start
        // without it. The result is not looked at, because the folder may exist already.
        mkdir("/run/sshd", 0755);
        // An empty file names no host key, so -h supplies the test's; otherwise sshd would look
        // for the machine's own.
        const CommandResult run = RunCommand({kSshd, "-T", "-f", empty, "-h", TestHostKey()});
        EXPECT_EQ(run.status, 0) << run.output;
        // The newline in front ties the key to the start of a line, so the same letters inside
        // another line's value do not match.
        const size_t at = run.output.find("\n" + key + " ");
        if (at == std::string::npos) return "";
        // Skips the newline, the key and the blank: for "macs" found at 10, the value starts at 10
        // + 4 + 2 = 16.
        const size_t start = at + key.size() + 2;
        return run.output.substr(start, run.output.find('\n', start) - start);
    }
};

// The ISSUE's own case, in full: a drop-in sets Ciphers while the main file does not; a main
// file line before the Include wins over the drop-in's; MACs are set nowhere.
TEST_F(CliEffectiveTest, ADropInsListIsShownAndMarkedWithItsFile) {
    WriteMainFile("Port 2202\nKexAlgorithms curve25519-sha256\nInclude /etc/ssh/sshd_config.d/*.conf\n");
    WriteFile(std::string(kDropIns) + "/hardening.conf",
              "Ciphers aes256-gcm@openssh.com,aes128-ctr\nKexAlgorithms diffie-hellman-group16-sha512\n");
    const std::string macs = DaemonDefault("macs");
    // An empty default would turn the MACs expectations below into comparisons with nothing, so
    // the test stops here.
    ASSERT_NE(macs, "");

    const CommandResult text = Ctl({"conf", "--effective"});
    ExpectSuccess(text);
    // The whole output is compared, so the order of the lines counts too. The plain Port line is
    // 22 although the main file says 2202; the file's port shows up in the effective line.
    // KexAlgorithms has no origin after it, because the main file itself decides it.
    EXPECT_EQ(text.output,
              "Port 22\n"
              "# effective Port 2202\n"
              "# Ciphers not set: the daemon's default\n"
              "# effective Ciphers aes256-gcm@openssh.com,aes128-ctr: from /etc/ssh/sshd_config.d/hardening.conf "
              "(Include)\n"
              "KexAlgorithms curve25519-sha256\n"
              "# effective KexAlgorithms curve25519-sha256\n"
              "# MACs not set: the daemon's default\n"
              "# effective MACs " +
                  macs + ": the daemon's default\n");
    // Without --effective, conf is what it was.
    EXPECT_EQ(Ctl({"conf"}).output,
              "Port 22\n# Ciphers not set: the daemon's default\nKexAlgorithms curve25519-sha256\n"
              "# MACs not set: the daemon's default\n");

    const JsonValue json = ParsedOutput(Ctl({"conf", "--effective", "--json"}));
    // Names are compared as a list, so the order of the members is part of what is checked, here
    // and for the objects below.
    EXPECT_EQ(json.Names(),
              (std::vector<std::string> {"version", "port", "ciphers", "kexAlgorithms", "macs", "effective", "tried"}));
    // A list that is not set is an empty array, not Null, so the kind is checked as well as the
    // size.
    EXPECT_EQ(json["ciphers"].kind, JsonValue::Kind::Array);
    EXPECT_EQ(json["ciphers"].items.size(), 0u);
    const JsonValue& effective = json["effective"];
    EXPECT_EQ(effective.Names(), (std::vector<std::string> {"port", "ports", "ciphers", "kexAlgorithms", "macs"}));
    EXPECT_EQ(effective["port"].number, 2202);
    ASSERT_EQ(effective["ports"].items.size(), 1u);
    EXPECT_EQ(effective["ports"].items[0].number, 2202);
    const JsonValue& ciphers = effective["ciphers"];
    // The "file" member is there for an origin under Include; the objects for KexAlgorithms and
    // MACs below do without it.
    EXPECT_EQ(ciphers.Names(), (std::vector<std::string> {"value", "differs", "from", "file"}));
    EXPECT_EQ(JoinedNames(ciphers["value"]), "aes256-gcm@openssh.com,aes128-ctr");
    EXPECT_EQ(ciphers["differs"].kind, JsonValue::Kind::Bool);
    EXPECT_TRUE(ciphers["differs"].boolean);
    EXPECT_EQ(ciphers["from"].text, "include");
    EXPECT_EQ(ciphers["file"].text, "/etc/ssh/sshd_config.d/hardening.conf");
    const JsonValue& kex = effective["kexAlgorithms"];
    EXPECT_EQ(kex.Names(), (std::vector<std::string> {"value", "differs", "from"}));
    EXPECT_EQ(JoinedNames(kex["value"]), "curve25519-sha256");
    // The kind is checked beside the value, so that a missing member, which reads as Null, cannot
    // pass for false.
    EXPECT_EQ(kex["differs"].kind, JsonValue::Kind::Bool);
    EXPECT_FALSE(kex["differs"].boolean);
    EXPECT_EQ(kex["from"].text, "main file");
    EXPECT_EQ(effective["macs"].Names(), (std::vector<std::string> {"value", "differs", "from"}));
    EXPECT_EQ(JoinedNames(effective["macs"]["value"]), macs);
    // The main file has no MACs line, so even the daemon's own default counts as differing from
    // it.
    EXPECT_TRUE(effective["macs"]["differs"].boolean);
    EXPECT_EQ(effective["macs"]["from"].text, "default");

    // status: the short form, and the same object.
    const CommandResult status = Ctl({"status"});
    ExpectSuccess(status);
    const std::string settings = "Settings (/etc/ssh/sshd_config):\n";
    // Has to stop the test when the heading is missing: substr with npos as its start would throw.
    ASSERT_NE(status.output.find(settings), std::string::npos) << status.output;
    // Compares from the heading to the end of the output, which leaves out the part before it and
    // requires that nothing follows the effective part.
    EXPECT_EQ(status.output.substr(status.output.find(settings)),
              settings +
                  "  Ciphers (not set: the daemon's default)\n"
                  "  KexAlgorithms curve25519-sha256\n"
                  "  MACs (not set: the daemon's default)\n"
                  "Effective (sshd -T; in full: vornsshctl conf --effective):\n"
                  "  Port 2202\n"
                  "  Ciphers from /etc/ssh/sshd_config.d/hardening.conf (Include)\n"
                  "  KexAlgorithms as set\n"
                  "  MACs the daemon's default\n");
    const JsonValue statusJson = ParsedOutput(Ctl({"status", "--json"}));
    EXPECT_EQ(statusJson["effective"]["port"].number, 2202);
    EXPECT_EQ(statusJson["effective"]["ciphers"]["file"].text, "/etc/ssh/sshd_config.d/hardening.conf");
    EXPECT_EQ(JoinedNames(statusJson["effective"]["macs"]["value"]), macs);
    // The effective object and effectiveError go in a pair: here the object is filled and the
    // error Null, and when the daemon gives no answer it is the other way round.
    EXPECT_EQ(statusJson["effectiveError"].kind, JsonValue::Kind::Null);
}

// Where the daemon's first-wins rule, read as the daemon reads Include, puts the Ciphers that it
// uses: the comment line conf --effective prints, and the origin in JSON.
TEST_F(CliEffectiveTest, TheOriginIsWhereTheDaemonFindsTheListFirst) {
    // Each row is a main file body, further files by their path under /etc/ssh, and the expected
    // origin; file stays empty unless the origin is an include. In the nested row, outer.conf
    // includes inner.conf on its first line, so aes256-ctr is met before outer.conf's aes192-ctr
    // and the main file's aes128-ctr, and wins. The row with "ciphers=" also covers a lower-case
    // keyword, an equals sign as separator and a comment at the end of the line.
    const struct {
        const char* name;
        std::string main;
        std::map<std::string, std::string> files;  // under /etc/ssh
        std::string line;                          // conf --effective's Ciphers comment
        std::string from, file;
    } cases[] = {
        {"main file line before the Include wins",
         "Ciphers aes128-ctr\nInclude /etc/ssh/sshd_config.d/*.conf\n",
         {{"sshd_config.d/x.conf", "Ciphers aes256-ctr\n"}},
         "# effective Ciphers aes128-ctr",
         "main file",
         ""},
        {"a drop-in before the main file's line wins",
         "Include /etc/ssh/sshd_config.d/*.conf\nCiphers aes128-ctr\n",
         {{"sshd_config.d/x.conf", "ciphers=aes256-ctr # hardened\n"}},
         "# effective Ciphers aes256-ctr: from /etc/ssh/sshd_config.d/x.conf (Include)",
         "include",
         "/etc/ssh/sshd_config.d/x.conf"},
        {"relative paths are under /etc/ssh, the glob's files in order",
         "Include sshd_config.d/*.conf\n",
         {{"sshd_config.d/20-b.conf", "Ciphers aes256-ctr\n"}, {"sshd_config.d/10-a.conf", "Ciphers aes192-ctr\n"}},
         "# effective Ciphers aes192-ctr: from /etc/ssh/sshd_config.d/10-a.conf (Include)",
         "include",
         "/etc/ssh/sshd_config.d/10-a.conf"},
        {"an include is read in place, nested ones too",
         "Include \"/etc/ssh/sshd_config.d/outer.conf\"\nCiphers aes128-ctr\n",
         {{"sshd_config.d/outer.conf", "Include /etc/ssh/inner.conf\nCiphers aes192-ctr\n"},
          {"inner.conf", "Ciphers aes256-ctr\n"}},
         "# effective Ciphers aes256-ctr: from /etc/ssh/inner.conf (Include)",
         "include",
         "/etc/ssh/inner.conf"},
        {"the lines of Match all are everyone's",
         "Match User nobody\n  X11Forwarding no\nMatch all\nCiphers aes128-ctr\n",
         {},
         "# effective Ciphers aes128-ctr: from a Match all block of /etc/ssh/sshd_config",
         "match",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole table, so each row clears what the row before it left.
        // inner.conf lies outside the drop-in folder and has to be removed by itself.
        std::error_code ec;
        std::filesystem::remove_all(kDropIns, ec);
        std::filesystem::remove("/etc/ssh/inner.conf", ec);
        std::filesystem::create_directories(kDropIns);
        WriteMainFile(c.main);
        for (const auto& [path, text] : c.files) WriteFile("/etc/ssh/" + path, text);
        const CommandResult text = Ctl({"conf", "--effective"});
        ExpectSuccess(text);
        const size_t at = text.output.find("# effective Ciphers ");
        ASSERT_NE(at, std::string::npos) << text.output;
        // The line is cut out without its newline and compared whole, so the main file's row also
        // proves that no origin is added.
        EXPECT_EQ(text.output.substr(at, text.output.find('\n', at) - at), c.line);
        // Held by value, because the parsed document is a temporary that is gone after this
        // statement.
        const JsonValue ciphers = ParsedOutput(Ctl({"conf", "--effective", "--json"}))["effective"]["ciphers"];
        EXPECT_EQ(ciphers["from"].text, c.from);
        // A missing "file" reads as Null with an empty text, so the kind tells it from a member
        // that holds an empty string.
        EXPECT_EQ(ciphers["file"].kind, c.file.empty() ? JsonValue::Kind::Null : JsonValue::Kind::String);
        EXPECT_EQ(ciphers["file"].text, c.file);
        // The Match all row differs as well, although its line stands in the main file: only the
        // origin "main file" counts as the same.
        EXPECT_EQ(ciphers["differs"].boolean, c.from != "main file");
    }
}

// Without an answer from the daemon, conf --effective fails with the reason on one line;
// status still shows everything else and says why the effective part is missing.
TEST_F(CliEffectiveTest, WithoutTheDaemonsAnswerTheEffectivePartSaysWhy) {
    const std::string refused =
        "sshd -T refuses /etc/ssh/sshd_config: /etc/ssh/sshd_config line 2: Bad SSH2 cipher spec 'no-such-cipher'.";
    const std::string missing = "OpenSSH's daemon (/usr/sbin/sshd) is not installed";
    WriteMainFile("Ciphers no-such-cipher\n");
    // The refusal has to come first: the second round covers sshd with a mount that stays until
    // the end of the test.
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "refused" : "not installed");
        if (!installed) {
            ASSERT_EQ(mount("/dev/null", kSshd, nullptr, MS_BIND, nullptr), 0);  // no longer executable
        }
        const std::string& reason = installed ? refused : missing;
        for (const auto& args : {std::vector<std::string> {"conf", "--effective"},
                                 std::vector<std::string> {"conf", "--effective", "--json"}}) {
            const CommandResult run = Ctl(args);
            // Status 1 is a failure of the run; a usage error, as in the last test, is 2.
            EXPECT_EQ(run.status, 1);
            // The line repeats the command with its options: with three args it begins "vornsshctl
            // conf --effective --json: failed: ".
            EXPECT_EQ(run.errors, "vornsshctl " + args[0] + " " + args[1] + (args.size() > 2 ? " --json" : "") +
                                      ": failed: " + reason + "\n");
            // Under --json the failure is a document too, and holds the same reason.
            if (args.size() > 2) {
                EXPECT_EQ(ParsedOutput(run)["error"]["message"].text, reason);
            } else {
                EXPECT_EQ(run.output, "");
            }
        }
        const CommandResult status = Ctl({"status"});
        // For status the missing answer is something to report, not a failure, so it still ends
        // with 0 and prints nothing on standard error.
        ExpectSuccess(status);
        EXPECT_NE(status.output.find("\n  Ciphers no-such-cipher\n  KexAlgorithms (not set: the daemon's default)\n"
                                     "  MACs (not set: the daemon's default)\nEffective (sshd -T): unknown: " +
                                     reason + "\n"),
                  std::string::npos)
            << status.output;
        const CommandResult json = Ctl({"status", "--json"});
        ExpectSuccess(json);
        const JsonValue parsed = ParsedOutput(json);
        EXPECT_EQ(JoinedNames(parsed["settings"]["ciphers"]), "no-such-cipher");
        EXPECT_EQ(parsed["effective"].kind, JsonValue::Kind::Null);
        // The ninth member must be "effective": a member left out would read as Null too, so the
        // check above cannot tell the two apart.
        EXPECT_EQ(parsed.Names().at(8), "effective");
        // A configuration the daemon refuses is flagged as such.
        if (installed) {
            EXPECT_FALSE(parsed["daemon"]["configuration"]["accepted"].boolean);
            EXPECT_EQ(parsed["daemon"]["configuration"]["accepted"].kind, JsonValue::Kind::Bool);
            EXPECT_NE(parsed["daemon"]["configuration"]["error"].text.find("no-such-cipher"), std::string::npos);
            EXPECT_NE(status.output.find("\n  the daemon refuses its configuration (sshd -t): "), std::string::npos)
                << status.output;
        } else {
            // With no daemon to run the check, the configuration is neither accepted nor refused,
            // hence Null rather than false.
            EXPECT_EQ(parsed["daemon"]["configuration"]["accepted"].kind, JsonValue::Kind::Null);
        }
        EXPECT_EQ(parsed["effectiveError"].text, reason);
    }
    // The mount belongs to no object that would undo it, and later tests of the same program need
    // sshd back in its place.
    umount(kSshd);
}

// sshd -T reads the host keys before it answers: for anyone but root the tool says so rather
// than pass the daemon's refusal off as the configuration's.
TEST_F(CliEffectiveTest, OnlyRootAsksTheDaemonAndOthersAreToldSo) {
    const std::string reason = "only root can ask the daemon (sshd -T reads the host keys)";
    const CommandResult conf = CtlAsNobody({"conf", "--effective"});
    EXPECT_EQ(conf.status, 1);
    EXPECT_EQ(conf.output, "");
    EXPECT_EQ(conf.errors, "vornsshctl conf --effective: failed: " + reason + "\n");
    // status needs no root for the rest of its output, so it succeeds and gives the reason in
    // place of the effective part.
    const CommandResult status = CtlAsNobody({"status"});
    ExpectSuccess(status);
    EXPECT_NE(status.output.find("\nEffective (sshd -T): unknown: " + reason + "\n"), std::string::npos)
        << status.output;
}

// A wrong use of the option ends with the usage status 2 and must not write anything: the main
// file still equals the stock text that SetUp put there, without the aes128-ctr given. The
// parentheses in the expected message are escaped because it is matched as a regular expression.
TEST_F(CliEffectiveTest, EffectiveBelongsToConfAlone) {
    const CommandResult run = Ctl({"conf", "set", "--ciphers", "aes128-ctr", "--effective"});
    ExpectOneErrorLine(run, 2, "--effective belongs to \"conf\" alone \\(see vornsshctl --help\\)");
    EXPECT_EQ(ReadFile("/etc/ssh/sshd_config"), StockSshdConfig());
}

}  // namespace
}  // namespace vorntest
