// SPDX-License-Identifier: MIT
// The named policies of vornsshctl: each applied to OpenSSH's daemon, checked by it, logged into
// with OpenSSH's client and judged by ssh-audit; the refusals, with a client bound over
// /usr/bin/ssh in the sandbox that names fewer algorithms or another release; the completion; the
// manual's lists. The policies, and what each promises, come from the tool's own table.
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <regex>
#include <set>

#include "checks.h"
#include "cli_fixture.h"
#include "policy_table.h"
#include "vornssh_shared.h"

namespace vorntest {
namespace {

using namespace std::chrono_literals;

constexpr char kSsh[] = "/usr/bin/ssh";
constexpr char kSshAudit[] = "/usr/bin/ssh-audit";

using vornsshctl::Policies;
using vornsshctl::Policy;

std::vector<std::string> PolicyNames() {
    std::vector<std::string> names;
    for (const Policy& policy : Policies()) names.emplace_back(policy.name);
    return names;
}
const std::vector<std::string> kPolicies = PolicyNames();

std::string Joined(const std::vector<std::string>& words, const std::string& separator) {
    std::string joined;
    for (const std::string& word : words) joined += (joined.empty() ? "" : separator) + word;
    return joined;
}
std::string Joined(const std::vector<std::string_view>& names) {
    return Joined(std::vector<std::string>(names.begin(), names.end()), ",");
}

// text as a regular expression that matches it alone.
std::string Escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// Each list as `policy --json` names it, with what `ssh -Q` calls it and ssh-audit's section.
struct ListKind {
    const char* json;
    const char* query;
    const char* section;
};
constexpr ListKind kLists[] = {
    {"ciphers", "cipher", "enc"},
    {"kexAlgorithms", "kex", "kex"},
    {"macs", "mac", "mac"},
};

// What neither policy may admit, as parts of an algorithm's name: CBC and 3DES (and RC4), MD5
// and SHA-1 (MACs and key exchange alike), truncated tags, 64-bit tags, the 1024-bit group, and
// the NIST curves that ssh-audit fails.
constexpr const char* kForbidden[] = {"cbc", "3des", "arcfour", "md5", "sha1", "-96", "umac-64", "group1-", "nistp"};

std::string Query(const std::string& kind) { return RunCommand({kSsh, "-Q", kind}).output; }

// One judgement of ssh-audit's text output (-n): "(kex) NAME -- [warn] TEXT", and the lines
// "`- [info] TEXT" under it.
struct Note {
    std::string section;
    std::string algorithm;
    std::string level;  // "" for an algorithm listed without a note
    std::string text;
};

std::vector<Note> ParseAudit(const std::string& output) {
    static const std::regex head(R"(\((kex|enc|mac)\) (\S+)(?:\s+-- \[(\w+)\] (.*))?)");
    static const std::regex more(R"(\s+`- \[(\w+)\] (.*))");
    std::vector<Note> notes;
    bool under = false;  // the line before belongs to one of the three sections
    for (const std::string& line : Split(output, '\n')) {
        std::smatch match;
        if (std::regex_match(line, match, head)) {
            notes.push_back({match[1], match[2], match[3], match[4]});
            under = true;
        } else if (under && std::regex_match(line, match, more)) {
            notes.push_back({notes.back().section, notes.back().algorithm, match[1], match[2]});
        } else {
            under = false;
        }
    }
    return notes;
}

// What the daemon puts in its key-exchange list itself, beside the configured algorithms:
// markers of extensions (RFC 8308, the Terrapin counter-measure), which no policy chooses and
// which ssh-audit 2.5.0, older than them, calls unknown.
const std::set<std::string> kPseudoAlgorithms = {"ext-info-s", "kex-strict-s-v00@openssh.com"};

// Whether the policy allows the warning: all of them, or those its table names or the table
// names for a policy it extends (it admits that one's algorithms for the same reasons).
bool AllowedWarning(const Policy& policy, const Note& note) {
    if (policy.warnings) return true;
    for (const Policy* p = &policy; p != nullptr; p = p->extends ? vornsshctl::FindPolicy(p->extends) : nullptr) {
        for (const auto& allowed : p->allowedWarnings) {
            if (note.algorithm == allowed.algorithm && note.text == allowed.text) return true;
        }
    }
    return false;
}

// An executable standing in for OpenSSH's client, bound over /usr/bin/ssh in the sandbox: its
// version line and its answer to each `-Q` query.
void BindClient(const std::string& versionLine, const std::map<std::string, std::string>& answers, int mode = 0755) {
    std::string script = "#!/bin/sh\ncase \"$1 $2\" in\n\"-V \") echo '" + versionLine + "' >&2 ;;\n";
    for (const auto& [kind, answer] : answers) script += "\"-Q " + kind + "\") printf '%s' '" + answer + "' ;;\n";
    script += "*) exit 1 ;;\nesac\n";
    const std::string path = "/run/vorntest/client";
    WriteFile(path, script, mode);
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    ASSERT_EQ(mount(path.c_str(), kSsh, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
}

class CliPolicyTest : public CliTest {
protected:
    void SetUp() override {
        CliTest::SetUp();
        if (access(kSsh, X_OK) != 0) GTEST_SKIP() << "openssh-client missing";
        version_ = Split(RunCommand({kSsh, "-V"}).output, '\n').at(0);
        for (const ListKind& list : kLists) real_[list.query] = Query(list.query);
    }
    void TearDown() override {
        umount2(kSsh, MNT_DETACH);  // a bound client, where the test made one
        CliTest::TearDown();
    }

    std::string version_;                      // the real client's version line
    std::map<std::string, std::string> real_;  // its answers to -Q cipher, kex, mac
};

TEST_F(CliPolicyTest, NamesAndUsage) {
    const CommandResult names = CtlAsNobody({"policy"});  // reading works for everyone
    ExpectSuccess(names);
    EXPECT_EQ(names.output, Joined(kPolicies, "\n") + "\n");
    // Its help says what each is for.
    const std::string help = Ctl({"policy", "--help"}).output;
    for (const Policy& policy : Policies()) {
        EXPECT_TRUE(
            std::regex_search(help, std::regex("\n  " + Escaped(policy.name) + " +" + Escaped(policy.summary) + "\n")))
            << help;
    }
    const JsonValue array = ParsedOutput(Ctl({"--json", "policy"}))["policies"];
    ASSERT_EQ(array.items.size(), kPolicies.size());
    for (size_t i = 0; i < kPolicies.size(); ++i) EXPECT_EQ(array.items[i].text, kPolicies[i]);

    // Each policy, as nobody too, gives its three lists as configuration lines, the same as --json.
    for (const std::string& name : kPolicies) {
        const CommandResult shown = CtlAsNobody({"policy", name});
        ExpectSuccess(shown);
        const JsonValue lists = ParsedOutput(Ctl({"policy", name, "--json"}));
        EXPECT_EQ(lists["name"].text, name);
        EXPECT_EQ(shown.output, "Ciphers " + JoinedNames(lists["ciphers"]) + "\nKexAlgorithms " +
                                    JoinedNames(lists["kexAlgorithms"]) + "\nMACs " + JoinedNames(lists["macs"]) +
                                    "\n");
    }

    const std::string stock = ReadFile(kConfig);
    const std::string unknown = "unknown policy \"nosuch\" \\(the policies: " + Escaped(Joined(kPolicies, ", ")) +
                                "\\) \\(see vornsshctl --help\\)";
    const std::string first = kPolicies.front();
    const std::string last = kPolicies.back();
    const struct {
        std::vector<std::string> args;
        std::string error;
    } kCases[] = {
        {{"policy", "nosuch"}, unknown},
        {{"policy", "nosuch", "--json"}, unknown},
        {{"conf", "set", "--policy", "nosuch"}, unknown},
        {{"policy", first, last}, "unexpected argument \"" + Escaped(last) + "\" \\(see vornsshctl --help\\)"},
        {{"conf", "set", "--policy", first, "--ciphers", "aes128-ctr"},
         "--policy cannot be combined with --ciphers, --kex or --macs \\(see vornsshctl --help\\)"},
        {{"conf", "set", "--kex", "curve25519-sha256", "--policy", last},
         "--policy cannot be combined with --ciphers, --kex or --macs \\(see vornsshctl --help\\)"},
        {{"conf", "--policy", first}, "--policy belongs to \"conf set\" \\(see vornsshctl --help\\)"},
        {{"conf", "set", "--policy"}, "--policy needs a value \\(see vornsshctl --help\\)"},
        // --policy gives the lists that a try needs: what is left to refuse is the seconds.
        {{"conf", "set", "--policy", first, "--try", "0"},
         "--try needs a number of seconds from 1 to 3600 \\(see vornsshctl --help\\)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        if (c.args.back() == "--json") {
            ExpectJsonFailure(Ctl(c.args), 2, c.error);
        } else {
            ExpectOneErrorLine(Ctl(c.args), 2, c.error);
        }
        EXPECT_EQ(ReadFile(kConfig), stock);
    }
    // A change needs root; the policy's name is judged first.
    ExpectOneErrorLine(CtlAsNobody({"conf", "set", "--policy", first}), 1, "failed: must be run as root");
    ExpectOneErrorLine(CtlAsNobody({"conf", "set", "--policy", "nosuch"}), 2, unknown);
    EXPECT_EQ(ReadFile(kConfig), stock);
}

// A client that names fewer algorithms than a policy wants, in another order: each policy keeps
// its own order and only what the daemon has.
TEST_F(CliPolicyTest, KeepsOnlyWhatTheDaemonSupportsInThePolicysOrder) {
    const std::vector<std::string> offered = {"diffie-hellman-group1-sha1", "curve25519-sha256",
                                              "sntrup761x25519-sha512@openssh.com"};
    BindClient(version_, {{"cipher", real_["cipher"]}, {"kex", Joined(offered, "\n") + "\n"}, {"mac", real_["mac"]}});
    for (const Policy& policy : Policies()) {
        SCOPED_TRACE(policy.name);
        const auto admitted = vornsshctl::AdmittedAlgorithms(policy);
        std::vector<std::string> kept;
        for (const std::string_view algorithm : admitted[1]) {
            if (std::find(offered.begin(), offered.end(), algorithm) != offered.end()) kept.emplace_back(algorithm);
        }
        ASSERT_EQ(kept.size(), 2u) << "the case needs a policy that admits both";
        EXPECT_EQ(kept.front(), offered.back());  // the other way round
        const JsonValue lists = ParsedOutput(Ctl({"policy", policy.name, "--json"}));
        EXPECT_EQ(JoinedNames(lists["kexAlgorithms"]), Joined(kept, ","));
        ExpectSuccess(Ctl({"conf", "set", "--policy", policy.name}));
        EXPECT_EQ(JoinedNames(ParsedOutput(Ctl({"conf", "--json"}))["kexAlgorithms"]), Joined(kept, ","));
        EXPECT_EQ(SshdCheck(kConfig).status, 0) << SshdCheck(kConfig).output;
    }
}

// Where the lists cannot be known, or a list would be left empty, nothing is written.
TEST_F(CliPolicyTest, RefusesWhatItCannotKnowOrWouldLeaveEmpty) {
    const Policy& strict = Policies().front();  // extends none
    const std::string name = strict.name;
    const auto admitted = vornsshctl::AdmittedAlgorithms(strict);
    const std::string noModernCipher = "3des-cbc\naes128-cbc\naes128-ctr\n";
    const std::string noMac = "hmac-sha1\numac-64@openssh.com\nhmac-md5\n";
    const struct {
        const char* what;
        std::string version;
        std::map<std::string, std::string> answers;
        int mode;
        std::string error;  // after "failed: "
    } kCases[] = {
        {"another release", "OpenSSH_1.0p1 Debian-1, OpenSSL 0.9.8", real_, 0755,
         "ssh is OpenSSH_1\\.0p1 Debian-1 but sshd is OpenSSH_[^ ,]+ [^,]+: the client cannot name the daemon's "
         "algorithms"},
        {"no version", "OpenBSD", real_, 0755, "cannot tell the OpenSSH release of /usr/bin/ssh"},
        {"no client", version_, real_, 0644,
         "OpenSSH's client \\(/usr/bin/ssh\\) is not installed: it names the algorithms the daemon supports"},
        {"no modern cipher",
         version_,
         {{"cipher", noModernCipher}, {"kex", real_["kex"]}, {"mac", real_["mac"]}},
         0755,
         "policy \"" + name + "\" leaves Ciphers empty: this daemon supports none of " + Escaped(Joined(admitted[0]))},
        {"no sound MAC",
         version_,
         {{"cipher", real_["cipher"]}, {"kex", real_["kex"]}, {"mac", noMac}},
         0755,
         "policy \"" + name + "\" leaves MACs empty: this daemon supports none of " + Escaped(Joined(admitted[2]))},
        {"a query that fails", version_, {{"cipher", real_["cipher"]}}, 0755, "ssh -Q kex failed"},
    };
    const std::string before = ReadFile(kConfig);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        BindClient(c.version, c.answers, c.mode);
        ExpectOneErrorLine(Ctl({"policy", name}), 1, "failed: " + c.error);
        for (const char* check : {"--no-check", ""}) {
            std::vector<std::string> args = {"conf", "set", "--policy", name, "--port", "2222"};
            if (check[0] != '\0') args.emplace_back(check);
            ExpectOneErrorLine(Ctl(args), 1, "failed: " + c.error);
            EXPECT_EQ(ReadFile(kConfig), before);
            EXPECT_FALSE(PathExists(kSettings));  // the port was not stored either
            ExpectNoTryLeftovers();
        }
        ASSERT_EQ(umount2(kSsh, MNT_DETACH), 0);
    }
}

// The table's policies stand in vornsshctl(1)'s POLICIES in its order, each an entry ".TP .B NAME"
// whose lists (".TP .B KEYWORD") begin with the algorithms it adds, one ".B"/".BR" line each in
// the table's order, and one that extends another says so first ("everything of .BR BASE ,").
TEST(CliPolicyManual, GivesEachPolicysAlgorithmsInTheTablesOrder) {
    const std::string manual = ReadFile(VORNSSHCTL_MANUAL);
    const size_t begin = manual.find("\n.SH POLICIES\n");
    ASSERT_NE(begin, std::string::npos) << "vornsshctl.1 has no POLICIES section";
    const std::string section = manual.substr(begin, manual.find("\n.SH ", begin + 1) - begin);
    const std::vector<std::string> lines = Split(section, '\n');
    std::vector<std::string> entries;  // the section's policies, in its order: its entries outside .RS
    int depth = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        depth += lines[i] == ".RS" ? 1 : lines[i] == ".RE" ? -1 : 0;
        if (depth == 0 && lines[i] == ".TP" && lines[i + 1].rfind(".B ", 0) == 0)
            entries.push_back(lines[i + 1].substr(3));
    }
    EXPECT_EQ(entries, kPolicies) << "the policies of POLICIES, each \".TP\" then \".B NAME\"";
    for (const Policy& policy : Policies()) {
        SCOPED_TRACE(policy.name);
        const auto at = std::find(lines.begin(), lines.end(), std::string(".B ") + policy.name);
        ASSERT_NE(at, lines.end());
        const auto end = std::find(at, lines.end(), ".RE");
        ASSERT_NE(end, lines.end()) << "the entry's lists end with \".RE\"";
        const std::vector<std::string> entry(at, end);
        std::string text;
        for (const std::string& line : entry) text += line + "\n";
        if (policy.extends != nullptr) {
            const auto base = std::find(kPolicies.begin(), kPolicies.end(), policy.extends);
            EXPECT_LT(base, std::find(kPolicies.begin(), kPolicies.end(), policy.name)) << "extends one before it";
            EXPECT_NE(text.find(std::string("everything of\n.BR ") + policy.extends + " ,\n"), std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text.find("everything of"), std::string::npos) << text;
        }
        for (size_t list = 0; list < std::size(vornssh::kSettingNames); ++list) {
            const char* keyword = vornssh::kSettingNames[list].keyword;
            const auto head = std::find(entry.begin(), entry.end(), std::string(".B ") + keyword);
            std::vector<std::string> named;
            for (auto line = head; line != entry.end() && ++line != entry.end();) {
                if (*line == ".ad l" || *line == ".ad") continue;
                std::smatch word;
                if (!std::regex_match(*line, word, std::regex(R"(\.BR? (\S+)( [,.:])?)"))) break;
                named.push_back(std::regex_replace(word[1].str(), std::regex(R"(\\-)"), "-"));
            }
            EXPECT_EQ(named, std::vector<std::string>(policy.added[list].begin(), policy.added[list].end())) << keyword;
        }
    }
}

TEST_F(CliPolicyTest, CompletionOffersThePolicies) {
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash missing";
    EXPECT_EQ(Complete("vornsshctl conf set --policy ''"), Joined(kPolicies, " "));
    const std::string prefix = kPolicies.back().substr(0, 2);
    std::vector<std::string> begun;
    for (const std::string& name : kPolicies) {
        if (name.rfind(prefix, 0) == 0) begun.push_back(name);
    }
    EXPECT_EQ(Complete("vornsshctl conf set --policy " + prefix), Joined(begun, " "));
    EXPECT_EQ(Complete("vornsshctl policy ''"), Joined(kPolicies, " ") + " --json --help");
    EXPECT_NE(Complete("vornsshctl conf set ''").find("--policy"), std::string::npos);
    EXPECT_NE(Complete("vornsshctl ''").find(" policy "), std::string::npos);
    // And the try's own words.
    EXPECT_EQ(Complete("vornsshctl conf set --dry"), "--dry-run");
    EXPECT_EQ(Complete("vornsshctl try-"), "try-restore try-discard try-expire");
    EXPECT_EQ(Complete("vornsshctl try-expire ''"), "--boot --help");
}

// Each policy on the daemon of this machine's release, run by the sandbox's own service manager.
class CliPolicyDaemonTest : public CliDaemonTest, public testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        // The session's shell reads its start files from root's home: an empty one of its own.
        ASSERT_EQ(mount("tmpfs", "/root", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0);
        CliDaemonTest::SetUp();
    }
    void TearDown() override {
        CliDaemonTest::TearDown();
        umount2("/root", MNT_DETACH);
    }
};

TEST_P(CliPolicyDaemonTest, TheDaemonAcceptsItALoginWorksAndSshAuditPassesIt) {
    if (access(kSsh, X_OK) != 0) GTEST_SKIP() << "openssh-client missing";
    if (access(kSshAudit, X_OK) != 0) GTEST_SKIP() << "ssh-audit missing (scripts/setup.sh installs it)";
    const std::string& name = GetParam();
    const Policy& policy = *vornsshctl::FindPolicy(name);

    // The lists: what the daemon supports, and nothing of what neither policy admits.
    const JsonValue lists = ParsedOutput(Ctl({"policy", name, "--json"}));
    std::map<std::string, std::vector<std::string>> chosen;  // by ssh-audit's section
    for (const ListKind& list : kLists) {
        const std::vector<std::string> names = Split(JoinedNames(lists[list.json]), ',');
        EXPECT_FALSE(names.empty()) << list.json;
        const std::vector<std::string> supported = Split(Query(list.query), '\n');
        for (const std::string& algorithm : names) {
            EXPECT_NE(std::find(supported.begin(), supported.end(), algorithm), supported.end()) << algorithm;
            for (const char* part : kForbidden) EXPECT_EQ(algorithm.find(part), std::string::npos) << algorithm;
        }
        chosen[list.section] = names;
    }
    // Each begins with the post-quantum hybrids that the daemon has.
    std::string hybrids;
    const std::vector<std::string> supportedKex = Split(Query("kex"), '\n');
    for (const std::string_view hybrid : vornsshctl::kHybridKex) {
        if (std::find(supportedKex.begin(), supportedKex.end(), hybrid) != supportedKex.end()) {
            hybrids += std::string(hybrid) + ",";
        }
    }
    EXPECT_FALSE(hybrids.empty()) << "this daemon has no post-quantum hybrid";
    EXPECT_EQ(JoinedNames(lists["kexAlgorithms"]).rfind(hybrids, 0), 0u) << JoinedNames(lists["kexAlgorithms"]);

    ExpectSuccess(Ctl({"conf", "set", "--policy", name}));  // checked by the daemon (sshd -t) on its way
    const JsonValue conf = ParsedOutput(Ctl({"conf", "--json"}));
    for (const ListKind& list : kLists) {
        EXPECT_EQ(JoinedNames(conf[list.json]), JoinedNames(lists[list.json])) << list.json;
    }
    const CommandResult check = SshdCheck(kConfig);
    ASSERT_EQ(check.status, 0) << check.output;

    // A real login with OpenSSH's client and the sandbox's own key.
    const CommandResult made = AuthorizeClientKey();
    ASSERT_EQ(made.status, 0) << made.output;
    StartDirectly();
    std::vector<std::string> argv = SshToTestDaemon({}, kSsh);
    argv.emplace_back("echo logged-in");
    const CommandResult login = RunCommand(argv, "", 30s);
    EXPECT_EQ(login.status, 0) << login.output;
    EXPECT_EQ(login.output, "logged-in\n");

    // ssh-audit's judgement of the key exchange, cipher and MAC sections. After the login: the
    // daemon of OpenSSH 9.8 and later penalises a source whose connections never authenticate.
    std::smatch release;
    const std::string help = RunCommand({kSshAudit, "-h"}).output;
    const std::string version =
        std::regex_search(help, release, std::regex("ssh-audit v[0-9.]+")) ? release.str() : "ssh-audit";
    const CommandResult audit =
        RunCommand({kSshAudit, "-n", "-p", std::to_string(kSshdUnitPort), "127.0.0.1"}, "", 120s);
    ASSERT_FALSE(audit.timedOut);
    const std::vector<Note> notes = ParseAudit(audit.output);
    std::string summary;
    std::map<std::string, std::set<std::string>> audited;
    for (const Note& note : notes) {
        summary += "(" + note.section + ") " + note.algorithm + (note.level.empty() ? "" : " [" + note.level + "] ") +
                   note.text + "\n";
        if (kPseudoAlgorithms.count(note.algorithm) != 0) {
            EXPECT_EQ(note.section, "kex") << note.algorithm;
            continue;
        }
        audited[note.section].insert(note.algorithm);
        EXPECT_NE(note.level, "fail") << note.section << " " << note.algorithm << ": " << note.text;
        if (note.level == "warn" && !AllowedWarning(policy, note)) {
            ADD_FAILURE() << "warned of: " << note.section << " " << note.algorithm << ": " << note.text;
        }
    }
    // The daemon offers exactly the policy's lists, so every judgement above is of them.
    for (const auto& [section, names] : chosen) {
        EXPECT_EQ(audited[section], std::set<std::string>(names.begin(), names.end())) << section << "\n"
                                                                                       << audit.output;
    }
    RecordProperty("ssh_audit", version + "\n" + summary);
    std::cout << name << ", " << version << ":\n" << summary;
}

// GoogleTest takes only letters, digits and '_' in a test's name: a policy's '-' becomes '_'.
INSTANTIATE_TEST_SUITE_P(Policies, CliPolicyDaemonTest, testing::ValuesIn(kPolicies),
                         [](const testing::TestParamInfo<std::string>& param) {
                             std::string name = param.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace vorntest
