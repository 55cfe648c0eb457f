// SPDX-License-Identifier: MIT
// Starting, stopping and restarting the daemon's unit, against a real manager running
// OpenSSH's daemon as "sshd.service": checked by the unit's state, its links and the jobs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "service_fixture.h"
#include "vorn/unique_fd.h"
#include "vorncore.h"
#include "vornssh.h"

namespace vorntest {
namespace {

// Expected values for TakeJobEnds, compared as whole lists: one job more, another unit or another
// result fails the test, so these two also show that a call queued nothing or made do with a
// single job.
const std::vector<JobEnd> kNoJobs;
const std::vector<JobEnd> kOneJobDone = {{kDaemonUnit, "done"}};

// Reference files that hold no client of the table; nullptr: no file at all.
const char* const kNoClient[] = {nullptr, "", "ftp=\"x\"\nShell=\"alice\"\nshell2=\"bob\"\n# shell=\"carol\"\n"};
// Three keys that count as a client, one per entry: sftpd, shell and rsync. The client's line
// comes alone, after another line and before another line, so its place in the file must not
// matter. The ftp line also stands in kNoClient, where it is not enough to start the daemon.
const char* const kClientReference[] = {
    "sftpd=\"bob\"\n",
    "other=\"x\"\nshell=\"alice\"\n",
    "rsync=\"backup\"\nftp=\"x\"\n",
};

const std::string kReadFailure = "Failed to get \\[/usr/vorn/etc/sshd\\.reference\\]\\[" + ErrorCode(VLIBC_ERR_READ) +
                                 " core_[a-z_]+\\.cpp:[0-9]+\\]";

// Gives a test the daemon's unit file written but neither started nor enabled, with the registry
// file left to the test. The table tests below build that state again for each case, without this
// class's SetUp.
class DaemonControlTest : public ServiceTest {
protected:
    // The base class may skip the test, but a skip returns from the base's SetUp alone. Without
    // the check this function would go on and use a manager that a skipped test need not have.
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped()) return;
        manager_->WriteUnit(kDaemonUnit, SshdUnitFile());
    }

    // The reset comes first, so that a reference of the previous round, file or folder, does not
    // mix with the new one. nullptr and "" are different inputs: the first leaves no file, the
    // second writes an empty one, and a start answers them with -1 and 0.
    static void Reference(const char* content) {
        ResetLibraryFiles();
        if (content != nullptr) WriteFile(kReference, content);
    }
    // A reference file that cannot be read: a folder in its place.
    static void UnreadableReference() {
        ResetLibraryFiles();
        // A folder passes a check for existence, yet reading it as a file fails, and it does so
        // for root too, whom missing permission bits would not stop. That separates "cannot be
        // read" from "does not exist".
        mkdir(kReference, 0755);
    }
    // Whether the unit's main process is the daemon listening, by its process title.
    bool DaemonListens() {
        const std::string title = ReadFile("/proc/" + std::to_string(manager_->MainPid(kDaemonUnit)) + "/cmdline");
        // Searching backwards from position 0 can match at position 0 alone, which makes this a
        // prefix test. The listener mark is looked for separately, since other options may stand
        // between "-D" and it. A unit still in its ExecStartPre shows another command line and
        // does not pass.
        return title.rfind(std::string("sshd: ") + kSshd + " -D", 0) == 0 &&
               title.find("[listener]") != std::string::npos;
    }
    // Stopping and disabling can fail apart: an inactive unit whose link remains would be started
    // again with the target that wants it. So both are checked.
    void ExpectStopped() {
        EXPECT_EQ(State(), "inactive");
        EXPECT_FALSE(Linked());
    }
};

TEST_F(DaemonControlTest, StartWhileActiveRestartsAndNeverEnables) {
    // The three contents without a client and one with a client must give the same outcome, which
    // shows that the registry has no say while the daemon is active.
    std::vector<const char*> references(std::begin(kNoClient), std::end(kNoClient));
    references.push_back(kClientReference[1]);
    for (const char* reference : references) {
        SCOPED_TRACE(reference != nullptr ? "reference \"" + std::string(reference) + "\"" : "no reference file");
        Reference(reference);
        // A round leaves the daemon active, so the next one normally goes on with the process that
        // the last call started. StartDirectly without a second argument leaves the unit unlinked,
        // which the check for no link below relies on.
        if (State() != "active") StartDirectly();
        // The state reads "active" before and after a restart. A changed main process is what
        // tells a restart from a call that did nothing.
        const uint32_t before = manager_->MainPid(kDaemonUnit);

        EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);

        EXPECT_EQ(State(), "active");
        EXPECT_NE(manager_->MainPid(kDaemonUnit), before);
        EXPECT_FALSE(Linked());
        EXPECT_EQ(manager_->TakeJobEnds(), kOneJobDone);
        ExpectLog({});
    }
}

TEST_F(DaemonControlTest, StartWhileInactiveWithoutAClientStartsNothing) {
    const std::vector<ExpectedLine> noLine;
    // Without a registry the call fails, and says which file is missing.
    const std::vector<ExpectedLine> missingFile = {
        {kError, "ssh_sshd_service.cpp", "File does not exist \\[/usr/vorn/etc/sshd\\.reference\\]"}};
    // A missing file is an error, -1 with one line in the log. A file that is empty or names no
    // client is a normal answer: 0 and a silent log. In the three cases the unit stays down and no
    // job is queued.
    const struct {
        const char* reference;
        int expected;
        const std::vector<ExpectedLine>& log;
    } cases[] = {{kNoClient[0], -1, missingFile}, {kNoClient[1], 0, noLine}, {kNoClient[2], 0, noLine}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference != nullptr ? "reference \"" + std::string(c.reference) + "\"" : "no reference file");
        Reference(c.reference);

        EXPECT_EQ(VORNServiceSSHSSHDStart(), c.expected);

        ExpectStopped();
        EXPECT_EQ(manager_->TakeJobEnds(), kNoJobs);
        ExpectLog(c.log);
    }
}

TEST_F(DaemonControlTest, StartWhileInactiveForAClientStartsAndEnables) {
    for (const char* reference : kClientReference) {
        SCOPED_TRACE(reference);
        Reference(reference);
        // The previous round ended with the daemon running and enabled, so the starting point has
        // to be made again: stop the unit, take its links away, then let the manager reload so
        // that it no longer counts the unit as enabled.
        if (State() != "inactive") {
            ASSERT_EQ(manager_->RunJob("StopUnit", kDaemonUnit), "done");
        }
        std::filesystem::remove_all(manager_->WantsFolder());
        manager_->Reload();
        // Drops the end of the StopUnit job above. Left in the list, it would make two entries
        // where the check after the call expects one.
        manager_->TakeJobEnds();

        EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);

        EXPECT_EQ(State(), "active");
        // Checked right after the call, without waiting. The call must therefore return when the
        // start job has ended, not when it has been queued.
        EXPECT_TRUE(DaemonListens());
        EXPECT_TRUE(Linked());
        EXPECT_EQ(manager_->Property(kDaemonUnit, "UnitFileState"), "enabled");
        EXPECT_EQ(manager_->TakeJobEnds(), kOneJobDone);
        ExpectLog({});
    }
}

TEST_F(DaemonControlTest, StartFailsWhenTheRegistryCannotBeRead) {
    // The unit is inactive, so the start has to ask the registry whether there is a client. With
    // no answer it fails and leaves the unit alone instead of assuming either one.
    UnreadableReference();

    EXPECT_EQ(VORNServiceSSHSSHDStart(), -1);

    ExpectStopped();
    EXPECT_EQ(manager_->TakeJobEnds(), kNoJobs);
    ExpectLog({{kError, "ssh_sshd_service.cpp", kReadFailure}});
}

TEST_F(DaemonControlTest, ADaemonThatFailsToStartIsNotEnabled) {
    // Two places where a start can fail. In the first the manager accepts the job and the job ends
    // as "failed", so there is a job end and the unit's state is "failed". In the second the
    // manager turns the request down, so no job exists and the unit stays "inactive". The line in
    // the log comes from a different source file accordingly. The second [Unit] section is merged
    // with the first by systemd, so settings can simply be appended.
    const struct {
        const char* what;
        std::string unit;
        std::vector<JobEnd> jobs;
        std::string state;
        std::string reporter;  // the wrapper's unit that logs
        std::string line;
    } cases[] = {
        {"the daemon refuses its configuration",
         SshdUnitFile(kBrokenSshd),
         {{kDaemonUnit, "failed"}},
         "failed",
         "systemd_job.cpp",
         "StartUnit sshd\\.service: job /org/freedesktop/systemd1/job/[0-9]+ ended with result \"failed\""},
        {"the manager refuses a start",
         SshdUnitFile() + "[Unit]\nRefuseManualStart=yes\n",
         {},
         "inactive",
         "systemd_bus.cpp",
         "StartUnit sshd\\.service failed: org\\.freedesktop\\.systemd1\\.OnlyByDependency: .+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives the case a fresh manager and log. The base class's SetUp is called, not this
        // class's, so the usual unit file is not written and the case puts its own in place. The
        // test framework runs the last TearDown itself.
        TearDown();
        ServiceTest::SetUp();
        Reference(kClientReference[0]);
        manager_->WriteUnit(kDaemonUnit, c.unit);

        EXPECT_EQ(VORNServiceSSHSSHDStart(), -1);

        EXPECT_EQ(State(), c.state);
        EXPECT_FALSE(Linked());
        EXPECT_EQ(manager_->TakeJobEnds(), c.jobs);
        ExpectLog({{kError, c.reporter, c.line}});
    }
}

TEST_F(DaemonControlTest, AStartThatCannotEnableFailsWithTheDaemonRunning) {
    Reference(kClientReference[1]);
    // A plain file where the folder for the links belongs: the unit can start, but enabling it has
    // nowhere to put its link.
    WriteFile(manager_->WantsFolder(), "not a folder\n");

    EXPECT_EQ(VORNServiceSSHSSHDStart(), -1);

    // The call reports -1 although the start worked. The daemon is not stopped again, so a caller
    // must not read -1 as "not running".
    EXPECT_EQ(State(), "active");
    EXPECT_EQ(manager_->Property(kDaemonUnit, "UnitFileState"), "disabled");
    EXPECT_EQ(manager_->TakeJobEnds(), kOneJobDone);
    ExpectLog({{kError, "systemd_bus.cpp", "EnableUnitFiles sshd\\.service failed: .+"}});
}

TEST_F(DaemonControlTest, StopWhileInactiveReadsNothing) {
    UnreadableReference();  // reading it would fail, and log

    EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);

    EXPECT_EQ(State(), "inactive");
    EXPECT_EQ(manager_->TakeJobEnds(), kNoJobs);
    ExpectLog({});
}

TEST_F(DaemonControlTest, StopWhileActiveForAClientRestarts) {
    // Needed once: a stop for a client ends with the unit active and linked, which is the state
    // that the next round begins with.
    StartDirectly(kDaemonUnit, true);
    for (const char* reference : kClientReference) {
        SCOPED_TRACE(reference);
        Reference(reference);
        const uint32_t before = manager_->MainPid(kDaemonUnit);

        // With a client left, the stop becomes a restart. The one job end expected below rules out
        // a stop followed by a separate start, and the link must survive.
        EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);

        EXPECT_EQ(State(), "active");
        EXPECT_NE(manager_->MainPid(kDaemonUnit), before);
        EXPECT_TRUE(Linked());
        EXPECT_EQ(manager_->TakeJobEnds(), kOneJobDone);
        ExpectLog({});
    }
}

TEST_F(DaemonControlTest, StopWhileActiveWithoutAClientStopsAndDisables) {
    // This includes the case with no file at all. A start fails with -1 then, but a stop takes it
    // as no client: it returns 0, logs nothing, and stops and disables the unit.
    for (const char* reference : kNoClient) {
        SCOPED_TRACE(reference != nullptr ? "reference \"" + std::string(reference) + "\"" : "no reference file");
        StartDirectly(kDaemonUnit, true);
        // Makes sure there is a link to remove. Without it the check for no link after the call
        // could pass though nothing was disabled.
        ASSERT_TRUE(Linked());
        Reference(reference);

        EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);

        ExpectStopped();
        EXPECT_EQ(manager_->TakeJobEnds(), kOneJobDone);
        ExpectLog({});
    }
}

// A daemon that failed is stopped and disabled, a client or not.
TEST_F(DaemonControlTest, StopInAnotherStateStopsAndDisables) {
    // A client is registered, which for an active unit would mean a restart. The failed state must
    // win over that.
    Reference(kClientReference[2]);
    manager_->WriteUnit(kDaemonUnit, SshdUnitFile(kBrokenSshd));
    manager_->Enable(kDaemonUnit);
    // This start is meant to fail, so its result is not looked at, and its job end is dropped
    // before the call under test.
    manager_->RunJob("StartUnit", kDaemonUnit);
    manager_->TakeJobEnds();
    AwaitState(kDaemonUnit, "failed");

    EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);

    // systemd keeps a unit "failed" through a stop until it is started again or reset. The stop
    // job still ends as "done", so the missing link and that job show that the call did its work.
    EXPECT_EQ(State(), "failed");
    EXPECT_FALSE(Linked());
    EXPECT_EQ(manager_->TakeJobEnds(), kOneJobDone);
    ExpectLog({});
}

// An administrator's own job under way (`systemctl restart`, `reload`, `stop`): the stop waits
// until the unit settles and decides on the state it leaves; the administrator's job runs to its
// end.
TEST_F(DaemonControlTest, AStopWaitsForAnAdministratorsJob) {
    // The first case traced: the restart holds the unit in "activating" for 2 s, the stop waits,
    // finds it "active" with a client and restarts it, hence two job ends. In the last case the
    // unit settles as "inactive", so the library has nothing to do: one job end, and the link
    // stays although no reference was consulted for it. In the reload case the empty ExecReload=
    // first clears the commands set earlier, so the sleep is the only one.
    const struct {
        const char* what;
        const char* service;  // added to the daemon's [Service] section: the job takes 2 s
        const char* job;
        const char* passing;
        const char* reference;
        std::string stateAfter;
        bool linkedAfter;
        std::vector<JobEnd> jobs;  // the administrator's, then the library's
    } cases[] = {
        {"a restart, a client registered",
         "ExecStartPre=/bin/sleep 2\n",
         "RestartUnit",
         "activating",
         kClientReference[1],
         "active",
         true,
         {{kDaemonUnit, "done"}, {kDaemonUnit, "done"}}},
        {"a restart, no client",
         "ExecStartPre=/bin/sleep 2\n",
         "RestartUnit",
         "activating",
         kNoClient[2],
         "inactive",
         false,
         {{kDaemonUnit, "done"}, {kDaemonUnit, "done"}}},
        {"a reload, a client registered",
         "ExecReload=\nExecReload=/bin/sleep 2\n",
         "ReloadUnit",
         "reloading",
         kClientReference[1],
         "active",
         true,
         {{kDaemonUnit, "done"}, {kDaemonUnit, "done"}}},
        {"a stop, a client registered",
         "ExecStop=/bin/sleep 2\n",
         "StopUnit",
         "deactivating",
         kClientReference[1],
         "inactive",
         true,
         {{kDaemonUnit, "done"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        ServiceTest::SetUp();
        manager_->WriteUnit(kDaemonUnit, SshdUnitFile() + "[Service]\n" + c.service);
        StartDirectly(kDaemonUnit, true);
        Reference(c.reference);
        manager_->QueueJob(c.job, kDaemonUnit);
        // The job is queued without waiting for its end. Calling the stop before the unit shows
        // the passing state could let it see the old "active" and decide at once, and the wait
        // would go untested.
        AwaitState(kDaemonUnit, c.passing);

        EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);

        EXPECT_EQ(State(), c.stateAfter);
        if (c.stateAfter == "active") {
            EXPECT_TRUE(DaemonListens());
        }
        EXPECT_EQ(Linked(), c.linkedAfter);
        EXPECT_EQ(manager_->TakeJobEnds(), c.jobs);
        ExpectLog({});
    }
}

// A unit that is still starting when the state read's 30 s are up is left as it is: its job
// goes on, its links stay.
TEST_F(DaemonControlTest, AStopLeavesAUnitThatNeverSettlesAlone) {
    // The start job cannot finish by itself, so the call has to run into its deadline. The test
    // takes about as long as that deadline.
    manager_->WriteUnit(kDaemonUnit, SshdUnitFile() + "[Service]\nExecStartPre=/bin/sleep infinity\n");
    manager_->Enable(kDaemonUnit);
    Reference(kClientReference[2]);
    manager_->QueueJob("StartUnit", kDaemonUnit);
    AwaitState(kDaemonUnit, "activating");

    EXPECT_EQ(VORNServiceSSHSSHDStop(), -1);

    EXPECT_EQ(State(), "activating");
    EXPECT_TRUE(Linked());
    // A start job that the library had cancelled or replaced would have ended and be listed here.
    // An empty list means that it is still under way.
    EXPECT_EQ(manager_->TakeJobEnds(), kNoJobs);
    ExpectLog({{kError, "ssh_sshd_service.cpp",
                "sshd\\.service is still activating after the state read's deadline; left as it is\\."}});
}

TEST_F(DaemonControlTest, AFailedStopLeavesTheUnitEnabled) {
    // The manager refuses the stop itself. Disabling must not go ahead after that, or a daemon
    // that still runs would be gone after the next boot.
    manager_->WriteUnit(kDaemonUnit, SshdUnitFile() + "[Unit]\nRefuseManualStop=yes\n");
    StartDirectly(kDaemonUnit, true);
    Reference(nullptr);

    EXPECT_EQ(VORNServiceSSHSSHDStop(), -1);

    EXPECT_EQ(State(), "active");
    EXPECT_TRUE(Linked());
    ExpectLog({{kError, "systemd_bus.cpp",
                "StopUnit sshd\\.service failed: org\\.freedesktop\\.systemd1\\.OnlyByDependency: .+"}});
}

TEST_F(DaemonControlTest, StopFailsWhenTheRegistryCannotBeRead) {
    StartDirectly(kDaemonUnit, true);
    // For a stop, an unreadable file is not the same as a missing one: a missing one means no
    // client and stops the daemon, this one leaves it running and linked.
    UnreadableReference();

    EXPECT_EQ(VORNServiceSSHSSHDStop(), -1);

    EXPECT_EQ(State(), "active");
    EXPECT_TRUE(Linked());
    EXPECT_EQ(manager_->TakeJobEnds(), kNoJobs);
    ExpectLog({{kError, "ssh_sshd_service.cpp", kReadFailure}});
}

// Restart is the manager's restart-if-running, whatever the registry holds.
TEST_F(DaemonControlTest, RestartIsExactlyARestartIfRunning) {
    const struct {
        const char* what;
        std::string unit;  // "" for no unit file
        bool start;
        bool breakConfiguration;  // while it runs: its next start fails
        int expected;
        std::string stateAfter;
        // Compares main process numbers, nothing more. It is also true when the process is gone:
        // in the case that fails to start again the number goes from the old process to 0. For the
        // inactive unit it is 0 both times, so false.
        bool newProcess;
        std::vector<JobEnd> jobs;
        std::string reporter;
        std::string line;
    } cases[] = {
        {"inactive", SshdUnitFile(), false, false, 0, "inactive", false, {{kDaemonUnit, "done"}}, "", ""},
        {"active", SshdUnitFile(), true, false, 0, "active", true, {{kDaemonUnit, "done"}}, "", ""},
        {"active, failing to start again",
         SshdUnitFile(),
         true,
         true,
         -1,
         "failed",
         true,
         {{kDaemonUnit, "failed"}},
         "systemd_job.cpp",
         "TryRestartUnit sshd\\.service: job .+ ended with result \"failed\""},
        {"no unit file",
         "",
         false,
         false,
         -1,
         "inactive",
         false,
         {},
         "systemd_bus.cpp",
         "TryRestartUnit sshd\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: Unit sshd\\.service not "
         "found\\."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        ServiceTest::SetUp();
        // Reading the registry would fail and leave a line in the log, so the exact log checks at
        // the end of the round also show that a restart does not look at it.
        UnreadableReference();
        if (!c.unit.empty()) manager_->WriteUnit(kDaemonUnit, c.unit);
        if (c.start) StartDirectly();
        if (c.breakConfiguration) manager_->WriteUnit(kDaemonUnit, SshdUnitFile(kBrokenSshd));
        // Without a unit file there is no unit to ask for its main process, so neither this read
        // nor the comparison after the call is made.
        const uint32_t before = c.unit.empty() ? 0 : manager_->MainPid(kDaemonUnit);

        EXPECT_EQ(VORNServiceSSHSSHDRestart(), c.expected);

        EXPECT_EQ(State(), c.stateAfter);
        if (!c.unit.empty()) {
            EXPECT_EQ(manager_->MainPid(kDaemonUnit) != before, c.newProcess);
        }
        EXPECT_EQ(manager_->TakeJobEnds(), c.jobs);
        if (c.line.empty()) {
            ExpectLog({});
        } else {
            ExpectLog({{kError, c.reporter, c.line}});
        }
    }
}

// Debian's layout: the daemon's unit is "ssh.service" and "sshd.service" the alias that its
// installation linked. Disabling removes the alias, as `systemctl disable` does; a start then
// finds the unit through its file's Alias= and enabling it makes the alias again.
TEST_F(DaemonControlTest, UnderAnAliasAsOnDebian) {
    const std::string alias = manager_->UnitFolder() + "/" + kDaemonUnit;
    std::filesystem::remove(alias);
    manager_->WriteUnit("ssh.service", SshdUnitFile() + "Alias=sshd.service\n");
    manager_->Enable("ssh.service");  // what the package's installation does
    ASSERT_TRUE(std::filesystem::is_symlink(alias));
    Reference(kClientReference[1]);

    EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);
    EXPECT_EQ(State("ssh.service"), "active");
    EXPECT_TRUE(Linked("ssh.service"));
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{"ssh.service", "done"}}));

    Reference(nullptr);
    EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
    EXPECT_EQ(State("ssh.service"), "inactive");
    EXPECT_FALSE(Linked("ssh.service"));
    EXPECT_FALSE(PathExists(alias));
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{"ssh.service", "done"}}));
    ExpectLog({});

    // The manager knows no "sshd.service" now; a stop finds the unit stopped, a start runs it
    // and brings the alias back.
    ASSERT_EQ(manager_->Property(kDaemonUnit, "LoadState"), "not-found");
    EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
    EXPECT_EQ(manager_->TakeJobEnds(), kNoJobs);
    Reference(kClientReference[1]);
    EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);
    EXPECT_EQ(State("ssh.service"), "active");
    EXPECT_TRUE(Linked("ssh.service"));
    EXPECT_EQ(manager_->Property("ssh.service", "UnitFileState"), "enabled");
    ASSERT_TRUE(std::filesystem::is_symlink(alias));
    EXPECT_EQ(std::filesystem::read_symlink(alias).filename(), "ssh.service");
    EXPECT_EQ(manager_->Property(kDaemonUnit, "Id"), "ssh.service");
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{"ssh.service", "done"}}));
    ExpectLog({});

    // Once more round: stopped and disabled by the alias, started again through the file.
    Reference(nullptr);
    EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
    EXPECT_FALSE(PathExists(alias));
    Reference(kClientReference[0]);
    EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);
    EXPECT_EQ(State("ssh.service"), "active");
    EXPECT_TRUE(std::filesystem::is_symlink(alias));
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd>(2, JobEnd {"ssh.service", "done"})));
    ExpectLog({});
}

// Debian's layout with the alias gone: a stop disabled "ssh.service", or an administrator's
// `systemctl disable ssh` removed the link while the daemon runs. Every call acts on the unit
// behind the name, and none asks the manager for the name itself (that would load a stand-in
// unit under it).
TEST_F(DaemonControlTest, EveryCallFollowsTheAliasItsLinkGone) {
    const JobEnd done {"ssh.service", "done"};
    const struct {
        const char* what;
        bool running;           // when the link goes
        const char* reference;  // nullptr: none
        int (*call)();
        std::string stateAfter;
        bool newProcess;  // the daemon runs under another main process after the call
        bool linkedAfter;
        std::vector<JobEnd> jobs;
    } cases[] = {
        {"a restart after the stop", false, nullptr, VORNServiceSSHSSHDRestart, "inactive", false, false, {done}},
        {"a stop after the stop", false, kClientReference[0], VORNServiceSSHSSHDStop, "inactive", false, false, {}},
        {"a restart, the daemon running", true, nullptr, VORNServiceSSHSSHDRestart, "active", true, false, {done}},
        {"a start, the daemon running", true, nullptr, VORNServiceSSHSSHDStart, "active", true, false, {done}},
        {"a stop for a client, the daemon running",
         true,
         kClientReference[1],
         VORNServiceSSHSSHDStop,
         "active",
         true,
         false,
         {done}},
        {"a stop for no client, the daemon running",
         true,
         kNoClient[2],
         VORNServiceSSHSSHDStop,
         "inactive",
         false,
         false,
         {done}},
        {"a start for a client after the stop",
         false,
         kClientReference[2],
         VORNServiceSSHSSHDStart,
         "active",
         true,
         true,
         {done}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        ServiceTest::SetUp();
        const std::string alias = manager_->UnitFolder() + "/" + kDaemonUnit;
        std::filesystem::remove(alias);
        manager_->WriteUnit("ssh.service", SshdUnitFile() + "Alias=sshd.service\n");
        manager_->Enable("ssh.service");
        if (c.running) {
            StartDirectly("ssh.service");
            manager_->Disable("ssh.service");  // as `systemctl disable ssh` does
        } else {
            Reference(nullptr);
            StartDirectly("ssh.service");
            ASSERT_EQ(VORNServiceSSHSSHDStop(), 0);  // stopped and disabled by the alias
            manager_->TakeJobEnds();
        }
        ASSERT_FALSE(PathExists(alias));
        Reference(c.reference);
        const uint32_t before = manager_->MainPid("ssh.service");

        EXPECT_EQ(c.call(), 0);

        EXPECT_EQ(State("ssh.service"), c.stateAfter);
        EXPECT_EQ(manager_->MainPid("ssh.service") != before && manager_->MainPid("ssh.service") != 0, c.newProcess);
        EXPECT_EQ(PathExists(alias), c.linkedAfter);
        EXPECT_EQ(manager_->TakeJobEnds(), c.jobs);
        const std::vector<std::string> loaded = manager_->LoadedUnits();
        EXPECT_EQ(std::count(loaded.begin(), loaded.end(), kDaemonUnit), 0) << "a unit loaded under the alias";
        ExpectLog({});
    }
}

// The manager itself may hold a stand-in unit under the alias while its link is missing: Debian
// 13's sshd-keygen.service orders itself before "sshd.service". When enabling "ssh.service" makes
// the link, the reload merges the stand-in into the real unit, and systemd 257 may then give the
// running daemon's unit the stand-in's "dead" state. Round after round, each with a manager of
// its own (the merge's outcome changes from one manager to the next), the manager's view stays
// true: its state, its main process and the processes in the unit's cgroup agree.
TEST_F(DaemonControlTest, AStandInUnderTheAliasNeverTakesTheDaemonsState) {
    const std::string keygen = std::string(kUnitHead) +
                               "Before=ssh.service sshd.service\n[Service]\nType=oneshot\nRemainAfterExit=yes\n"
                               "ExecStart=/bin/true\n[Install]\nWantedBy=ssh.service sshd.service\n";
    constexpr int kRounds = 12;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        TearDown();
        ServiceTest::SetUp();
        std::filesystem::remove(manager_->UnitFolder() + "/" + kDaemonUnit);
        manager_->WriteUnit("ssh.service", SshdUnitFile() + "Alias=sshd.service\n");
        manager_->WriteUnit("keygen.service", keygen);
        manager_->Enable("ssh.service");
        manager_->Enable("keygen.service");
        StartDirectly("ssh.service");
        const auto expectTrue = [this](const char* step, const std::string& state) {
            SCOPED_TRACE(step);
            EXPECT_EQ(State("ssh.service"), state);
            const uint32_t pid = manager_->MainPid("ssh.service");
            const std::vector<pid_t> processes = manager_->UnitProcesses("ssh.service");
            EXPECT_EQ(pid != 0, state == "active") << pid;
            EXPECT_EQ(processes, pid != 0 ? std::vector<pid_t> {static_cast<pid_t>(pid)} : std::vector<pid_t> {});
        };
        Reference(kClientReference[0]);
        EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);
        expectTrue("start while it runs", "active");
        Reference(nullptr);
        EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
        expectTrue("the stop for no client", "inactive");
        EXPECT_EQ(VORNServiceSSHSSHDRestart(), 0);
        expectTrue("a restart of the stopped daemon", "inactive");
        Reference(kClientReference[0]);
        EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);
        expectTrue("the start for a client", "active");
        EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
        expectTrue("a stop with the client", "active");
        Reference(nullptr);
        EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
        expectTrue("the last stop", "inactive");
        EXPECT_FALSE(Linked("ssh.service"));
        ExpectLog({});
        if (HasFailure()) break;
    }
}

// Only one unit whose [Install] section declares the name stands in for it; otherwise the
// name stays unknown and the start fails as before.
TEST_F(DaemonControlTest, AnUnknownNameStandsForTheOneUnitThatDeclaresIt) {
    const std::string daemon = SshdUnitFile();
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> units;
        const char* runs;            // nullptr: the start fails, nothing runs
        const char* link = nullptr;  // another alias of the first unit, linked
    } cases[] = {
        {"declared by a unit that another of its aliases links",
         {{"ssh.service", daemon + "Alias=sshd.service openssh.service\n"}},
         "ssh.service",
         "openssh.service"},
        {"declared among other names",
         {{"ssh.service", daemon + "Alias=openssh.service  sshd.service\n"}},
         "ssh.service"},
        {"declared with blanks around the sign", {{"ssh.service", daemon + "Alias = sshd.service\n"}}, "ssh.service"},
        {"declared by no unit", {{"ssh.service", daemon}}, nullptr},
        {"declared by two units",
         {{"ssh.service", daemon + "Alias=sshd.service\n"}, {"openssh.service", daemon + "Alias=sshd.service\n"}},
         nullptr},
        {"only in a comment", {{"ssh.service", daemon + "#Alias=sshd.service\n;Alias=sshd.service\n"}}, nullptr},
        {"dropped by an empty Alias=", {{"ssh.service", daemon + "Alias=sshd.service\nAlias=\n"}}, nullptr},
        {"outside the [Install] section", {{"ssh.service", daemon + "[Unit]\nAlias=sshd.service\n"}}, nullptr},
        {"a unit of another type",
         {{"ssh.socket", "[Socket]\nListenStream=127.0.0.1:2299\n[Install]\nAlias=sshd.service\n"}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        ServiceTest::SetUp();
        std::filesystem::remove(manager_->UnitFolder() + "/" + kDaemonUnit);
        for (const auto& [name, content] : c.units) manager_->WriteUnit(name, content);
        if (c.link != nullptr) manager_->LinkUnit(c.link, manager_->UnitFolder() + "/" + c.units.front().first);
        Reference(kClientReference[2]);

        if (c.runs != nullptr) {
            EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);
            EXPECT_EQ(State(c.runs), "active");
            EXPECT_TRUE(Linked(c.runs));
            EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{c.runs, "done"}}));
            ExpectLog({});
        } else {
            EXPECT_EQ(VORNServiceSSHSSHDStart(), -1);
            for (const auto& unit : c.units) {
                EXPECT_EQ(State(unit.first), "inactive") << unit.first;
            }
            EXPECT_EQ(manager_->TakeJobEnds(), kNoJobs);
            ExpectLog({{kError, "systemd_bus.cpp",
                        "StartUnit sshd\\.service failed: org\\.freedesktop\\.systemd1\\.NoSuchUnit: .+"}});
        }
    }
}

// A port of the test's own network that nothing uses now.
uint16_t FreePort() {
    const vorn::UniqueFd probe(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!probe || bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

// Whether something listens on 127.0.0.1:port, from the kernel's table of this network: a
// connection would start the daemon.
bool Listens(uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state;
        // The state 0A is a listening socket. Comparing the address alone would also match
        // connections that were accepted on the same port.
        if (fields >> slot >> address >> remote >> state && address == local && state == "0A") return true;
    }
    return false;
}

constexpr char kDaemonSocket[] = "sshd.socket";  // starts sshd.service, by its name

// Debian 13 offers the daemon through a socket: a listening socket that starts the unit counts
// as the daemon running.
TEST_F(DaemonControlTest, ASocketThatStartsTheDaemonCountsAsRunning) {
    // With no client, a listening socket is enough to stop and disable both units, even if the
    // service was not running. The socket's job comes first: with the service stopped first, a
    // connection in between would start it again. With a client, the service is restarted if it
    // runs, and a socket that listens alone is left as it is. If neither is up, nothing changes
    // and the links stay.
    const struct {
        const char* what;
        bool serviceActive;
        bool socketListening;
        const char* reference;
        bool listensAfter;
        bool socketLinkedAfter;
        std::string stateAfter;
        bool linkedAfter;
        std::vector<JobEnd> jobs;
    } cases[] = {
        {"no client, the daemon running",
         true,
         true,
         kNoClient[1],
         false,
         false,
         "inactive",
         false,
         {{kDaemonSocket, "done"}, {kDaemonUnit, "done"}}},
        {"no client, only the socket listening",
         false,
         true,
         kNoClient[0],
         false,
         false,
         "inactive",
         false,
         {{kDaemonSocket, "done"}, {kDaemonUnit, "done"}}},
        {"a client, the daemon running: restarted",
         true,
         true,
         kClientReference[1],
         true,
         true,
         "active",
         true,
         {{kDaemonUnit, "done"}}},
        {"a client, only the socket listening", false, true, kClientReference[1], true, true, "inactive", true, {}},
        {"no client, the socket not listening", false, false, kNoClient[2], false, true, "inactive", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        ServiceTest::SetUp();
        const uint16_t port = FreePort();
        ASSERT_NE(port, 0);
        manager_->WriteUnit(kDaemonUnit, SleepUnit());
        // Accept=no makes the socket start the one service of its name. Accept=yes would need a
        // template unit with an instance per connection.
        manager_->WriteUnit(kDaemonSocket, std::string(kUnitHead) + "[Socket]\nListenStream=127.0.0.1:" +
                                               std::to_string(port) + "\nAccept=no\n" + kInstall);
        manager_->Enable(kDaemonSocket);
        // The socket goes first because systemd refuses to start a socket whose service is already
        // active.
        if (c.socketListening) StartDirectly(kDaemonSocket);
        if (c.serviceActive) StartDirectly(kDaemonUnit);
        // Both units are linked before the call, so a link missing afterwards was removed by the
        // call, and one still there was left on purpose of the rule tested.
        manager_->Enable(kDaemonUnit);
        ASSERT_EQ(Listens(port), c.socketListening);
        Reference(c.reference);

        EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);

        EXPECT_EQ(Listens(port), c.listensAfter);
        EXPECT_EQ(Linked(kDaemonSocket), c.socketLinkedAfter);
        EXPECT_EQ(State(), c.stateAfter);
        EXPECT_EQ(Linked(), c.linkedAfter);
        EXPECT_EQ(manager_->TakeJobEnds(), c.jobs);
        ExpectLog({});
    }

    // A start that finds the socket listening and enabled leaves it so.
    Reference(kClientReference[0]);
    // The last case left both units in place, inactive. The socket's file is written anew with a
    // new port, and the service's file is used as it stands.
    const uint16_t port = FreePort();
    manager_->WriteUnit(kDaemonSocket, std::string(kUnitHead) + "[Socket]\nListenStream=127.0.0.1:" +
                                           std::to_string(port) + "\nAccept=no\n" + kInstall);
    StartDirectly(kDaemonSocket, true);
    EXPECT_EQ(VORNServiceSSHSSHDStart(), 0);
    EXPECT_EQ(State(), "active");
    EXPECT_TRUE(Linked());
    EXPECT_TRUE(Listens(port));
    EXPECT_TRUE(Linked(kDaemonSocket));
    // One job, the service's: the socket was neither stopped nor started again.
    EXPECT_EQ(manager_->TakeJobEnds(), kOneJobDone);
    ExpectLog({});
}

// On Debian 13: "ssh.socket" starts "ssh.service", whose alias is "sshd.service".
TEST_F(DaemonControlTest, ASocketOfTheUnitBehindTheAlias) {
    std::filesystem::remove(manager_->UnitFolder() + "/" + kDaemonUnit);
    const uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    manager_->WriteUnit("ssh.service", SleepUnit() + "Alias=sshd.service\n");
    manager_->WriteUnit("ssh.socket", std::string(kUnitHead) + "[Socket]\nListenStream=127.0.0.1:" +
                                          std::to_string(port) + "\nAccept=no\n" + kInstall);
    manager_->Enable("ssh.service");
    StartDirectly("ssh.socket", true);
    Reference(nullptr);

    EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
    EXPECT_FALSE(Listens(port));
    EXPECT_FALSE(Linked("ssh.socket"));
    EXPECT_FALSE(Linked("ssh.service"));
    EXPECT_FALSE(PathExists(manager_->UnitFolder() + "/" + kDaemonUnit));
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{"ssh.socket", "done"}, {"ssh.service", "done"}}));

    // The socket started again by hand, the alias gone: the stop still finds it through the unit.
    StartDirectly("ssh.socket");
    EXPECT_EQ(VORNServiceSSHSSHDStop(), 0);
    EXPECT_FALSE(Listens(port));
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd> {{"ssh.socket", "done"}, {"ssh.service", "done"}}));
    ExpectLog({});
}

TEST_F(DaemonControlTest, NoCallStartsAProcess) {
    Reference(kClientReference[0]);
    const int status = RunWithoutStartingProcesses([] {
        if (VORNServiceSSHSSHDStart() != 0) return 1;
        if (VORNServiceSSHSSHDRestart() != 0) return 2;
        if (VORNServiceSSHSSHDStop() != 0) return 3;  // a client remains: restarted
        ResetLibraryFiles();
        if (VORNServiceSSHSSHDStop() != 0) return 4;  // none: stopped and disabled
        return 0;
    });
    EXPECT_EQ(status, 0) << (status == 128 + SIGSYS ? "a call started a process" : "");
    ExpectStopped();
    EXPECT_EQ(manager_->TakeJobEnds(), (std::vector<JobEnd>(4, JobEnd {kDaemonUnit, "done"})));
    ExpectLog({});
}

}  // namespace
}  // namespace vorntest
