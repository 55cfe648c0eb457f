// SPDX-License-Identifier: MIT
// Looking up clients and signalling their daemon processes, against real processes.
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>

#include "library_fixture.h"
#include "processes.h"
#include "vorncore.h"
#include "vornssh.h"

namespace vorntest {
namespace {

// Starts fake daemon processes with chosen titles, calls the library's lookup and signalling
// functions against them, and judges who was reached by the fate each process reports. A
// signalling test writes the reference file first, starts its fakes, makes the call, and then
// collects fates and log lines, so one scan meets all the titles at once. The tests of kill and of
// reload by key share their bodies through a parameter that pairs the function with the fate it
// should cause. Calls that need a changed view of /proc, fewer capabilities or a system call
// filter run in a child process, which reports back through its exit status. In those children 0
// means the expected result, and other numbers tell a failed setup from a wrong answer where the
// test needs the difference.
struct TitleCase {
    std::string title;
    bool otherPidNamespace;
    bool matches;  // for the key "alice", whose value is "alice"
};

// 131 characters in all: cutting at 127 leaves nothing but the v's, so a title can hold the whole
// cut value without holding TAIL.
const std::string kLongValue = std::string(127, 'v') + "TAIL";

// Titles a scan meets, and whether each belongs to the client "alice".
const std::vector<TitleCase> kTitles = {
    {"sshd: alice@pts/0", false, true},
    {"sshd: alice [priv]", false, true},
    {"sshd:alice", false, true},
    {"sshd: carol alice", false, true},
    {"sshd: malice@pts/4", false, true},  // the value may stand anywhere in the title
    {"sshd-session: alice@pts/1", false, true},
    {"sshd-session: alice [priv]", false, true},
    {"sshd: alice@pts/2", true, false},  // another PID namespace
    {"sshd: bob@pts/3", false, false},
    {"sshd: [listener] 0 of 10-100 startups", false, false},
    {"/usr/sbin/sshd -D alice", false, false},
    {"/usr/sbin/sshd: alice", false, false},
    {"sshd alice", false, false},
    {"sshd-session alice", false, false},
    {"sshd-sessions: alice", false, false},
    {"Sshd: alice", false, false},
    {"SSHD: alice", false, false},
    {" sshd: alice", false, false},
    {"xsshd: alice", false, false},
    {"sshd: Alice", false, false},
    {"sshd: " + std::string(1100, 'x') + "alice", false, false},  // beyond the 1023 bytes read
};

// The result keeps the order of cases, so fakes[i] belongs to cases[i]. Growing the vector moves
// the pointers and leaves each fake where it was built.
std::vector<std::unique_ptr<FakeSshd>> StartAll(const std::vector<TitleCase>& cases) {
    std::vector<std::unique_ptr<FakeSshd>> fakes;
    for (const TitleCase& c : cases) fakes.push_back(std::make_unique<FakeSshd>(c.title, c.otherPidNamespace));
    return fakes;
}

// Adds nothing to LibraryTest; the separate class gives these tests their own suite name and the
// parameterized suite a base.
class SignalTest : public LibraryTest {};

// Ties an entry point to the fate a matching process should meet, so one test body can state its
// expectation without knowing which signal is sent.
struct SignalKind {
    const char* name;
    int (*function)(const char*);
    Fate fate;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SignalKind. Without it, a failure would show the parameter as raw bytes.
void PrintTo(const SignalKind& kind, std::ostream* out) { *out << kind.name; }
class SignalByKeyTest : public SignalTest, public testing::WithParamInterface<SignalKind> {};

TEST_P(SignalByKeyTest, ReachesExactlyTheClientsDaemonProcessesInOurNamespace) {
    // bob is registered as well, and ahead of alice, so sparing the bob title shows that a
    // registered value counts for its own key and no other.
    WriteFile(kReference, "bob=\"bob\"\nalice=\"alice\"\n");
    auto fakes = StartAll(kTitles);

    EXPECT_EQ(GetParam().function("alice"), 0);

    for (size_t i = 0; i < kTitles.size(); ++i) {
        const Fate expected = kTitles[i].matches ? GetParam().fate : Fate::Spared;
        // Fates are compared by name so that a failure reads as words. The title is cut to 60
        // characters because one of them is over 1100 long. EXPECT lets the loop go on, so the
        // remaining fakes are still collected.
        EXPECT_EQ(FateName(fakes[i]->Finish()), std::string(FateName(expected)))
            << "title \"" << kTitles[i].title.substr(0, 60) << "\""
            << (kTitles[i].otherPidNamespace ? " in another PID namespace" : "");
    }
    ExpectLog({});
}

TEST_P(SignalByKeyTest, MatchesOnTheFirst127CharactersOfTheValue) {
    WriteFile(kReference, "long=\"" + kLongValue + "\"\n");
    // Agrees with the stored value for 127 characters and then differs (OTHER against TAIL), so it
    // can match only if the rest of the value is ignored.
    FakeSshd cut("sshd: " + kLongValue.substr(0, 127) + "OTHER");
    // One character short of the cut: 126 v's cannot contain 127, which shows that the match uses
    // no shorter prefix.
    FakeSshd shorter("sshd: " + kLongValue.substr(0, 126));

    EXPECT_EQ(GetParam().function("long"), 0);

    EXPECT_EQ(cut.Finish(), GetParam().fate);
    EXPECT_EQ(shorter.Finish(), Fate::Spared);
}

// Every line of the key counts, as for its removal; a value of the daemon's own words takes no
// part, and stops none of the others.
TEST_P(SignalByKeyTest, ReachesTheProcessesOfEveryLineOfTheKey) {
    WriteFile(kReference, "shell=\"alice\"\nsftpd=\"carol\"\nshell=\"bob\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    FakeSshd bob("sshd: bob@notty");
    FakeSshd both("sshd: alice bob");
    FakeSshd carol("sshd: carol@pts/1");

    EXPECT_EQ(GetParam().function("shell"), 0);

    EXPECT_EQ(alice.Finish(), GetParam().fate);
    EXPECT_EQ(bob.Finish(), GetParam().fate);
    EXPECT_EQ(both.Finish(), GetParam().fate);
    EXPECT_EQ(carol.Finish(), Fate::Spared);
    ExpectLog({});

    WriteFile(kReference, "shell=\"[priv]\"\nshell=\"alice\"\n");
    FakeSshd aliceAgain("sshd: alice [priv]");
    FakeSshd other("sshd: carol [priv]");
    EXPECT_EQ(GetParam().function("shell"), -1);
    EXPECT_EQ(aliceAgain.Finish(), GetParam().fate);
    EXPECT_EQ(other.Finish(), Fate::Spared);
    ExpectLog({{kError, "ssh_signal.cpp", "Value of \\[shell\\] matches every daemon process; nothing signalled\\."}});
}

TEST_P(SignalByKeyTest, ScanWithoutMatchSucceeds) {
    WriteFile(kReference, "alice=\"alice\"\n");
    FakeSshd bob("sshd: bob@pts/0");

    // Success depends on the key having a value, not on finding a process for it.
    EXPECT_EQ(GetParam().function("alice"), 0);

    EXPECT_EQ(bob.Finish(), Fate::Spared);
    ExpectLog({});
}

TEST_P(SignalByKeyTest, FailsWithoutTheKeysValue) {
    struct Case {
        const char* what;
        std::string reference;  // "" for no file; "/" for a folder in its place
        const char* key;
        std::string pattern;
    };
    const Case cases[] = {
        {"key absent", "alice=\"alice\"\n", "carol", "Failed to get key value \\[carol\\]\\." + AnyPlatformError()},
        {"no reference file", "", "alice", "Failed to get key value \\[alice\\]\\." + AnyPlatformError()},
        {"null key", "alice=\"alice\"\n", nullptr,
         "Failed to get key value \\[\\(null\\)\\]\\." + PlatformError(VLIBC_ERR_ARG)},
        {"unreadable file", "/", "alice", "Failed to get key value \\[alice\\]\\." + AnyPlatformError()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetLibraryFiles();
        if (c.reference == "/") {
            mkdir(kReference, 0755);
        } else if (!c.reference.empty()) {
            WriteFile(kReference, c.reference);
        }
        FakeSshd alice("sshd: alice@pts/0");

        EXPECT_EQ(GetParam().function(c.key), -1);

        EXPECT_EQ(alice.Finish(), Fate::Spared);
        ExpectLog({{kError, "ssh_signal.cpp", c.pattern}});
    }
}

INSTANTIATE_TEST_SUITE_P(KillAndReload, SignalByKeyTest,
                         testing::Values(SignalKind {"Kill", VORNServiceSSHKillByKey, Fate::Killed},
                                         SignalKind {"Reload", VORNServiceSSHReloadByKey, Fate::HungUp}),
                         [](const testing::TestParamInfo<SignalKind>& param) { return param.param.name; });

TEST_F(SignalTest, IsRegisterTellsWhetherTheKeyHasAnEntry) {
    // Entries with an empty value or none at all still count. shell next to shell2 and the lookup
    // of shel test that keys are compared whole, and Shell that case matters.
    WriteFile(kReference, "# clients\nshell=\"alice\"\nempty=\"\"\nbare=\nshell2=\"x\"\n");
    const struct {
        const char* key;
        int expected;
    } cases[] = {{"shell", 1}, {"empty", 1}, {"bare", 1},  {"shell2", 1},
                 {"shel", 0},  {"Shell", 0}, {"sftpd", 0}, {"", 0}};
    for (const auto& c : cases) EXPECT_EQ(VORNServiceSSHIsRegister(c.key), c.expected) << c.key;
    ExpectLog({});
}

TEST_F(SignalTest, IsRegisterWithoutReferenceFileSaysNoAndLogsNothing) {
    EXPECT_EQ(VORNServiceSSHIsRegister("shell"), 0);
    // With no file even a null key goes unlogged; the next test passes the same null with a file
    // present and expects an error line.
    EXPECT_EQ(VORNServiceSSHIsRegister(nullptr), 0);
    ExpectLog({});
}

TEST_F(SignalTest, IsRegisterLogsAReadErrorAndSaysNo) {
    WriteFile(kReference, "shell=\"alice\"\n");
    EXPECT_EQ(VORNServiceSSHIsRegister(nullptr), 0);
    ExpectLog({{kError, "ssh_is_register.cpp",
                "Failed to get \\(null\\) from sshd\\.conf\\." + PlatformError(VLIBC_ERR_ARG)}});

    ResetLibraryFiles();
    mkdir(kReference, 0755);
    EXPECT_EQ(VORNServiceSSHIsRegister("shell"), 0);
    ExpectLog({{kError, "ssh_is_register.cpp", "Failed to get shell from sshd\\.conf\\." + AnyPlatformError()}});
}

// Runs body in a child whose own mount namespace hides each of paths under an empty tmpfs
// (a folder) or an empty file bound over it (a file); 10 when that cannot be done.
int WithPathsHidden(const std::vector<std::string>& paths, const std::function<int()>& body) {
    return RunInChild([&] {
        // Done in the child, so the test process itself stays in its old mount namespace. The
        // status 10 is taken by setup failures, so body must not return it.
        if (unshare(CLONE_NEWNS) != 0) return 10;
        // The source of the bind mounts below, which must exist before the first of them.
        WriteFile("/run/empty", "");
        for (const std::string& path : paths) {
            struct stat st {};
            // Both stat and mount follow symbolic links. For /proc/self the tmpfs therefore lands
            // on this child's own numbered folder, which serves because body runs in this same
            // process.
            if (stat(path.c_str(), &st) != 0) return 10;
            // A mount point must be covered by its own kind: a folder by a file system's root, a
            // file by another file.
            const bool hidden = S_ISDIR(st.st_mode) ? mount("tmpfs", path.c_str(), "tmpfs", 0, nullptr) == 0
                                                    : mount("/run/empty", path.c_str(), nullptr, MS_BIND, nullptr) == 0;
            if (!hidden) return 10;
        }
        return body();
    });
}

// A process whose PID namespace cannot be read is never signalled, and when the caller's own
// cannot be read nothing is: the scan stops at its first match, with one line.
TEST_F(SignalTest, UnreadableNamespacesSignalNothing) {
    WriteFile(kReference, "alice=\"alice\"\n");
    {
        SCOPED_TRACE("the caller's own entries hidden");
        FakeSshd here("sshd: alice@pts/0");
        FakeSshd again("sshd: alice@pts/1");
        FakeSshd elsewhere("sshd: alice@pts/2", true);
        // The expected -1 becomes exit status 0 and any other result 11, leaving 10 to mean that
        // the entries could not be hidden.
        const int status =
            WithPathsHidden({"/proc/self"}, [] { return VORNServiceSSHKillByKey("alice") == -1 ? 0 : 11; });
        ASSERT_NE(status, 10) << "cannot hide /proc entries here";
        EXPECT_EQ(status, 0);
        EXPECT_EQ(here.Finish(), Fate::Spared);
        EXPECT_EQ(again.Finish(), Fate::Spared);
        EXPECT_EQ(elsewhere.Finish(), Fate::Spared);
        ExpectLog({{kError, "ssh_process_scan.cpp",
                    "Failed to read the caller's PID namespace \\[/proc/self/status\\]\\. No such file or directory; "
                    "nothing signalled\\."}});
    }
    {
        SCOPED_TRACE("a matching process's entries hidden");
        FakeSshd hidden("sshd: alice@pts/0");
        FakeSshd here("sshd: alice@pts/1");
        const std::string folder = "/proc/" + std::to_string(hidden.pid());
        // Both the status file and the ns folder are covered, as each can tell a process's PID
        // namespace; the rest of its folder stays readable. Unlike the block above, one unreadable
        // process is passed over silently and the call succeeds.
        const int status = WithPathsHidden({folder + "/status", folder + "/ns"},
                                           [] { return VORNServiceSSHKillByKey("alice") == 0 ? 0 : 11; });
        ASSERT_NE(status, 10) << "cannot hide /proc entries here";
        EXPECT_EQ(status, 0);
        EXPECT_EQ(hidden.Finish(), Fate::Spared) << "its namespace could not be read";
        EXPECT_EQ(here.Finish(), Fate::Killed);
        ExpectLog({});
    }
}

// Leaves the caller root with CAP_KILL alone, in its bounding set too, as
// `setpriv --bounding-set=-all,+kill` and an exec make it: it may then not read the namespace
// entries of processes with more capabilities than its own.
bool KeepOnlyCapKill() {
    for (int cap = 0; cap <= 63; ++cap) {
        if (cap != CAP_KILL && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) return false;
    }
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    data[0].effective = data[0].permitted = 1u << CAP_KILL;
    return syscall(SYS_capset, &header, data) == 0;
}

TEST_F(SignalTest, ACallerWithOnlyCapKillSparesOtherNamespacesAndReachesItsOwn) {
    WriteFile(kReference, "alice=\"alice\"\n");
    FakeSshd here("sshd: alice@pts/0");
    FakeSshd elsewhere("sshd: alice@pts/1", true);
    const std::string elsewhereNamespace = "/proc/" + std::to_string(elsewhere.pid()) + "/ns/pid";
    // Dropped capabilities cannot be regained, so this happens in a child and the test process
    // keeps its own.
    const int status = RunInChild([&] {
        if (!KeepOnlyCapKill()) return 10;
        struct stat st {};
        // A readable entry, or a failure other than EACCES, ends in 12: the test then stops
        // instead of passing without the condition it is about.
        if (stat(elsewhereNamespace.c_str(), &st) == 0 || errno != EACCES) return 12;  // what the fault needs
        return VORNServiceSSHKillByKey("alice") == 0 ? 0 : 11;
    });
    ASSERT_NE(status, 10) << "cannot drop capabilities here";
    ASSERT_NE(status, 12) << "the namespace entry was readable without CAP_SYS_PTRACE";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(here.Finish(), Fate::Killed);
    EXPECT_EQ(elsewhere.Finish(), Fate::Spared);
    ExpectLog({});
}

// Takes cap out of the caller's bounding, permitted, effective and inheritable sets.
bool DropCapability(int cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    const unsigned bit = 1u << (cap % 32);
    auto& half = data[cap / 32];
    half.effective &= ~bit;
    half.permitted &= ~bit;
    half.inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

// A kill that cannot reach another user's session must say so: the session is signalled, or the
// call fails with a line; never 0 while the session lives on. The session runs as nobody; the
// caller is root, whose rights each row cuts as a hardened unit would (CapabilityBoundingSet=
// without CAP_KILL, ProtectProc= without CAP_SYS_PTRACE). hidepid= is ProtectProc='s own mount
// option: the caller mounts a /proc of the sandbox's processes with it in a mount namespace of
// its own.
TEST_F(SignalTest, ASessionOfAnotherUserIsSignalledOrTheCallFailsWithALine) {
    struct Case {
        const char* name;
        const char* procOptions;  // a /proc of its own with these options; null: the sandbox's
        int dropped;              // the capability the caller lacks; -1: none
        int result;
        Fate fate;
        std::string line;  // "" for none
    };
    const Case cases[] = {
        {"no CAP_KILL", nullptr, CAP_KILL, -1, Fate::Spared,
         "Failed to signal \\[/proc/[0-9]+\\]\\. Operation not permitted"},
        {"hidepid=invisible, gid=4242, no CAP_SYS_PTRACE", "hidepid=invisible,gid=4242", CAP_SYS_PTRACE, -1,
         Fate::Spared,
         "Failed to see every process: /proc hides other users' processes from this caller \\(hidepid=, "
         "ProtectProc=; /proc/1: No such file or directory\\); their sessions cannot be found\\."},
        {"hidepid=ptraceable, no CAP_SYS_PTRACE", "hidepid=ptraceable", CAP_SYS_PTRACE, -1, Fate::Spared,
         "Failed to see every process: /proc hides other users' processes from this caller \\(hidepid=, "
         "ProtectProc=; /proc/1: No such file or directory\\); their sessions cannot be found\\."},
        {"hidepid=ptraceable, CAP_SYS_PTRACE kept", "hidepid=ptraceable", -1, 0, Fate::Killed, ""},
        {"hidepid=invisible, gid=0, no CAP_SYS_PTRACE (root's group may see all)", "hidepid=invisible,gid=0",
         CAP_SYS_PTRACE, 0, Fate::Killed, ""},
    };
    WriteFile(kReference, "alice=\"alice\"\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSshd session("sshd: alice@pts/0", false, kNobody);
        const int status = RunInChild([&c] {
            if (c.procOptions != nullptr &&
                (unshare(CLONE_NEWNS) != 0 || mount("proc", "/proc", "proc", 0, c.procOptions) != 0))
                return 10;
            if (c.dropped >= 0 && !DropCapability(c.dropped)) return 10;
            return VORNServiceSSHKillByKey("alice") + 1;  // 0 for -1, 1 for 0
        });
        ASSERT_NE(status, 10) << "cannot make that caller here";
        EXPECT_EQ(status - 1, c.result);
        const Fate fate = session.Finish();
        EXPECT_EQ(FateName(fate), std::string(FateName(c.fate)));
        EXPECT_FALSE(status == 1 && fate != Fate::Killed) << "0 while the session lives on";
        if (c.line.empty()) {
            ExpectLog({});
        } else {
            ExpectLog({{kError, c.result == -1 && c.procOptions == nullptr ? "ssh_signal.cpp" : "ssh_process_scan.cpp",
                        c.line}});
        }
    }
}

// The titles of every kind of process the daemon runs, OpenSSH 9.2's and 10.0's, none of which a
// client's value should reach unless the value names it.
const std::vector<std::string> kDaemonTitles = {
    "sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups",
    "sshd: [accepted]",
    "sshd: [rexeced]",
    "sshd: alice [priv]",
    "sshd: alice [net]",
    "sshd: alice [pam]",
    "sshd: unknown [priv]",
    "sshd: unknown [net]",
    "sshd: alice",
    "sshd: alice@pts/0",
    "sshd: alice@pts/1,pts/12",
    "sshd: alice@notty",
    "sshd-session: [accepted]",
    "sshd-session: bob [priv]",
    "sshd-session: unknown [priv]",
    "sshd-session: bob@pts/3",
    "sshd-session: bob@notty",
    "sshd-auth: [session-auth early]",
    "sshd-auth: [session-auth]",
    "sshd-auth: bob [net]",
};

TEST_F(SignalTest, StoredValuesThatMatchEveryDaemonProcessSignalNothing) {
    std::vector<std::unique_ptr<FakeSshd>> fakes;
    for (const std::string& title : kDaemonTitles) fakes.push_back(std::make_unique<FakeSshd>(title));
    for (const std::string& value : kFixedWordValues) {
        SCOPED_TRACE(testing::Message() << "value \"" << value << "\"");
        WriteFile(kReference, "sftpd=\"bob\"\nshell=\"" + value + "\"\n");

        EXPECT_EQ(VORNServiceSSHKillByKey("shell"), -1);
        EXPECT_EQ(VORNServiceSSHReloadByKey("shell"), -1);

        const ExpectedLine refused {kError, "ssh_signal.cpp",
                                    "Value of \\[shell\\] matches every daemon process; nothing signalled\\."};
        ExpectLog({refused, refused});
        for (size_t i = 0; i < fakes.size(); ++i) ASSERT_TRUE(fakes[i]->Running()) << kDaemonTitles[i];
    }
    for (size_t i = 0; i < fakes.size(); ++i) EXPECT_EQ(fakes[i]->Finish(), Fate::Spared) << kDaemonTitles[i];
}

TEST_F(SignalTest, TheListenerIsNeverSignalled) {
    const std::vector<std::string> listeners = {
        "sshd: /usr/sbin/sshd -D [listener] 0 of 10-100 startups",
        "sshd: /usr/sbin/sshd -D -f /etc/ssh/other_config [listener] 2 of 10-100 startups",
        "sshd: /usr/sbin/sshd [listener] 0 of 10-100 startups",
    };
    // The first four values also occur in listener titles: D, for one, stands in the -D of the
    // first two. The last occurs in none of them and checks the opposite, that the word [listener]
    // alone does not protect a session.
    const struct {
        const char* value;
        const char* session;  // a session whose title holds the value
    } cases[] = {
        {"sbin", "sshd: sbin@pts/0"},
        {"usr", "sshd: usr [priv]"},
        {"D", "sshd-session: D@notty"},
        {"sshd -D", "sshd: sshd -D@pts/1"},
        {"bob [listener]", "sshd: bob [listener]"},  // not led by the daemon's path: a session
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        WriteFile(kReference, std::string("shell=\"") + c.value + "\"\n");
        std::vector<std::unique_ptr<FakeSshd>> running;
        for (const std::string& title : listeners) running.push_back(std::make_unique<FakeSshd>(title));
        FakeSshd session(c.session);

        // These values are accepted, with result 0 and no log line, so what spares a listener is
        // its title and not a refusal of the value.
        EXPECT_EQ(VORNServiceSSHKillByKey("shell"), 0);

        EXPECT_EQ(session.Finish(), Fate::Killed);
        for (size_t i = 0; i < running.size(); ++i) EXPECT_EQ(running[i]->Finish(), Fate::Spared) << listeners[i];
        ExpectLog({});
    }
}

// Runs body as the first process of a PID namespace of its own that keeps the sandbox's /proc:
// /proc then numbers every process differently from the caller. Returns body's exit status.
int InOwnPidNamespace(const std::function<int()>& body) {
    return RunInChild([&] {
        // This unshare does not move the caller, only children it creates later, so a second
        // RunInChild is needed; its child becomes process 1 of the new namespace. The status 90
        // stays apart from the numbers the bodies return.
        if (unshare(CLONE_NEWPID) != 0) return 90;
        return RunInChild(body);
    });
}

TEST_F(SignalTest, ACallerInAPidNamespaceOfItsOwnReachesItsOwnProcesses) {
    WriteFile(kReference, "alice=\"alice\"\n");
    FakeSshd outer("sshd: alice@pts/0");
    const int status = InOwnPidNamespace([] {
        // Has one number in this namespace and another as its folder in the outer /proc, so a
        // plain kill with the folder's number would not reach it.
        FakeSshd inner("sshd: alice@pts/1");
        if (VORNServiceSSHKillByKey("alice") != 0) return 1;
        return inner.Finish() == Fate::Killed ? 0 : 2;
    });
    EXPECT_EQ(status, 0) << (status == 2 ? "its own process was not killed" : "");
    EXPECT_EQ(outer.Finish(), Fate::Spared) << "a process of the parent namespace";
    ExpectLog({});
}

// A filter that makes pidfd_send_signal fail with error, as old kernels (ENOSYS) and some
// container profiles (EPERM) do.
bool RefuseProcfdSignals(int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pidfd_send_signal, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(SignalTest, WithoutProcfdSignalsKillServesOnlyWhereProcNumbersAsTheCallerDoes) {
    WriteFile(kReference, "alice=\"alice\"\n");
    for (const int error : {ENOSYS, EPERM}) {
        SCOPED_TRACE(std::strerror(error));
        FakeSshd alice("sshd: alice@pts/0");
        EXPECT_EQ(
            RunInChild([error] { return RefuseProcfdSignals(error) && VORNServiceSSHKillByKey("alice") == 0 ? 0 : 1; }),
            0);
        EXPECT_EQ(alice.Finish(), Fate::Killed) << "kill(2) is the fallback";
        ExpectLog({});

        // In a namespace of its own with the outer /proc, a number from /proc names another
        // process for kill(2): nothing is sent, and the call fails with a line.
        const int status = InOwnPidNamespace([error] {
            FakeSshd inner("sshd: alice@pts/1");
            if (!RefuseProcfdSignals(error) || VORNServiceSSHKillByKey("alice") != -1) return 1;
            return inner.Finish() == Fate::Spared ? 0 : 2;
        });
        EXPECT_EQ(status, 0);
        ExpectLog({{kError, "ssh_signal.cpp",
                    "Failed to signal \\[/proc/[0-9]+\\]\\. " + std::string(std::strerror(error))}});
    }
}

TEST_F(SignalTest, AProcWithoutProcessesIsNotMounted) {
    WriteFile(kReference, "alice=\"alice\"\n");
    FakeSshd alice("sshd: alice@pts/0");
    const int status = RunInChild([] {
        if (unshare(CLONE_NEWNS) != 0 || mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) return 10;
        // An empty /proc must give -1, whereas a scan that sees processes but no match gives 0;
        // otherwise alice, who is running, would pass for absent.
        return VORNServiceSSHKillByKey("alice") == -1 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(alice.Finish(), Fate::Spared);
    ExpectLog({{kError, "ssh_process_scan.cpp", "Failed to glob\\. err=2"}});
}

}  // namespace
}  // namespace vorntest
