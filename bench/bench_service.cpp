// SPDX-License-Identifier: MIT
// The daemon control and the state read through the wrapper, against systemctl on the same
// manager: a real systemd manager of the sandbox's own, running OpenSSH's daemon. systemctl
// reaches it as the wrapper does, through DBUS_SYSTEM_BUS_ADDRESS (the sandbox's /run has no
// manager socket of its own for it to prefer).
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_sections.h"
#include "bench_util.h"
#include "command.h"
#include "openssh.h"
#include "sandbox.h"
#include "service_manager.h"
#include "sshd_unit.h"
#include "vornssh.h"
#include "vornsystemd.h"

namespace vornbench {
namespace {

constexpr char kUnit[] = "sshd.service";

// Prints the failure and carries on, so that one failed call does not end the whole run.
void Expect(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "%s failed\n", what);
}

// Puts the program's name in front: {"restart", kUnit} runs as "systemctl restart sshd.service". A
// non-zero exit status is reported under `what`.
void Systemctl(const std::vector<std::string>& arguments, const char* what) {
    std::vector<std::string> argv = {"systemctl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Expect(RunQuietly(argv) == 0, what);
}

void Measure(int rounds, vorntest::ServiceManager& manager) {
    const auto isActive = [] {
        Expect(RunQuietly({"systemctl", "is-active", "--quiet", kUnit}) == 0, "systemctl is-active");
    };
    const std::vector<Candidate> reads = {
        {.name = "wrapper state read",
         .run = [] { Expect(VORNCSystemdActiveStatusGet(kUnit) == VORNCSYSTEMD_STATE_ACTIVE, "the state read"); },
         .calls = 20},
        {.name = "systemctl is-active", .run = isActive, .calls = 20},
    };
    const auto read = RunRounds(reads, rounds);
    Report("state read vs systemctl is-active", reads, read, 0, 1, {Goal::AtLeast, 10.0}, true);

    const auto restart = [] { Systemctl({"restart", kUnit}, "systemctl restart"); };
    const std::vector<Candidate> restarts = {
        {.name = "SSHDRestart",
         .run = [] { Expect(VORNServiceSSHSSHDRestart() == 0, "VORNServiceSSHSSHDRestart"); },
         .calls = 3},
        {.name = "systemctl restart", .run = restart, .calls = 3},
        {.name = "wrapper restart",
         .run = [] { Expect(VORNCSystemdRestart(kUnit), "the wrapper's restart"); },
         .calls = 3},
    };
    const auto restarted = RunRounds(restarts, rounds);
    Report("SSHDRestart vs systemctl restart", restarts, restarted, 0, 1, {Goal::AtMost, 1.05});
    Report("wrapper restart vs systemctl restart", restarts, restarted, 2, 1, {Goal::None, 0});

    // Start from an inactive, disabled unit with a client registered: a start and an enable.
    // Stop of an active unit with no client: a stop and a disable. Each is put back untimed.
    const auto stopped = [&manager] {
        Expect(manager.RunJob("StopUnit", kUnit) == "done", "the manager's stop");
        Systemctl({"disable", "--quiet", kUnit}, "systemctl disable");
    };
    const auto started = [&manager] {
        Expect(manager.RunJob("StartUnit", kUnit) == "done", "the manager's start");
        Systemctl({"enable", "--quiet", kUnit}, "systemctl enable");
    };
    const auto withClient = [] { vorntest::WriteFile("/usr/vorn/etc/sshd.reference", "shell=\"shell\"\n"); };
    const auto withoutClient = [] { vorntest::WriteFile("/usr/vorn/etc/sshd.reference", "other=\"other\"\n"); };
    const std::vector<Candidate> control = {
        {.name = "SSHDStart",
         .run = [] { Expect(VORNServiceSSHSSHDStart() == 0, "VORNServiceSSHSSHDStart"); },
         .calls = 3,
         .prepare = stopped,
         .before = withClient},
        {.name = "systemctl start + enable",
         .run =
             [] {
                 Systemctl({"start", kUnit}, "systemctl start");
                 Systemctl({"enable", "--quiet", kUnit}, "systemctl enable");
             },
         .calls = 3,
         .prepare = stopped},
        {.name = "SSHDStop",
         .run = [] { Expect(VORNServiceSSHSSHDStop() == 0, "VORNServiceSSHSSHDStop"); },
         .calls = 3,
         .prepare = started,
         .before = withoutClient},
        {.name = "systemctl stop + disable",
         .run =
             [] {
                 Systemctl({"stop", kUnit}, "systemctl stop");
                 Systemctl({"disable", "--quiet", kUnit}, "systemctl disable");
             },
         .calls = 3,
         .prepare = started},
    };
    const auto controlled = RunRounds(control, rounds);
    Report("SSHDStart (start + enable) vs systemctl", control, controlled, 0, 1, {Goal::None, 0});
    Report("SSHDStop (stop + disable) vs systemctl", control, controlled, 2, 3, {Goal::None, 0});

    // Memory, on the running unit with a client registered: a start and a stop both restart it.
    if (manager.RunJob("StartUnit", kUnit) != "done") Note("service: the daemon did not start for the memory probes");
    withClient();
    ProbeMemory("memory: SSHDRestart", 0, [] { VORNServiceSSHSSHDRestart(); });
    ProbeMemory("memory: SSHDStart (active: a restart)", 0, [] { VORNServiceSSHSSHDStart(); });
    ProbeMemory("memory: SSHDStop (client left: a restart)", 0, [] { VORNServiceSSHSSHDStop(); });
    ProbeMemory("memory: wrapper state read", 0, [] { VORNCSystemdActiveStatusGet(kUnit); });
}

}  // namespace

// Sets up a manager with a running daemon, and measures only once systemctl is known to reach it.
// A missing requirement or a failed set-up becomes a note, and the other groups can still run.
void MeasureService(int rounds) {
    vorntest::ResetLibraryFiles();
    // The checks stop at the first that fails, so the private network is entered only when systemd
    // and sshd are both there.
    if (!vorntest::HaveSystemd() || !vorntest::HaveSshd() || !vorntest::UsePrivateNetwork()) {
        Note("service: needs systemd, dbus-user-session, openssh-server and a network namespace; not measured");
        return;
    }
    try {
        vorntest::ServiceManager manager;
        // Declared after the manager and so destroyed before it: the bus address is never in place
        // once its manager is gone.
        const vorntest::SystemBusAddress bus(manager.BusAddress());
        manager.WriteUnit(kUnit, vorntest::SshdUnitFile());
        if (manager.RunJob("StartUnit", kUnit) != "done") {
            Note("service: the daemon did not start; not measured");
            return;
        }
        // systemctl must answer from this manager, not any other.
        const vorntest::CommandResult probe = vorntest::RunCommand({"systemctl", "is-active", kUnit});
        // The daemon has just started under this manager, so "active" is the answer expected from
        // it. The newline belongs to the comparison because systemctl prints one after the state.
        if (probe.output != "active\n") {
            Note("service: systemctl does not reach the sandbox's manager (" + probe.output + "); not measured");
            return;
        }
        Measure(rounds, manager);
        manager.TakeJobEnds();
    } catch (const std::runtime_error& error) {
        Note(std::string("service: ") + error.what());
    }
    // The manager's scope has ended by now, after a normal run and after a caught error alike, so
    // the files are reset with no manager left.
    vorntest::ResetLibraryFiles();
    NoteLogLines("service");
}

}  // namespace vornbench
