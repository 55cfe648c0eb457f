// SPDX-License-Identifier: MIT
// The sockets that start a unit, from its "TriggeredBy": while one listens, a connection starts
// the unit again.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "systemd_private.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

constexpr std::string_view kSocketSuffix = ".socket";

// The size must exceed the suffix's: a shorter name would wrap the start offset and make substr
// throw, and a bare ".socket" has no unit name in front.
bool IsSocket(std::string_view name) {
    return name.size() > kSocketSuffix.size() && name.substr(name.size() - kSocketSuffix.size()) == kSocketSuffix;
}

// Packs the names back to back, each with its null, and returns their count, since nothing marks
// the list's end: "a.socket" and "b.socket" take 9 bytes each, the second at offset 9, and give 2.
// With no socket it returns 0 and leaves the buffer unwritten; after -1 it may hold the names that
// fitted.
int ReadTriggeringSockets(const char* unit, char* names, size_t size) noexcept {
    const Request request {"GetTriggeringSockets", unit};
    try {
        if (names == nullptr || size == 0) {
            VORN_LOG_ERR("%s %s: no room for the names", request.method, unit != nullptr ? unit : "(null)");
            return -1;
        }
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return -1;
        std::vector<std::string> triggers;
        if (!GetUnitProperty(bus.get(), deadline, request, "TriggeredBy", &triggers)) return -1;
        size_t used = 0;
        int count = 0;
        for (const std::string& name : triggers) {
            // Timers and path units can be listed here too; they take no room and are not counted.
            if (!IsSocket(name)) continue;
            // used never passes size, so the subtraction cannot wrap.
            if (name.size() + 1 > size - used) {
                VORN_LOG_ERR("%s %s: the sockets' names do not fit in %zu bytes", request.method, unit, size);
                return -1;
            }
            std::memcpy(names + used, name.c_str(), name.size() + 1);
            used += name.size() + 1;
            ++count;
        }
        return count;
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", request.method, unit);
        return -1;
    }
}

}  // namespace
}  // namespace vornsystemd

VORNSYSTEMD_EXPORT int VORNCSystemdTriggeringSocketsGet(const char* unit, char* names, size_t size) noexcept {
    return vornsystemd::ReadTriggeringSockets(unit, names, size);
}
