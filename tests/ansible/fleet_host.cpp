// SPDX-License-Identifier: MIT
// One managed machine of a fleet test: a sandbox of its own (its own /etc, /usr, /run, an empty
// /root) with a systemd manager of its own whose sshd.service runs OpenSSH's daemon on
// FleetAddress(N):22, reading the sandbox's /etc/ssh/sshd_config, with this build's vornsshctl as
// /usr/bin/vornsshctl. Root logs in with the key whose public half is the second argument. It runs
// in a network namespace of its own, whose eth0 (one end of a veth pair) is its only way to the
// controller; the fleet makes it before this program starts.
//   vorn_fleet_host N PUBLIC_KEY_FILE
// Prints "ready" once the daemon accepts connections (the process started, in the sandbox's
// mount namespace, shows its files under /proc/PID/root), then answers one line per request on
// standard input, read from its own manager, never through the code under test:
//   mainpid     -> the daemon's main process (0 when it does not run)
//   state       -> the unit's ActiveState
//   drop-new-at-start -> "ok": from the daemon's next start on (its restart by a try), every new
//                  connection from the controller is dropped (nftables); open ones go on
//   drop        -> "ok": every packet between the host and the controller is dropped
//   restore     -> "ok": the network as it was
//   fill-run    -> "ok": /run has no room left (its tmpfs shrunk to what it holds, then filled)
//   free-run    -> "ok": /run has room again
//   fail-start-with LINE -> "ok": from now on the daemon's unit fails to start (before sshd runs)
//                  while /etc/ssh/sshd_config holds LINE; sshd -t still accepts the file
//   fail-every-start -> "ok": from now on every start of the unit fails
//   heal        -> "ok": starts as before, and the unit started (it may have been left failed)
// Anything else that fails answers with the reason. It ends, and its whole sandbox with it, at
// the end of its standard input.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "command.h"
#include "fleet.h"
#include "sandbox.h"
#include "service_manager.h"
#include "sshd_unit.h"
#include "vorn/unique_fd.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr char kUnit[] = "sshd.service";
constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
// The rules of the faults, in a table of their own that "restore" removes whole.
constexpr char kNftTable[] = "table inet vorntest\ndelete table inet vorntest\n";
constexpr char kDropNewRules[] = "/run/vorntest/drop-new.nft";
constexpr char kDropNewFlag[] = "/run/vorntest/drop-new-at-start";
constexpr char kFill[] = "/run/vorntest/fill";
constexpr char kFailStartWith[] = "/run/vorntest/fail-start-with";
constexpr char kFailEveryStart[] = "/run/vorntest/fail-every-start";

int Fail(const std::string& what) {
    std::fprintf(stderr, "fleet host: %s\n", what.c_str());
    return 1;
}

bool Accepts(const std::string& address) {
    const vorn::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in peer {};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(vorntest::kFleetSshPort);
    inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    return fd && connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0;
}

// The harness's daemon settings, moved to this host's own address and the usual port.
std::string OnHostAddress(std::string config, const std::string& address) {
    const std::string from = "Port " + std::to_string(vorntest::kSshdUnitPort) + "\nListenAddress 127.0.0.1\n";
    const size_t at = config.find(from);
    if (at == std::string::npos) return "";
    return config.replace(at, from.size(),
                          "Port " + std::to_string(vorntest::kFleetSshPort) + "\nListenAddress " + address + "\n");
}

// The daemon logs to a file of the host's /run: the fleet counts its logins there. Once armed,
// its next start drops the controller's new connections: the fault comes exactly while a try
// restarted the daemon, before anything can confirm it. Armed otherwise, its starts fail before
// the daemon runs: every one, or those with a given line in the daemon's file (which sshd -t
// accepts), as a daemon that cannot bind or load what the line names would.
std::string WithLogAndFaults(std::string unit) {
    const std::string section = "[Service]\n";
    const size_t at = unit.find(section);
    if (at == std::string::npos) return "";
    return unit.insert(
        at + section.size(),
        std::string("StandardError=append:") + vorntest::kFleetSshdLog + "\nExecStartPre=/bin/sh -c 'if [ -e " +
            kFailEveryStart + " ] || { [ -s " + kFailStartWith + " ] && grep -qxFf " + kFailStartWith + " " +
            kSshdConfig +
            "; }; then echo fleet host: this start fails >&2; exit 1; fi'\nExecStartPost=/bin/sh -c 'if [ -e " +
            kDropNewFlag + " ]; then rm -f " + kDropNewFlag + " && exec /usr/sbin/nft -f " + kDropNewRules + "; fi'\n");
}

std::string Nft(const std::string& rules) {
    const vorntest::CommandResult done = vorntest::RunCommand({"/usr/sbin/nft", "-f", "-"}, rules);
    return done.status == 0 ? "ok" : "nft failed: " + done.output;
}

std::string DropRules(bool all) {
    const std::string input = all ? "iifname \"eth0\" drop;" : "iifname \"eth0\" ct state new drop;";
    const std::string output =
        all ? " chain output { type filter hook output priority 0; oifname \"eth0\" drop; }\n" : "";
    return std::string(kNftTable) + "table inet vorntest {\n chain input { type filter hook input priority 0; " +
           input + " }\n" + output + "}\n";
}

// The host's /run shrunk to what it holds, and the rest filled: no file can grow there.
std::string FillRun() {
    struct statvfs run {};
    if (statvfs("/run", &run) != 0) return std::string("statvfs /run: ") + std::strerror(errno);
    const unsigned long long used = (run.f_blocks - run.f_bfree) * run.f_frsize;
    const std::string size = "size=" + std::to_string(used + (1 << 20));
    if (mount("tmpfs", "/run", "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, size.c_str()) != 0)
        return std::string("remount /run: ") + std::strerror(errno);
    const vorn::UniqueFd fill(open(kFill, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fill) return std::string("open ") + kFill + ": " + std::strerror(errno);
    static const char zeros[4096] = {};
    while (write(fill.get(), zeros, sizeof zeros) > 0) {
    }
    if (errno != ENOSPC) return std::string("filling /run: ") + std::strerror(errno);
    return "ok";
}

std::string FreeRun() {
    unlink(kFill);
    if (mount("tmpfs", "/run", "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV, "size=50%") != 0)
        return std::string("remount /run: ") + std::strerror(errno);
    return "ok";
}

bool Link(const std::string& target, const std::string& link) {
    std::error_code ec;
    fs::create_directories(fs::path(link).parent_path(), ec);
    fs::create_symlink(target, link, ec);
    return !ec;
}

int Serve(int index, const std::string& publicKey) {
    const std::string address = vorntest::FleetAddress(index);
    // The sessions' shells read their start files from root's home: an empty one of the host's.
    if (mount("tmpfs", "/root", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) return Fail("cannot mount /root");
    // Ansible asks for a terminal for its modules: the host gets terminals of its own.
    if (mount("devpts", "/dev/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0 ||
        mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0)
        return Fail("cannot mount the host's terminals");
    std::error_code ec;
    fs::copy_file(VORNSSHCTL_PATH, "/usr/bin/vornsshctl", fs::copy_options::overwrite_existing, ec);
    if (ec) return Fail("cannot install vornsshctl: " + ec.message());
    const std::string unit = WithLogAndFaults(vorntest::SystemConfigSshdUnitFile(vorntest::ReadFile(kSshdConfig)));
    vorntest::WriteFile(kDropNewRules, DropRules(false));
    const std::string config = OnHostAddress(vorntest::ReadFile(kSshdConfig), address);
    if (unit.empty() || config.empty()) return Fail("the harness's daemon settings are not as expected");
    vorntest::WriteFile(kSshdConfig, config);
    const std::string key = vorntest::ReadFile(publicKey);
    if (key.empty()) return Fail("no public key in " + publicKey);
    vorntest::WriteFile(std::string(vorntest::kSshdUnitFolder) + "/authorized_keys", key, 0600);

    vorntest::ServiceManager manager;
    // Programs of the sessions find the manager where a real system has it: its bus at the
    // system bus's address (the library's default), and its private socket where systemctl,
    // run as root, talks to the system's manager directly (with /run/systemd/system present,
    // which marks a system booted with systemd). Links, not mounts: the manager's services
    // live in a mount namespace of their own, but share this host's /run.
    const std::string runtime = manager.RuntimeFolder();
    if (!Link(runtime + "/bus", "/run/dbus/system_bus_socket") ||
        !Link(runtime + "/systemd/private", "/run/systemd/private"))
        return Fail("cannot link the manager's sockets");
    manager.WriteUnit(kUnit, unit);
    const std::string started = manager.RunJob("StartUnit", kUnit);
    if (started != "done") return Fail("sshd.service did not start: " + started);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!Accepts(address)) {
        if (std::chrono::steady_clock::now() > deadline) return Fail("the daemon does not accept on " + address);
        std::this_thread::sleep_for(20ms);
    }
    std::cout << "ready" << std::endl;
    for (std::string request; std::getline(std::cin, request);) {
        if (request == "mainpid") {
            std::cout << manager.MainPid(kUnit) << std::endl;
        } else if (request == "state") {
            std::cout << manager.Property(kUnit, "ActiveState") << std::endl;
        } else if (request == "drop-new-at-start") {
            vorntest::WriteFile(kDropNewFlag, "");
            std::cout << "ok" << std::endl;
        } else if (request == "drop" || request == "restore") {
            std::cout << Nft(request == "drop" ? DropRules(true) : kNftTable) << std::endl;
        } else if (request == "fill-run") {
            std::cout << FillRun() << std::endl;
        } else if (request == "free-run") {
            std::cout << FreeRun() << std::endl;
        } else if (request.rfind("fail-start-with ", 0) == 0) {
            vorntest::WriteFile(kFailStartWith, request.substr(std::strlen("fail-start-with ")) + "\n");
            std::cout << "ok" << std::endl;
        } else if (request == "fail-every-start") {
            vorntest::WriteFile(kFailEveryStart, "");
            std::cout << "ok" << std::endl;
        } else if (request == "heal") {
            unlink(kFailStartWith);
            unlink(kFailEveryStart);
            const std::string healed = manager.RunJob("StartUnit", kUnit);
            std::cout << (healed == "done" ? "ok" : "sshd.service did not start: " + healed) << std::endl;
        } else {
            std::cout << "unknown request" << std::endl;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return Fail("usage: vorn_fleet_host N PUBLIC_KEY_FILE");
    const int index = std::atoi(argv[1]);
    if (index < 1 || index > vorntest::kFleetMaxHosts) return Fail("N must be 1 to 254");
    if (!vorntest::EnterSandbox()) return 1;
    try {
        return Serve(index, argv[2]);
    } catch (const std::exception& failure) {
        return Fail(failure.what());
    }
}
