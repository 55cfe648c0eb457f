// SPDX-License-Identifier: MIT
// One managed machine of a fleet test: a sandbox of its own (its own /etc, /usr, /run, an empty
// /root) with a systemd manager of its own whose sshd.service runs OpenSSH's daemon on
// 127.0.1.N:22, reading the sandbox's /etc/ssh/sshd_config, with this build's vornsshctl as
// /usr/bin/vornsshctl. Root logs in with the key whose public half is the second argument.
//   vorn_fleet_host N PUBLIC_KEY_FILE
// Prints "ready" once the daemon accepts connections (the process started, in the sandbox's
// mount namespace, shows its files under /proc/PID/root), then answers one line per request on standard input, read
// from its own manager, never through the code under test:
//   mainpid -> the daemon's main process (0 when it does not run)
//   state   -> the unit's ActiveState
// It ends, and its whole sandbox with it, at the end of its standard input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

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

int Fail(const std::string& what) {
    std::fprintf(stderr, "fleet host: %s\n", what.c_str());
    return 1;
}

bool Accepts(const std::string& address) {
    const vorn::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in peer{};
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

// The daemon logs to a file of the host's /run: the fleet counts its logins there.
std::string WithLog(std::string unit) {
    const std::string section = "[Service]\n";
    const size_t at = unit.find(section);
    if (at == std::string::npos) return "";
    return unit.insert(at + section.size(), std::string("StandardError=append:") + vorntest::kFleetSshdLog + "\n");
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
    const std::string unit = WithLog(vorntest::SystemConfigSshdUnitFile(vorntest::ReadFile(kSshdConfig)));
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
