// The unit's state, from its "ActiveState" and "LoadState".
#include <cstring>
#include <string>

#include "systemd_private.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

struct StateValue {
    const char* name;
    int value;
};

constexpr StateValue kStates[] = {
    {"inactive", VORNCSYSTEMD_STATE_INACTIVE},         {"active", VORNCSYSTEMD_STATE_ACTIVE},
    {"reloading", VORNCSYSTEMD_STATE_RELOADING},       {"failed", VORNCSYSTEMD_STATE_FAILED},
    {"activating", VORNCSYSTEMD_STATE_ACTIVATING},     {"deactivating", VORNCSYSTEMD_STATE_DEACTIVATING},
    {"maintenance", VORNCSYSTEMD_STATE_MAINTENANCE},   {"refreshing", VORNCSYSTEMD_STATE_REFRESHING},
};

int StateOf(const std::string& active) {
    for (const StateValue& state : kStates) {
        if (active == state.name) return state.value;
    }
    return VORNCSYSTEMD_STATE_UNKNOWN;
}

int ReadState(const char* unit) noexcept {
    const Request request{"GetUnitState", unit};
    try {
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return VORNCSYSTEMD_STATE_NO_ANSWER;
        std::string active;
        if (!GetUnitProperty(bus.get(), deadline, request, "ActiveState", &active)) return VORNCSYSTEMD_STATE_NO_ANSWER;
        // Asking for a unit that has no file loads a stand-in that is always "inactive". A unit
        // whose file went away while it runs is still reported as it runs. Only an inactive
        // unit needs the second question: each costs a round trip to the manager.
        const int state = StateOf(active);
        if (state != VORNCSYSTEMD_STATE_INACTIVE) return state;
        std::string load;
        if (!GetUnitProperty(bus.get(), deadline, request, "LoadState", &load)) return VORNCSYSTEMD_STATE_NO_ANSWER;
        return load == "not-found" ? VORNCSYSTEMD_STATE_NOT_FOUND : state;
    } catch (...) {
        SD_LOG_ERR("%s %s: out of memory", request.method, unit);
        return VORNCSYSTEMD_STATE_NO_ANSWER;
    }
}

}  // namespace
}  // namespace vornsystemd

VORNSYSTEMD_EXPORT int VORNCSystemdActiveStatusGet(const char* unit) noexcept { return vornsystemd::ReadState(unit); }
