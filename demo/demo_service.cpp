// The daemon's lifetime follows its clients: started for a registered client, kept running
// (restarted) while one remains, stopped and disabled after the last one goes. The unit runs
// OpenSSH's daemon under a real systemd manager that lives only in this sandbox.
#include "demo_service.h"

#include <cstdio>
#include <exception>
#include <string>

#include "log_capture.h"
#include "openssh.h"
#include "sandbox.h"
#include "service_manager.h"
#include "sshd_unit.h"
#include "vornssh.h"
#include "vornsystemd.h"

namespace {

// Names the unit for the manager and the library alike, and also the link in the wants folder by
// which ShowUnit tells enabled from disabled.
constexpr char kUnit[] = "sshd.service";

// Puts the manager's own view (ActiveState, main process, link) next to the value the library
// reports for the same unit, then lists the job ends and log lines gathered since they were last
// taken.
void ShowUnit(vorntest::ServiceManager& manager) {
    const bool linked = vorntest::PathExists(manager.WantsFolder() + "/" + kUnit);
    std::printf("  unit %s: %s, main process %u, %s (wrapper's state value %d)\n", kUnit,
                manager.Property(kUnit, "ActiveState").c_str(), manager.MainPid(kUnit),
                linked ? "enabled: default.target.wants/sshd.service links to it" : "disabled: no link",
                VORNCSystemdActiveStatusGet(kUnit));
    for (const vorntest::JobEnd& job : manager.TakeJobEnds()) {
        std::printf("  job on %s ended: %s\n", job.unit.c_str(), job.result.c_str());
    }
    for (const vorntest::LogLine& line : vorntest::TakeLogLines()) {
        std::printf("  log <%d> %s\n", line.level, line.text.c_str());
    }
}

// One call of the walk: what it shows, and what it must answer.
struct Step {
    // Only printed: the text is written by hand beside the function, so a change to one has to be
    // made in both.
    const char* call;
    // A plain function pointer, so a lambda in the table may capture nothing; calls with arguments
    // are wrapped in one that holds them.
    int (*run)();
    int expected;
    bool showUnit;  // the unit's state after it
};

// The order is part of the test, as each step works on the state left by the ones before. The
// first start must precede both registrations to answer -1, and the two stops differ only in
// whether "rsync" is still registered.
const Step kSteps[] = {
    {"VORNServiceSSHSSHDStart() with no reference file", VORNServiceSSHSSHDStart, -1, true},
    {"VORNServiceSSHRegister(\"shell\", \"alice\")", [] { return VORNServiceSSHRegister("shell", "alice"); }, 0, false},
    {"VORNServiceSSHRegister(\"rsync\", \"backup\")", [] { return VORNServiceSSHRegister("rsync", "backup"); }, 0, false},
    {"VORNServiceSSHSSHDStart()", VORNServiceSSHSSHDStart, 0, true},
    {"VORNServiceSSHUnRegister(\"shell\")", [] { return VORNServiceSSHUnRegister("shell"); }, 0, false},
    {"VORNServiceSSHSSHDStop() while \"rsync\" remains: restarted", VORNServiceSSHSSHDStop, 0, true},
    {"VORNServiceSSHUnRegister(\"rsync\")", [] { return VORNServiceSSHUnRegister("rsync"); }, 0, false},
    {"VORNServiceSSHSSHDStop() after the last client: stopped and disabled", VORNServiceSSHSSHDStop, 0, true},
    {"VORNServiceSSHSSHDRestart(): only if running", VORNServiceSSHSSHDRestart, 0, true},
};

bool Walk() {
    vorntest::ServiceManager manager;
    // The bus address comes from the running manager, so the manager is made first; as locals end
    // in reverse order, it also outlives the address object.
    const vorntest::SystemBusAddress bus(manager.BusAddress());
    manager.WriteUnit(kUnit, vorntest::SshdUnitFile());
    manager.TakeJobEnds();
    std::printf("A systemd manager of the sandbox's own (bus %s) has the unit:\n", manager.BusAddress().c_str());
    ShowUnit(manager);
    bool ok = true;
    for (const Step& step : kSteps) {
        const int result = step.run();
        std::printf("%s%s = %d%s\n", step.showUnit ? "\n" : "", step.call, result,
                    result == step.expected ? "" : ("   expected " + std::to_string(step.expected)).c_str());
        // A wrong answer is remembered but does not end the walk: the later steps still run and
        // show their state.
        ok &= result == step.expected;
        if (step.showUnit) ShowUnit(manager);
    }
    return ok;
}

}  // namespace

bool DemonstrateDaemonControl() {
    std::printf("\n--- Daemon control ---\n");
    // A machine without these packages counts as a pass, since nothing was tried; failing to get a
    // network namespace counts as a failure.
    if (!vorntest::HaveSystemd() || !vorntest::HaveSshd()) {
        std::printf("systemd, dbus-user-session or openssh-server is missing: skipped.\n");
        return true;
    }
    if (!vorntest::UsePrivateNetwork()) {
        std::printf("cannot make a network namespace of its own.\n");
        return false;
    }
    // Has to come before the walk, whose first step expects that no reference file exists.
    vorntest::ResetLibraryFiles();
    try {
        return Walk();
    } catch (const std::exception& failure) {
        std::printf("%s\n", failure.what());
        return false;
    }
}
