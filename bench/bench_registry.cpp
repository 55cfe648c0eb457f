// Costs of the registry and port calls, measured in the sandbox against real processes.
// Run: build/bench/vornssh_bench (as root).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_sshd.h"
#include "log_capture.h"
#include "sandbox.h"
#include "vornssh.h"

namespace {

constexpr char kReference[] = "/usr/vorn/etc/sshd.reference";

void WriteReference(int entries) {
    std::string content;
    for (int i = 0; i < entries; ++i) content += "client" + std::to_string(i) + "=\"user" + std::to_string(i) + "\"\n";
    content += "alice=\"alice\"\n";
    vorntest::WriteFile(kReference, content);
}

// A scan that matches nothing: what every call costs per process in the table.
void BM_KillByKeyScan(benchmark::State& state) {
    vorntest::ResetLibraryFiles();
    WriteReference(10);
    std::vector<std::unique_ptr<vorntest::FakeSshd>> others;
    for (int i = 0; i < state.range(0); ++i) {
        others.push_back(std::make_unique<vorntest::FakeSshd>("sshd: other" + std::to_string(i) + "@pts/0"));
    }
    for (auto _ : state) benchmark::DoNotOptimize(VORNServiceSSHKillByKey("alice"));
    state.counters["processes"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_KillByKeyScan)->Arg(0)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

// Matching processes go through the handle check; each iteration ends one fresh process.
void BM_KillByKeyOneMatch(benchmark::State& state) {
    vorntest::ResetLibraryFiles();
    WriteReference(10);
    for (auto _ : state) {
        state.PauseTiming();
        vorntest::FakeSshd alice("sshd: alice@pts/0");
        state.ResumeTiming();
        benchmark::DoNotOptimize(VORNServiceSSHKillByKey("alice"));
        state.PauseTiming();
        alice.Finish();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_KillByKeyOneMatch)->Unit(benchmark::kMicrosecond);

void BM_IsRegister(benchmark::State& state) {
    vorntest::ResetLibraryFiles();
    WriteReference(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(VORNServiceSSHIsRegister("alice"));
}
BENCHMARK(BM_IsRegister)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

// A registration rewrites the whole file under the lock.
void BM_RegisterReplace(benchmark::State& state) {
    vorntest::ResetLibraryFiles();
    WriteReference(static_cast<int>(state.range(0)));
    bool flip = false;
    for (auto _ : state) benchmark::DoNotOptimize(VORNServiceSSHRegister("alice", (flip = !flip) ? "alice" : "alice2"));
}
BENCHMARK(BM_RegisterReplace)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_PortGet(benchmark::State& state) {
    vorntest::ResetLibraryFiles();
    vorntest::WriteFile("/etc/vorninfo.conf", "hostname=\"box\"\nssh_port=\"2222\"\n");
    int port = 0;
    for (auto _ : state) benchmark::DoNotOptimize(VORNServiceSSHPortGet(&port));
}
BENCHMARK(BM_PortGet)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (!vorntest::EnterSandbox()) return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    vorntest::TakeLogLines();
    return 0;
}
