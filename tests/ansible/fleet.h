/* SPDX-License-Identifier: MIT */
// A fleet of sandboxed machines (vorn_fleet_host, each in a network namespace of its own on
// 10.251.N.2:22, linked to the test's own network namespace by a veth pair) and Debian's
// ansible-playbook as their controller, with every file of its own (home, temporary files,
// connection sockets, known hosts, the installed collection) in a temporary folder of the test's.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "json_value.h"

namespace vorntest {

inline constexpr int kFleetSshPort = 22;
inline constexpr int kFleetMaxHosts = 254;
inline constexpr char kFleetSshdLog[] = "/run/vorntest/sshd/sshd.log";
inline constexpr char kAnsiblePlaybook[] = "/usr/bin/ansible-playbook";

// The host's address, on its end of the veth pair; the controller's end is 10.251.N.1.
inline std::string FleetAddress(int index) { return "10.251." + std::to_string(index) + ".2"; }
// Its name in the inventory.
inline std::string FleetHostName(int index) { return "host" + std::to_string(index); }

// Whether everything a fleet needs is installed; otherwise what is missing.
std::string FleetMissing();

class FleetHost {
public:
    FleetHost(int index, const std::string& publicKey);
    FleetHost(const FleetHost&) = delete;
    FleetHost& operator=(const FleetHost&) = delete;
    ~FleetHost();

    // Waits (60 s) for the host's "ready"; throws when it fails.
    void AwaitReady();
    int Index() const { return index_; }
    // A file of the host's sandbox, read through its /proc/PID/root ("" when missing).
    std::string ReadFile(const std::string& path) const;
    // From the host's own service manager.
    uint32_t SshdMainPid();
    std::string SshdState();
    // Logins its daemon accepted so far (the "Accepted publickey" lines of its log).
    int AcceptedLogins() const;
    // Logins accepted by the daemon that runs now (after the last "Server listening" of its log).
    int LoginsSinceLastStart() const;
    // The cgroup (its unified hierarchy's path) of each of the host's processes whose arguments
    // hold every one of words.
    std::vector<std::string> CgroupsOf(const std::vector<std::string>& words) const;
    // The names in a folder of the host's (none when it is missing).
    std::vector<std::string> List(const std::string& folder) const;
    // Faults, made in the host's own namespaces (see vorn_fleet_host); each throws when it fails.
    void DropNewConnectionsAtNextStart() { Expect("drop-new-at-start"); }
    void DropNetwork() { Expect("drop"); }
    void RestoreNetwork() { Expect("restore"); }
    void FillRun() { Expect("fill-run"); }
    void FreeRun() { Expect("free-run"); }
    void FailStartWith(const std::string& line) { Expect("fail-start-with " + line); }
    void FailEveryStart() { Expect("fail-every-start"); }
    void Heal() { Expect("heal"); }

private:
    std::string Request(const std::string& line);
    void Expect(const std::string& request);

    int index_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string buffered_;
};

struct PlayRun {
    CommandResult command;
    JsonValue json;  // what the fleet_json callback printed; null when it did not parse
    bool parsed = false;
    // Each task's result per host, over every play (a serial play is one play per batch): the
    // results of the task of that name, in order, keyed by host.
    std::vector<std::pair<std::string, JsonValue>> Results(const std::string& task) const;
    const JsonValue& Stats(const std::string& host) const { return json["stats"][host]; }
    // The result of the task on the host (null when the host did not run it); the last of them.
    JsonValue Result(const std::string& task, const std::string& host) const;
};

// A play that runs in a process group of its own while the test goes on.
class BackgroundPlay {
public:
    BackgroundPlay(const std::vector<std::string>& argv, const std::string& folder);
    BackgroundPlay(const BackgroundPlay&) = delete;
    BackgroundPlay& operator=(const BackgroundPlay&) = delete;
    ~BackgroundPlay();

    bool Running();
    // Kills the controller with signal 9: its process group and every process it started, each
    // stopped first so that none escapes (ansible-core 2.19's workers and their ssh processes run
    // in sessions of their own), its ssh connections, shared ones too.
    void KillAll();
    // Waits for its end (killed with its group after timeout) and reads what it printed.
    PlayRun Finish(std::chrono::seconds timeout);

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::string out_, err_;
};

class Fleet {
public:
    // Starts the hosts at once and returns when every daemon accepts logins (deadline 60 s).
    explicit Fleet(int hosts);
    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;
    ~Fleet();

    FleetHost& Host(int index) { return *hosts_.at(static_cast<size_t>(index - 1)); }
    int Size() const { return static_cast<int>(hosts_.size()); }
    const std::string& Folder() const { return folder_; }

    // Writes the inventory (group "fleet") with every host; vars adds variables of a host
    // (ansible_ssh_common_args, ...). Returns its path.
    std::string WriteInventory(const std::map<int, std::map<std::string, std::string>>& vars = {});
    // Runs a playbook (of tests/ansible/playbooks unless its path is absolute) with this
    // inventory, forks = the hosts.
    PlayRun Play(const std::string& playbook, const std::vector<std::string>& arguments = {},
                 std::chrono::seconds timeout = std::chrono::seconds(180));
    // The text of a playbook of tests/ansible/playbooks, for a test's own variant of it.
    static std::string PlaybookText(const std::string& name);
    // The same, started in the background.
    std::unique_ptr<BackgroundPlay> StartPlay(const std::string& playbook, const std::vector<std::string>& arguments);
    // The controller's own new logins to host N now running (ssh processes that share no
    // connection: the confirmation's and the follow's).
    int NewLoginsRunning(int index) const;
    // Ends the controller's shared connections (ControlPersist), as the end of a run that
    // waited out their time would: the next play logs in anew.
    void EndSharedConnections();
    // A new login to host N with the fleet's key and extra ssh options, running command.
    CommandResult Ssh(int index, const std::string& command, const std::vector<std::string>& options = {});

private:
    std::vector<std::string> Environment() const;
    std::vector<std::string> PlayCommand(const std::string& playbook, const std::vector<std::string>& arguments) const;

    std::string folder_, key_, inventory_;
    std::vector<std::unique_ptr<FleetHost>> hosts_;
};

}  // namespace vorntest
