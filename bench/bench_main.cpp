// SPDX-License-Identifier: MIT
// Every measure of the library side by side with the tool a user would reach for and with the
// floor of the work, in the tests' sandbox. Run as root (scripts/bench.sh builds and runs it):
//   vornssh_bench [--rounds N] [--only TEXT] [scan] [registry] [conf] [service]
// --only keeps the candidates and memory probes whose name holds TEXT (or one of its parts
// between '|'), for a profile of one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bench_sections.h"
#include "bench_util.h"
#include "log_capture.h"
#include "sandbox.h"

namespace vornbench {

void NoteLogLines(const char* group) {
    const std::vector<vorntest::LogLine> lines = vorntest::TakeLogLines();
    if (lines.empty()) return;
    Note(std::string(group) + ": the library logged " + std::to_string(lines.size()) +
         " lines, a measured call failed; the first: " + lines.front().text);
}

}  // namespace vornbench

int main(int argc, char** argv) {
    int rounds = 15;
    std::set<std::string> groups;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--only" && i + 1 < argc) {
            vornbench::SetFilter(argv[++i]);
        } else if (arg == "scan" || arg == "registry" || arg == "conf" || arg == "service") {
            groups.insert(arg);
        } else {
            std::fprintf(stderr, "usage: %s [--rounds N] [--only TEXT] [scan] [registry] [conf] [service]\n", argv[0]);
            return 2;
        }
    }
    if (rounds < 3) rounds = 3;  // quartiles of fewer rounds say nothing
    if (!vorntest::EnterSandbox()) return 1;
    const auto wanted = [&groups](const char* group) { return groups.empty() || groups.count(group) > 0; };
    std::printf(
        "%d rounds; each line: library candidate, other candidate (median time per call), the ratio's median "
        "and interquartile range over the rounds, the target\n\n",
        rounds);
    // The memory probe against calls whose figure is known: nothing, and 100 KiB from the heap
    // filled and freed before the call returns.
    vornbench::ProbeMemory("memory: a call that does nothing", 0, [] {});
    vornbench::ProbeMemory("memory: a call that fills 100 KiB", 0, [] {
        constexpr size_t kSize = 100 * 1024;
        void* block = std::malloc(kSize);
        if (block == nullptr) return;
        std::memset(block, 1, kSize);
        asm volatile("" : : "r"(block) : "memory");  // the filling must happen
        std::free(block);
    });
    // The scan first: the service manager's processes would otherwise be in its process table.
    if (wanted("scan")) vornbench::MeasureScan(rounds);
    if (wanted("registry")) vornbench::MeasureRegistry(rounds);
    if (wanted("conf")) vornbench::MeasureConf(rounds);
    if (wanted("service")) vornbench::MeasureService(rounds);
    return vornbench::PrintSummary() ? 0 : 1;
}
