// SPDX-License-Identifier: MIT
// The registry and the port: a registration and its removal at 1, 100 and 1,000 entries (the
// cost must grow no faster than the file), and the look-ups, each beside the shell command a
// user would type instead.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_sections.h"
#include "bench_util.h"
#include "sandbox.h"
#include "vornssh.h"

namespace vornbench {
namespace {

constexpr char kReference[] = "/usr/vorn/etc/sshd.reference";
constexpr char kSettings[] = "/etc/vorninfo.conf";

std::string Reference(int entries) {
    std::string content;
    for (int i = 0; i < entries; ++i) content += "client" + std::to_string(i) + "=\"user" + std::to_string(i) + "\"\n";
    return content;
}

// What one round trip rewrites: the file with the new entry in it.
constexpr char kEntryLine[] = "bench=\"bench-session\"\n";

void RoundTrip() {
    VORNServiceSSHRegister("bench", "bench-session");
    VORNServiceSSHUnRegister("bench");
}

std::string PerByte(double seconds, size_t bytes) {
    char text[48];
    std::snprintf(text, sizeof text, "%.1f ns", seconds * 1e9 / static_cast<double>(bytes));
    return text;
}

}  // namespace

void MeasureRegistry(int rounds) {
    vorntest::ResetLibraryFiles();
    constexpr std::array<int, 3> kEntries = {1, 100, 1000};
    std::vector<Candidate> trips;
    std::vector<size_t> bytes;
    for (const int entries : kEntries) {
        const std::string content = Reference(entries);
        bytes.push_back(content.size() + sizeof kEntryLine - 1);
        trips.push_back({.name = "round trip, " + std::to_string(entries) + " entries",
                         .run = RoundTrip,
                         .calls = 10,
                         .before = [content] { vorntest::WriteFile(kReference, content); }});
    }
    // The same edit by hand: append the line, then delete it, each a sed -i of its own.
    const std::string thousand = Reference(1000);
    trips.push_back({.name = "sed -i twice, 1000 entries",
                     .run =
                         [] {
                             RunQuietly({"sed", "-i", std::string("$a ") + kEntryLine, kReference});
                             RunQuietly({"sed", "-i", "/^bench=/d", kReference});
                         },
                     .calls = 10,
                     .before = [thousand] { vorntest::WriteFile(kReference, thousand); }});
    const auto seconds = RunRounds(trips, rounds);

    // The cost per byte of the file, one size against the next smaller one, round by round:
    // at most 1 when the cost grows no faster than the file.
    for (size_t larger = 1; larger < kEntries.size(); ++larger) {
        const size_t smaller = larger - 1;
        std::vector<double> ratios;
        for (size_t round = 0; round < std::min(seconds[larger].size(), seconds[smaller].size()); ++round) {
            ratios.push_back((seconds[larger][round] / static_cast<double>(bytes[larger])) /
                             (seconds[smaller][round] / static_cast<double>(bytes[smaller])));
        }
        ReportRatios("register + unregister, per byte, " + std::to_string(kEntries[larger]) + " vs " +
                         std::to_string(kEntries[smaller]) + " entries",
                     trips[larger].name, Median(seconds[larger]), trips[smaller].name, Median(seconds[smaller]), ratios,
                     "per-byte ratio", {Goal::AtMost, 1.0});
    }
    if (!seconds[0].empty() && !seconds[1].empty() && !seconds[2].empty()) {
        Note("register + unregister per byte of the file: " + PerByte(Median(seconds[0]), bytes[0]) + " at " +
             std::to_string(bytes[0]) + " bytes, " + PerByte(Median(seconds[1]), bytes[1]) + " at " +
             std::to_string(bytes[1]) + " bytes, " + PerByte(Median(seconds[2]), bytes[2]) + " at " +
             std::to_string(bytes[2]) + " bytes");
    }
    Report("register + unregister, 1,000 entries, vs sed -i", trips, seconds, 2, 3, {Goal::None, 0});

    // The look-ups and the port, on a registry of 1,000 entries with the shell client in it.
    vorntest::WriteFile(kReference, thousand + "shell=\"shell-session\"\n");
    vorntest::WriteFile(kSettings, "hostname=\"box\"\nssh_port=\"22\"\n");
    int port = 0;
    int nextPort = 2222;
    const auto grep = [] { RunQuietly({"grep", "-q", "^shell=", kReference}); };
    const auto sed = [] { RunQuietly({"sed", "-n", "s/^ssh_port=\"\\(.*\\)\"/\\1/p", kSettings}); };
    const std::vector<Candidate> lookups = {
        {.name = "IsRegister", .run = [] { VORNServiceSSHIsRegister("shell"); }, .calls = 50},
        {.name = "grep -q", .run = grep, .calls = 50},
        {.name = "PortGet", .run = [&port] { VORNServiceSSHPortGet(&port); }, .calls = 50},
        {.name = "sed -n", .run = sed, .calls = 50},
        {.name = "PortSet",
         .run = [&nextPort] { VORNServiceSSHPortSet(nextPort = nextPort == 2222 ? 2223 : 2222); },
         .calls = 10},
        {.name = "sed -i + pkill -9 -f",
         .run =
             [&nextPort] {
                 nextPort = nextPort == 2222 ? 2223 : 2222;
                 RunQuietly({"sed", "-i", "s/^ssh_port=.*/ssh_port=\"" + std::to_string(nextPort) + "\"/", kSettings});
                 RunQuietly({"pkill", "-9", "-f", "^sshd(-session)?:.*shell-session"});
             },
         .calls = 10},
    };
    const auto looked = RunRounds(lookups, rounds);
    Report("IsRegister, 1,000 entries, vs grep -q", lookups, looked, 0, 1, {Goal::None, 0});
    Report("PortGet vs sed -n", lookups, looked, 2, 3, {Goal::None, 0});
    Report("PortSet (a change) vs sed -i and pkill -9 -f", lookups, looked, 4, 5, {Goal::None, 0});

    const std::string at = ", 1,000 entries";
    ProbeMemory("memory: IsRegister" + at, 0, [] { VORNServiceSSHIsRegister("shell"); });
    ProbeMemory("memory: Register (a change)" + at, 0, [] {
        static int turn = 0;
        VORNServiceSSHRegister("bench", ++turn % 2 == 0 ? "bench-a" : "bench-b");
    });
    ProbeMemory("memory: Register + UnRegister" + at, 0, RoundTrip);
    ProbeMemory("memory: PortGet", 0, [&port] { VORNServiceSSHPortGet(&port); });
    ProbeMemory("memory: PortSet (a change)", 0,
                [&nextPort] { VORNServiceSSHPortSet(nextPort = nextPort == 2222 ? 2223 : 2222); });
    vorntest::ResetLibraryFiles();
    NoteLogLines("registry");
}

}  // namespace vornbench
