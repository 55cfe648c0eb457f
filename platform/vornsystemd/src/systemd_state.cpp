// SPDX-License-Identifier: MIT
// The unit's state, from its "ActiveState" and "LoadState", as it is or once it has settled.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "systemd_private.h"
#include "vorn/unit_states.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

int StateOf(const std::string& active) {
    for (const vorn::UnitStateName& known : vorn::kActiveStates) {
        if (active == known.name) return known.state;
    }
    return VORNCSYSTEMD_STATE_UNKNOWN;
}

// One read of the state over an open connection.
int StateOnBus(sd_bus* bus, const Deadline& deadline, const Request& request) {
    std::string active;
    if (!GetUnitProperty(bus, deadline, request, "ActiveState", &active)) return VORNCSYSTEMD_STATE_NO_ANSWER;
    // Asking for a unit that has no file loads a stand-in that is always "inactive". A unit
    // whose file went away while it runs is still reported as it runs. Only an inactive
    // unit needs the second question: each costs a round trip to the manager.
    const int state = StateOf(active);
    if (state != VORNCSYSTEMD_STATE_INACTIVE) return state;
    std::string load;
    if (!GetUnitProperty(bus, deadline, request, "LoadState", &load)) return VORNCSYSTEMD_STATE_NO_ANSWER;
    return load == "not-found" ? VORNCSYSTEMD_STATE_NOT_FOUND : state;
}

int ReadState(const char* unit) noexcept {
    const Request request {"GetUnitState", unit};
    try {
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return VORNCSYSTEMD_STATE_NO_ANSWER;
        return StateOnBus(bus.get(), deadline, request);
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", request.method, unit);
        return VORNCSYSTEMD_STATE_NO_ANSWER;
    }
}

bool Passing(int state) {
    return state == VORNCSYSTEMD_STATE_RELOADING || state == VORNCSYSTEMD_STATE_ACTIVATING ||
           state == VORNCSYSTEMD_STATE_DEACTIVATING || state == VORNCSYSTEMD_STATE_REFRESHING;
}

// The unit's properties changed: the state is read again. What the signal says is not used,
// so a signal forged by another peer costs one read and nothing else.
int OnPropertiesChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
    *static_cast<bool*>(userdata) = true;
    return 0;
}

// Read again at least this often, should a change come without a signal; the last half second
// of the deadline is kept for the last read.
constexpr uint64_t kSettleReread = 1'000'000;
constexpr uint64_t kFinalRead = 500'000;

// One bounded wait whose steps all share its deadline and its bus.
// NOLINTNEXTLINE(readability-function-cognitive-complexity,readability-function-size)
int ReadSettledState(const char* unit) noexcept {
    const Request request {"GetUnitState", unit};
    try {
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return VORNCSYSTEMD_STATE_NO_ANSWER;
        int state = StateOnBus(bus.get(), deadline, request);
        if (!Passing(state)) return state;

        // Only subscribers get the manager's change signals; the match is in place before the
        // state is read again, so that no change falls between the two.
        if (!CallManager(bus.get(), deadline, Request {"Subscribe", unit}, "")) return VORNCSYSTEMD_STATE_NO_ANSWER;
        char* rawPath = nullptr;
        int r = sd_bus_path_encode(kUnitPathPrefix, unit, &rawPath);
        const std::string path = r >= 0 ? rawPath : "";
        std::free(rawPath);
        bool changed = false;
        if (r >= 0) r = sd_bus_set_method_call_timeout(bus.get(), deadline.RemainingUsec() + 1);
        sd_bus_slot* rawSlot = nullptr;
        if (r >= 0) {
            r = sd_bus_match_signal(bus.get(), &rawSlot, kManagerService, path.c_str(), kPropertiesInterface,
                                    "PropertiesChanged", OnPropertiesChanged, &changed);
        }
        const SlotPtr slot(rawSlot);
        if (r < 0) {
            VORN_LOG_ERR("%s %s: cannot watch the unit's state: %s", request.method, unit, vorn::ErrorText(-r).c_str());
            return VORNCSYSTEMD_STATE_NO_ANSWER;
        }
        for (;;) {
            state = StateOnBus(bus.get(), deadline, request);
            // Still passing at the deadline: the caller decides what that means.
            if (!Passing(state) || deadline.RemainingUsec() <= kFinalRead) return state;
            changed = false;
            while (!changed) {
                r = sd_bus_process(bus.get(), nullptr);
                // A flood of messages keeps sd_bus_process busy: the deadline holds all the same.
                if (r > 0 && (changed || deadline.RemainingUsec() > kFinalRead)) continue;
                if (r >= 0) {
                    const uint64_t left = deadline.RemainingUsec();
                    if (left <= kFinalRead) break;
                    r = sd_bus_wait(bus.get(), std::min(left - kFinalRead, kSettleReread));
                    if (r == 0) break;
                    if (r > 0 || r == -EINTR) continue;
                }
                VORN_LOG_ERR("%s %s: lost the bus while waiting for the unit to settle: %s", request.method, unit,
                             vorn::ErrorText(-r).c_str());
                return VORNCSYSTEMD_STATE_NO_ANSWER;
            }
        }
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", request.method, unit);
        return VORNCSYSTEMD_STATE_NO_ANSWER;
    }
}

bool CopyOut(const Request& request, const char* what, const std::string& text, char* out, size_t size) {
    if (out == nullptr || text.size() >= size) {
        VORN_LOG_ERR("%s %s: its %s \"%s\" does not fit into %zu bytes", request.method, request.unit, what,
                     text.c_str(), out == nullptr ? 0 : size);
        return false;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return true;
}

int ReadResult(const char* unit, char* id, size_t idSize, char* result, size_t resultSize) noexcept {
    const Request request {"GetUnitResult", unit};
    try {
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return -1;
        std::string name, verdict;
        if (!GetUnitProperty(bus.get(), deadline, request, "Id", &name) ||
            !GetUnitProperty(bus.get(), deadline, request, kServiceInterface, "Result", &verdict)) {
            return -1;
        }
        return CopyOut(request, "name", name, id, idSize) && CopyOut(request, "result", verdict, result, resultSize)
                   ? 0
                   : -1;
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", request.method, unit);
        return -1;
    }
}

// One question about the unit on a connection of its own, within a state read's deadline, the
// room for its answer (what: "the process id") checked first: ask's answer, or -1 after one log
// line on any failure.
template <typename Ask>
int AskAboutUnit(const Request& request, bool room, const char* what, Ask ask) noexcept {
    try {
        if (!room) {
            VORN_LOG_ERR("%s %s: no room for %s", request.method, request.unit != nullptr ? request.unit : "(null)",
                         what);
            return -1;
        }
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return -1;
        return ask(bus.get(), deadline) ? 0 : -1;
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", request.method, request.unit);
        return -1;
    }
}

int ReadMainPid(const char* unit, unsigned int* pid) noexcept {
    const Request request {"GetMainPID", unit};
    return AskAboutUnit(request, pid != nullptr, "the process id", [&](sd_bus* bus, const Deadline& deadline) {
        uint32_t main = 0;
        if (!GetUnitProperty(bus, deadline, request, kServiceInterface, "MainPID", &main)) return false;
        *pid = main;
        return true;
    });
}

int ReadUnitFileState(const char* unit, char* state, size_t size) noexcept {
    const Request request {"GetUnitFileState", unit};
    return AskAboutUnit(request, state != nullptr && size > 0, "the state", [&](sd_bus* bus, const Deadline& deadline) {
        std::string text;
        return GetUnitProperty(bus, deadline, request, "UnitFileState", &text) &&
               CopyOut(request, "unit file state", text, state, size);
    });
}

int ReadActiveSince(const char* unit, unsigned long* seconds, unsigned long* microseconds) noexcept {
    const Request request {"GetActiveSince", unit};
    const bool room = seconds != nullptr && microseconds != nullptr;
    return AskAboutUnit(request, room, "the time", [&](sd_bus* bus, const Deadline& deadline) {
        uint64_t since = 0;
        if (!GetUnitProperty(bus, deadline, request, "ActiveEnterTimestamp", &since)) return false;
        constexpr uint64_t kMicroseconds = 1'000'000;
        *seconds = static_cast<unsigned long>(since / kMicroseconds);
        *microseconds = static_cast<unsigned long>(since % kMicroseconds);
        return true;
    });
}

}  // namespace
}  // namespace vornsystemd

VORNSYSTEMD_EXPORT int VORNCSystemdUnitFileStateGet(const char* unit, char* state, size_t size) noexcept {
    return vornsystemd::ReadUnitFileState(unit, state, size);
}
VORNSYSTEMD_EXPORT int VORNCSystemdActiveSinceGet(const char* unit, unsigned long* seconds,
                                                  unsigned long* microseconds) noexcept {
    return vornsystemd::ReadActiveSince(unit, seconds, microseconds);
}
VORNSYSTEMD_EXPORT int VORNCSystemdMainPidGet(const char* unit, unsigned int* pid) noexcept {
    return vornsystemd::ReadMainPid(unit, pid);
}
VORNSYSTEMD_EXPORT int VORNCSystemdUnitResultGet(const char* unit, char* id, size_t idSize, char* result,
                                                 size_t resultSize) noexcept {
    return vornsystemd::ReadResult(unit, id, idSize, result, resultSize);
}
VORNSYSTEMD_EXPORT int VORNCSystemdActiveStatusGet(const char* unit) noexcept { return vornsystemd::ReadState(unit); }
VORNSYSTEMD_EXPORT int VORNCSystemdSettledStatusGet(const char* unit) noexcept {
    return vornsystemd::ReadSettledState(unit);
}
