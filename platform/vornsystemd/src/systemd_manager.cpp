// SPDX-License-Identifier: MIT
// The service manager's own state ("SystemState", as `systemctl is-system-running` shows it).
#include <cstring>
#include <string>

#include "systemd_private.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

// Returns 0 with the whole state and its terminator in the caller's buffer, or -1 with the buffer
// untouched.
int ReadSystemState(char* state, size_t size) noexcept {
    // What the log lines name: the manager has no unit name of its own.
    const Request request {"Get SystemState of", "the service manager"};
    try {
        const Deadline deadline(kQueryBudget);
        // Refuses a request whose unit is null, hence the placeholder text above; it also clears
        // this thread's noted failure, so a reason read after -1 belongs to this call.
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return -1;
        sd_bus_message* raw = nullptr;
        int r =
            sd_bus_message_new_method_call(bus.get(), &raw, kManagerService, kManagerPath, kPropertiesInterface, "Get");
        // Takes ownership before r is checked, so each return below releases the message.
        const MessagePtr call(raw);
        if (r >= 0) r = sd_bus_message_append(call.get(), "ss", kManagerInterface, "SystemState");
        if (r < 0) {
            VORN_LOG_ERR("%s %s: cannot build the call: %s", request.method, request.unit, vorn::ErrorText(-r).c_str());
            return -1;
        }
        const MessagePtr reply = CallBuilt(bus.get(), deadline, request, request.method, call.get());
        if (!reply) return -1;
        const char* text = nullptr;
        // Get answers with a variant, here holding a string; text points into reply's memory and
        // is valid only while reply lives.
        r = sd_bus_message_read(reply.get(), "v", "s", &text);
        if (r < 0) {
            VORN_LOG_ERR("%s %s: unexpected answer: %s", request.method, request.unit, vorn::ErrorText(-r).c_str());
            return -1;
        }
        const size_t length = std::strlen(text);
        // The terminator needs a byte too: "running" (7 characters) fits into 8 bytes but not 7. A
        // longer state is refused, not cut short.
        if (state == nullptr || length >= size) {
            VORN_LOG_ERR("%s %s: \"%s\" does not fit into %zu bytes", request.method, request.unit, text,
                         state == nullptr ? 0 : size);
            return -1;
        }
        std::memcpy(state, text, length + 1);
        return 0;
    } catch (...) {
        // An exception leaving a noexcept function would terminate the process.
        VORN_LOG_ERR("%s %s: out of memory", request.method, request.unit);
        return -1;
    }
}

}  // namespace
}  // namespace vornsystemd

VORNSYSTEMD_EXPORT int VORNCSystemdSystemStateGet(char* state, size_t size) noexcept {
    return vornsystemd::ReadSystemState(state, size);
}
