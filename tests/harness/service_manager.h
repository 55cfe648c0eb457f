/* SPDX-License-Identifier: MIT */
// A real systemd service manager of the test's own: `systemd --user`, run as root inside the
// sandbox, with its own bus. The library reaches it through DBUS_SYSTEM_BUS_ADDRESS; the harness
// itself talks to the manager's private socket, so that what it checks never goes through the
// code under test.
#pragma once

#include <sys/types.h>
#include <systemd/sd-bus.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorntest {

inline constexpr char kSystemd[] = "/lib/systemd/systemd";

// Whether systemd and its user bus (dbus-user-session) are installed.
bool HaveSystemd();

// Moves the calling thread, and so every process it starts later, into a network namespace of
// its own with only the loopback device up: daemons of parallel test programs never meet.
// Call it from the main thread before the manager starts. Idempotent; false on failure.
bool UsePrivateNetwork();

// How one job ended, as the manager announced it (signal JobRemoved).
struct JobEnd {
    std::string unit;
    std::string result;
    bool operator==(const JobEnd&) const = default;
};

class ServiceManager {
public:
    // Starts the manager in cgroups of its own and returns once its bus answers; throws
    // std::runtime_error (with the tail of the manager's log) when it does not within 10 s.
    ServiceManager();
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;
    // Asks the manager to exit, ends what is left in its cgroups and removes them and its folder.
    ~ServiceManager();

    // Where unit files go ($XDG_CONFIG_HOME/systemd/user) and the bus the library should use.
    const std::string& UnitFolder() const { return unitFolder_; }
    const std::string& BusAddress() const { return busAddress_; }
    const std::string& RuntimeFolder() const { return runtimeFolder_; }
    // The folder of the links that enabling a unit with WantedBy=default.target makes.
    std::string WantsFolder() const { return unitFolder_ + "/default.target.wants"; }

    // Writes a unit file, or a link that makes alias another name of target, and reloads.
    void WriteUnit(const std::string& name, const std::string& content);
    void LinkUnit(const std::string& alias, const std::string& target);
    void Reload();

    // A string property of the unit (interface org.freedesktop.systemd1.Unit or .Service).
    std::string Property(const std::string& unit, const std::string& name, bool service = false);
    uint32_t MainPid(const std::string& unit);
    // The manager's own state ("SystemState": "running", "stopping", ...).
    std::string SystemState();

    // Queues a job ("StartUnit", "StopUnit", "ReloadUnit", ...) in mode "replace" (or another
    // job mode) without waiting for it; returns the job's path.
    std::string QueueJob(const std::string& method, const std::string& unit, const std::string& mode = "replace");
    // Queues a job and waits (10 s) for its end; returns its result.
    std::string RunJob(const std::string& method, const std::string& unit);
    // Enables and disables the unit as `systemctl enable` and `disable` do (links, then a reload).
    void Enable(const std::string& unit);
    void Disable(const std::string& unit);
    // The names of the units the manager has loaded (ListUnits, which loads none).
    std::vector<std::string> LoadedUnits();
    // The processes in the unit's own cgroup.
    std::vector<pid_t> UnitProcesses(const std::string& unit);
    // Every job end announced since the last call, in order.
    std::vector<JobEnd> TakeJobEnds();

    // The manager process and every process in its cgroups.
    pid_t Pid() const { return pid_; }
    std::vector<pid_t> Processes() const;

private:
    void Stop();

    std::string folder_, runtimeFolder_, configFolder_, unitFolder_, busAddress_, logPath_;
    std::vector<std::string> cgroups_;
    pid_t pid_ = -1;
    sd_bus* bus_ = nullptr;  // the manager's private socket
    sd_bus_slot* slot_ = nullptr;
    struct Ended {
        std::string job;
        JobEnd end;
    };
    std::vector<Ended> ends_;
    static int OnJobRemoved(sd_bus_message* signal, void* self, sd_bus_error* error);
};

// Sets DBUS_SYSTEM_BUS_ADDRESS for this process while it lives, and puts the old value back.
class SystemBusAddress {
public:
    explicit SystemBusAddress(const std::string& address);
    SystemBusAddress(const SystemBusAddress&) = delete;
    SystemBusAddress& operator=(const SystemBusAddress&) = delete;
    ~SystemBusAddress();

private:
    bool had_ = false;
    std::string old_;
};

}  // namespace vorntest
