// SPDX-License-Identifier: MIT
// Enable and disable: the unit's links, by its real name, then a reload of the manager.
#include <string>

#include "systemd_private.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

bool ChangeUnitFiles(bool enable, const char* unit) noexcept {
    const char* method = enable ? "EnableUnitFiles" : "DisableUnitFiles";
    const Request request {method, unit};
    try {
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return false;
        // The manager refuses an alias here (UnitLinked); its Id is the unit the alias names.
        std::string id;
        if (!GetUnitProperty(bus.get(), deadline, request, "Id", &id)) return false;
        const MessagePtr changed = enable ? CallManager(bus.get(), deadline, request, "asbb", 1, id.c_str(), 0, 0)
                                          : CallManager(bus.get(), deadline, request, "asb", 1, id.c_str(), 0);
        if (!changed) return false;
        return static_cast<bool>(CallManager(bus.get(), deadline, Request {"Reload", unit}, ""));
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", method, unit);
        return false;
    }
}

}  // namespace
}  // namespace vornsystemd

VORNSYSTEMD_EXPORT bool VORNCSystemdEnable(const char* unit) noexcept {
    return vornsystemd::ChangeUnitFiles(true, unit);
}
VORNSYSTEMD_EXPORT bool VORNCSystemdDisable(const char* unit) noexcept {
    return vornsystemd::ChangeUnitFiles(false, unit);
}
