// SPDX-License-Identifier: MIT
// The safe roll-out of a cipher list (vorn.ssh.settings with confirm_timeout) to fleets of
// sandboxed hosts, beside the same change made as roles make it today (a templated sshd_config
// and a restart), forks = hosts, all hosts at once and then serial: 1. Prints the seconds per
// host of each, their ratio, and the SSH logins each made per host (counted in every host's
// daemon log).
//   vornssh_bench_ansible [--rounds N] [HOSTS...]      (default: 1 round, 10 and 30 hosts)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "fleet.h"
#include "sandbox.h"
#include "service_manager.h"

namespace {

using vorntest::Fleet;

// Two lists in turn, so that every run changes every host.
const char* const kLists[] = {"chacha20-poly1305@openssh.com,aes256-gcm@openssh.com",
                              "aes256-gcm@openssh.com,chacha20-poly1305@openssh.com"};

struct Measure {
    double seconds = 0;
    double logins = 0;  // per host
};

int Logins(Fleet& fleet) {
    int total = 0;
    for (int i = 1; i <= fleet.Size(); ++i) total += fleet.Host(i).AcceptedLogins();
    return total;
}

// One run of the playbook from fresh connections; exits when a host failed, did not change or
// kept its daemon unrestarted.
Measure Run(Fleet& fleet, const std::string& playbook, const std::vector<std::string>& vars) {
    fleet.EndSharedConnections();
    std::vector<uint32_t> listeners;
    for (int i = 1; i <= fleet.Size(); ++i) listeners.push_back(fleet.Host(i).SshdMainPid());
    const int before = Logins(fleet);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> arguments;
    for (const std::string& var : vars) arguments.insert(arguments.end(), {"-e", var});
    const vorntest::PlayRun run =
        fleet.Play(std::string(BENCH_PLAYBOOKS) + "/" + playbook, arguments, std::chrono::seconds(600));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bool ok = run.parsed && run.command.status == 0;
    for (int i = 1; ok && i <= fleet.Size(); ++i) {
        // Changed, and the daemon restarted with it.
        ok = run.Result("Ciphers", vorntest::FleetHostName(i))["changed"].boolean &&
             fleet.Host(i).SshdMainPid() != listeners[static_cast<size_t>(i - 1)];
    }
    if (!ok) {
        std::fprintf(stderr, "%s failed or changed nothing on some host:\n%s\n%s\n", playbook.c_str(),
                     run.command.output.c_str(), run.command.errors.c_str());
        std::exit(1);
    }
    return {seconds / fleet.Size(), static_cast<double>(Logins(fleet) - before) / fleet.Size()};
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 1;
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (std::atoi(arg.c_str()) > 0 && std::atoi(arg.c_str()) <= vorntest::kFleetMaxHosts) {
            sizes.push_back(std::atoi(arg.c_str()));
        } else {
            std::fprintf(stderr, "usage: vornssh_bench_ansible [--rounds N] [HOSTS...]\n");
            return 2;
        }
    }
    if (sizes.empty()) sizes = {10, 30};
    if (rounds < 1) rounds = 1;
    if (!vorntest::EnterSandbox()) return 1;
    const std::string missing = vorntest::FleetMissing();
    if (!missing.empty()) {
        std::fprintf(stderr, "%s\n", missing.c_str());
        return 1;
    }
    if (!vorntest::UsePrivateNetwork()) return 1;
    try {
        for (const int size : sizes) {
            Fleet fleet(size);
            const std::string config = fleet.Host(1).ReadFile("/etc/ssh/sshd_config");
            const size_t at = config.find("HostKey ");
            const std::string hostkey = config.substr(at + 8, config.find('\n', at) - at - 8);
            // One untimed run of each first: the controller's caches and known hosts warm up.
            int turn = 0;
            Run(fleet, "safe.yml", {std::string("ciphers=") + kLists[turn % 2]});
            Run(fleet, "template.yml", {std::string("ciphers=") + kLists[turn % 2], "hostkey=" + hostkey});
            for (int round = 0; round < rounds; ++round) {
                // All hosts at once, then host after host (serial: 1), as a cautious roll-out goes.
                for (const char* batch : {"100%", "1"}) {
                    ++turn;
                    const std::string ciphers = std::string("ciphers=") + kLists[turn % 2];
                    const std::string serial = std::string("batch=") + batch;
                    const Measure safe = Run(fleet, "safe.yml", {ciphers, serial});
                    const Measure plain = Run(fleet, "template.yml", {ciphers, serial, "hostkey=" + hostkey});
                    std::printf(
                        "%d hosts, forks %d, serial %s, round %d: safe roll-out %.3f s/host (%.1f logins/host), "
                        "template + restart %.3f s/host (%.1f logins/host), ratio %.2f\n",
                        size, size, batch, round + 1, safe.seconds, safe.logins, plain.seconds, plain.logins,
                        safe.seconds / plain.seconds);
                    std::fflush(stdout);
                }
            }
        }
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return 1;
    }
    return 0;
}
