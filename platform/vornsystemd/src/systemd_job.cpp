// SPDX-License-Identifier: MIT
// Start, stop, restart and restart-if-running: queue the manager's job and wait for its end.
#include <cerrno>
#include <functional>
#include <string>

#include "systemd_private.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

// The job this operation waits for, and how it ended. The job is known by its object path:
// the signal names the unit the job ran on, which for an alias is the real unit. Its end
// counts only when the manager sent it: anyone on the bus may send this connection a
// JobRemoved of their own, and the match's sender (the manager's well-known name) does not
// stop that on the client side, where only the unique name of a signal's sender is known.
struct JobWatch {
    std::string path;
    // The unique name of the connection that answered the job call, which the bus daemon
    // gives only to the name's owner; "" where the reply names no sender (a connection to the
    // manager itself, without a bus daemon, on which no one else can send).
    std::string manager;
    bool ended = false;
    std::string result;
};

int OnJobRemoved(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto* watch = static_cast<JobWatch*>(userdata);
    uint32_t id = 0;
    const char* path = nullptr;
    const char* unit = nullptr;
    const char* result = nullptr;
    if (watch->path.empty()) return 0;
    const char* sender = sd_bus_message_get_sender(signal);
    if (watch->manager != (sender != nullptr ? sender : "")) return 0;
    if (sd_bus_message_read(signal, "uoss", &id, &path, &unit, &result) < 0) return 0;
    if (watch->path != path) return 0;
    watch->ended = true;
    // No exception may cross sd-bus's C frames: a result that cannot be kept counts as none.
    try {
        watch->result = result;
    } catch (...) {
        watch->result.clear();
    }
    return 0;
}

// Signals are only dispatched here, after the job call has returned, so a job that ended
// before its reply arrived is still seen (the match was in place before the call), and every
// JobRemoved, including one that arrived before the reply, is judged with the manager's
// unique name known.
bool WaitForJob(sd_bus* bus, const Deadline& deadline, const Request& request, const JobWatch& watch) {
    while (!watch.ended) {
        int r = sd_bus_process(bus, nullptr);
        // A flood of messages keeps sd_bus_process busy: the deadline holds all the same.
        if (r > 0 && (watch.ended || deadline.RemainingUsec() > 0)) continue;
        if (r >= 0) {
            const uint64_t left = deadline.RemainingUsec();
            if (left == 0) {
                VORN_LOG_ERR("%s %s: job %s did not end within %lld s", request.method, request.unit,
                             watch.path.c_str(), deadline.BudgetSeconds());
                return false;
            }
            r = sd_bus_wait(bus, left);
            if (r >= 0 || r == -EINTR) continue;
        }
        VORN_LOG_ERR("%s %s: lost the bus while waiting for job %s: %s", request.method, request.unit,
                     watch.path.c_str(), vorn::ErrorText(-r).c_str());
        return false;
    }
    // As systemctl counts them: "skipped" is a job that had nothing to do in the unit's state.
    if (watch.result == "done" || watch.result == "skipped") return true;
    VORN_LOG_ERR("%s %s: job %s ended with result \"%s\"", request.method, request.unit, watch.path.c_str(),
                 watch.result.c_str());
    NoteFailure(VORNCSYSTEMD_FAILURE_JOB, watch.result.c_str());
    return false;
}

}  // namespace

bool RunJobOf(const Request& request, const std::function<MessagePtr(sd_bus*, const Deadline&)>& queue) noexcept {
    try {
        const Deadline deadline(kJobBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return false;
        if (!CallManager(bus.get(), deadline, Request {"Subscribe", request.unit}, "")) return false;

        JobWatch watch;
        // Adding the match is a call of its own; it gets the time that is left.
        int r = sd_bus_set_method_call_timeout(bus.get(), deadline.RemainingUsec() + 1);
        sd_bus_slot* rawSlot = nullptr;
        if (r >= 0) {
            r = sd_bus_match_signal(bus.get(), &rawSlot, kManagerService, kManagerPath, kManagerInterface, "JobRemoved",
                                    OnJobRemoved, &watch);
        }
        const SlotPtr slot(rawSlot);
        if (r < 0) {
            VORN_LOG_ERR("%s %s: cannot watch for the end of jobs: %s", request.method, request.unit,
                         vorn::ErrorText(-r).c_str());
            return false;
        }

        const MessagePtr reply = queue(bus.get(), deadline);
        if (!reply) return false;
        const char* job = nullptr;
        r = sd_bus_message_read(reply.get(), "o", &job);
        if (r < 0) {
            VORN_LOG_ERR("%s %s: unexpected answer: %s", request.method, request.unit, vorn::ErrorText(-r).c_str());
            return false;
        }
        const char* manager = sd_bus_message_get_sender(reply.get());
        watch.manager = manager != nullptr ? manager : "";
        watch.path = job;
        return WaitForJob(bus.get(), deadline, request, watch);
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", request.method, request.unit);
        return false;
    }
}

namespace {

bool RunJob(const char* method, const char* unit) noexcept {
    return RunJobOf(Request {method, unit}, [&](sd_bus* bus, const Deadline& deadline) {
        return CallManager(bus, deadline, Request {method, unit}, "ss", unit, "replace");
    });
}

}  // namespace
}  // namespace vornsystemd

VORNSYSTEMD_EXPORT bool VORNCSystemdStart(const char* unit) noexcept { return vornsystemd::RunJob("StartUnit", unit); }
VORNSYSTEMD_EXPORT bool VORNCSystemdStop(const char* unit) noexcept { return vornsystemd::RunJob("StopUnit", unit); }
VORNSYSTEMD_EXPORT bool VORNCSystemdRestart(const char* unit) noexcept {
    return vornsystemd::RunJob("RestartUnit", unit);
}
VORNSYSTEMD_EXPORT bool VORNCSystemdTryRestart(const char* unit) noexcept {
    return vornsystemd::RunJob("TryRestartUnit", unit);
}
