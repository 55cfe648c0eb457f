/* SPDX-License-Identifier: MIT */
// What the wrapper's units share: the manager's names, one deadline per operation, owners of
// sd-bus objects and the bounded connection and calls.
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/log.h"

namespace vornsystemd {

inline constexpr char kManagerService[] = "org.freedesktop.systemd1";
inline constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
inline constexpr char kManagerInterface[] = "org.freedesktop.systemd1.Manager";
inline constexpr char kUnitInterface[] = "org.freedesktop.systemd1.Unit";
inline constexpr char kServiceInterface[] = "org.freedesktop.systemd1.Service";
inline constexpr char kUnitPathPrefix[] = "/org/freedesktop/systemd1/unit";
inline constexpr char kPropertiesInterface[] = "org.freedesktop.DBus.Properties";

// A job operation waits longer than systemd's default start timeout (90 s), so that the
// manager's own verdict normally comes first; the others make a few quick calls.
inline constexpr std::chrono::seconds kJobBudget {120};
inline constexpr std::chrono::seconds kQueryBudget {30};

// One budget for all the calls of an operation: sd-bus's own per-call and authentication
// timeouts would otherwise add up.
class Deadline {
public:
    explicit Deadline(std::chrono::seconds budget) : budget_(budget), end_(std::chrono::steady_clock::now() + budget) {}
    // Microseconds left, 0 once the deadline has passed (never sd-bus's "default" meaning).
    uint64_t RemainingUsec() const;
    long long BudgetSeconds() const { return budget_.count(); }

private:
    std::chrono::seconds budget_;
    std::chrono::steady_clock::time_point end_;
};

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

class BusError {
public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }
    sd_bus_error* get() { return &error_; }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// What a log line names: the manager method (or step) and the unit it was about.
struct Request {
    const char* method;
    const char* unit;
};

// A running connection to the system bus (authenticated and greeted) before the deadline, or
// null after one log line (also when the request names no unit).
BusPtr OpenSystemBus(const Request& request, const Deadline& deadline);

// Calls a manager method with the time left; null after one log line on any failure.
MessagePtr CallManager(sd_bus* bus, const Deadline& deadline, const Request& request, const char* types, ...);
// Sends a call built by the caller with the time left; null after one log line (naming what)
// on any failure.
MessagePtr CallBuilt(sd_bus* bus, const Deadline& deadline, const Request& request, const char* what,
                     sd_bus_message* call);

// A job operation: within a job's deadline, connects, subscribes, has queue ask for the job
// (its answer holds the job's path) and waits for the job's end, as systemctl counts it: true
// only for "done" and "skipped". False after one log line.
bool RunJobOf(const Request& request, const std::function<MessagePtr(sd_bus*, const Deadline&)>& queue) noexcept;

// Notes why this thread's operation failed, for VORNCSystemdLastFailureGet (see vornsystemd.h);
// OpenSystemBus, where every operation begins, forgets the last one.
void NoteFailure(int why, const char* detail);

// Reads a string property of the unit's own object (which loads the unit). False after one log
// line on any failure.
bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* property,
                     std::string* value);
// The same for a property of another of the unit object's interfaces (kServiceInterface).
bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* interface,
                     const char* property, std::string* value);
// The same for an unsigned 32-bit property of one of the unit object's interfaces.
bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* interface,
                     const char* property, uint32_t* value);
// The same for an unsigned 64-bit property (a timestamp) of the unit's own interface.
bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* property,
                     uint64_t* value);
// The same for a property that is a list of strings.
bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* property,
                     std::vector<std::string>* values);

}  // namespace vornsystemd

#define VORNSYSTEMD_EXPORT extern "C" __attribute__((visibility("default")))
