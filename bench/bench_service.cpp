// What a state read and a restart cost through the wrapper, against `systemctl is-active` and
// `systemctl restart` on the same manager: a real systemd manager of the sandbox's own, running
// OpenSSH's daemon. systemctl reaches it as the wrapper does, through DBUS_SYSTEM_BUS_ADDRESS
// (the sandbox's /run has no manager socket of its own for it to prefer).
// Run: build/bench/vornssh_bench_service (as root). Prints the ratios at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "command.h"
#include "log_capture.h"
#include "openssh.h"
#include "sandbox.h"
#include "service_manager.h"
#include "sshd_unit.h"
#include "vornssh.h"
#include "vornsystemd.h"

namespace {

constexpr char kUnit[] = "sshd.service";

void BM_StateWrapper(benchmark::State& state) {
    for (auto _ : state) {
        if (VORNCSystemdActiveStatusGet(kUnit) != VORNCSYSTEMD_STATE_ACTIVE) state.SkipWithError("not active");
    }
}
BENCHMARK(BM_StateWrapper)->Unit(benchmark::kMillisecond);

void BM_StateSystemctl(benchmark::State& state) {
    for (auto _ : state) {
        if (vorntest::RunCommand({"systemctl", "is-active", kUnit}).output != "active\n") state.SkipWithError("not active");
    }
}
BENCHMARK(BM_StateSystemctl)->Unit(benchmark::kMillisecond);

void BM_RestartWrapper(benchmark::State& state) {
    for (auto _ : state) {
        if (!VORNCSystemdRestart(kUnit)) state.SkipWithError("restart failed");
    }
}
BENCHMARK(BM_RestartWrapper)->Unit(benchmark::kMillisecond);

void BM_RestartSystemctl(benchmark::State& state) {
    for (auto _ : state) {
        if (vorntest::RunCommand({"systemctl", "restart", kUnit}).status != 0) state.SkipWithError("restart failed");
    }
}
BENCHMARK(BM_RestartSystemctl)->Unit(benchmark::kMillisecond);

// The library's own restart (restart-if-running) on top of the wrapper.
void BM_RestartLibrary(benchmark::State& state) {
    for (auto _ : state) {
        if (VORNServiceSSHSSHDRestart() != 0) state.SkipWithError("restart failed");
    }
}
BENCHMARK(BM_RestartLibrary)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatio(const char* what, const std::string& ours, const std::string& systemctl) const {
        const auto a = times_.find(ours), b = times_.find(systemctl);
        if (a == times_.end() || b == times_.end() || a->second <= 0) return;
        std::printf("%s: systemctl takes %.1f times as long as the wrapper (%.2f ms against %.2f ms)\n", what,
                    b->second / a->second, b->second, a->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    if (!vorntest::EnterSandbox()) return 1;
    if (!vorntest::HaveSystemd() || !vorntest::HaveSshd() || !vorntest::UsePrivateNetwork()) {
        std::fprintf(stderr, "needs systemd, dbus-user-session, openssh-server and a network namespace\n");
        return 1;
    }
    vorntest::ResetLibraryFiles();
    auto manager = std::make_unique<vorntest::ServiceManager>();
    const vorntest::SystemBusAddress bus(manager->BusAddress());
    manager->WriteUnit(kUnit, vorntest::SshdUnitFile());
    if (manager->RunJob("StartUnit", kUnit) != "done") {
        std::fprintf(stderr, "the daemon did not start\n");
        return 1;
    }
    // systemctl must answer from this manager, not any other.
    const vorntest::CommandResult probe = vorntest::RunCommand({"systemctl", "is-active", kUnit});
    if (probe.output != "active\n") {
        std::fprintf(stderr, "systemctl does not reach the sandbox's manager: %s\n", probe.output.c_str());
        return 1;
    }

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\n");
    reporter.PrintRatio("state read", "BM_StateWrapper", "BM_StateSystemctl");
    reporter.PrintRatio("restart", "BM_RestartWrapper", "BM_RestartSystemctl");
    manager->TakeJobEnds();
    manager.reset();
    vorntest::TakeLogLines();
    return 0;
}
