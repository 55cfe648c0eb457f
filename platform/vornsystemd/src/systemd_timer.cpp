// SPDX-License-Identifier: MIT
// A program the manager runs once after a delay: a transient timer and the transient service it
// starts, which outlive the caller.
#include <cstring>
#include <string>

#include "systemd_private.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

// Unit names are at most 255 bytes; ".service" is the longer of the two types added.
constexpr size_t kMaxName = 200;
// The manager coalesces a timer's wake-up within its accuracy, one minute by default: far too
// late for a deadline a person waits for.
constexpr uint64_t kAccuracyUsec = 1000;

bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
           c == '.' || c == '-';
}

// Why the arguments cannot make the two units, or null.
const char* Refusal(const char* name, const char* description, const char* const* argv) {
    const size_t length = std::strlen(name);
    if (length == 0 || length > kMaxName) return "the name must have 1 to 200 characters";
    for (size_t i = 0; i < length; ++i) {
        if (!IsNameCharacter(name[i])) return "the name may hold only letters, digits, ':', '_', '.' and '-'";
    }
    if (description == nullptr) return "no description given";
    if (argv == nullptr || argv[0] == nullptr || argv[0][0] != '/') return "the command must begin with a full path";
    return nullptr;
}

// Appends one (sv) property whose value is a single basic value.
template <typename Value>
int AppendProperty(sd_bus_message* m, const char* name, const char* type, Value value) {
    return sd_bus_message_append(m, "(sv)", name, type, value);
}

// ExecStart of the service: one command, its path, its words, and a failure that counts.
int AppendCommand(sd_bus_message* m, const char* const* argv) {
    int r = sd_bus_message_open_container(m, 'r', "sv");
    if (r >= 0) r = sd_bus_message_append(m, "s", "ExecStart");
    if (r >= 0) r = sd_bus_message_open_container(m, 'v', "a(sasb)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sasb)");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sasb");
    if (r >= 0) r = sd_bus_message_append(m, "s", argv[0]);
    if (r >= 0) r = sd_bus_message_append_strv(m, const_cast<char**>(argv));
    if (r >= 0) r = sd_bus_message_append(m, "b", 0);
    for (int i = 0; i < 4 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    return r;
}

// StartTransientUnit of the timer, with the service as its auxiliary unit.
int BuildCall(sd_bus_message* m, const std::string& timer, const std::string& service, const char* description,
              uint64_t delayUsec, const char* const* argv) {
    int r = sd_bus_message_append(m, "ss", timer.c_str(), "fail");
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sv)");
    if (r >= 0) r = AppendProperty(m, "Description", "s", description);
    // Gone once it has fired: nothing of it stays loaded.
    if (r >= 0) r = AppendProperty(m, "RemainAfterElapse", "b", 0);
    if (r >= 0) r = AppendProperty(m, "AccuracyUSec", "t", kAccuracyUsec);
    if (r >= 0) r = sd_bus_message_append(m, "(sv)", "TimersMonotonic", "a(st)", 1, "OnActiveSec", delayUsec);
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sa(sv))");
    if (r >= 0) r = sd_bus_message_open_container(m, 'r', "sa(sv)");
    if (r >= 0) r = sd_bus_message_append(m, "s", service.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sv)");
    if (r >= 0) r = AppendProperty(m, "Description", "s", description);
    // The manager waits for the program's end and keeps its verdict.
    if (r >= 0) r = AppendProperty(m, "Type", "s", "oneshot");
    if (r >= 0) r = AppendCommand(m, argv);
    for (int i = 0; i < 3 && r >= 0; ++i) r = sd_bus_message_close_container(m);
    return r;
}

bool StartTimer(const char* name, const char* description, unsigned int milliseconds, const char* const* argv) {
    const std::string timer = name != nullptr ? std::string(name) + ".timer" : std::string();
    const Request request {"StartTransientUnit", name != nullptr ? timer.c_str() : nullptr};
    if (name == nullptr) {
        VORN_LOG_ERR("%s: no unit name given", request.method);
        return false;
    }
    if (const char* refusal = Refusal(name, description, argv)) {
        VORN_LOG_ERR("%s %s: %s", request.method, timer.c_str(), refusal);
        return false;
    }
    const std::string service = std::string(name) + ".service";
    const uint64_t delayUsec = uint64_t {milliseconds} * 1000;
    return RunJobOf(request, [&](sd_bus* bus, const Deadline& deadline) -> MessagePtr {
        sd_bus_message* raw = nullptr;
        int r =
            sd_bus_message_new_method_call(bus, &raw, kManagerService, kManagerPath, kManagerInterface, request.method);
        const MessagePtr call(raw);
        if (r >= 0) r = BuildCall(call.get(), timer, service, description, delayUsec, argv);
        if (r < 0) {
            VORN_LOG_ERR("%s %s: cannot build the call: %s", request.method, timer.c_str(),
                         vorn::ErrorText(-r).c_str());
            return {};
        }
        return CallBuilt(bus, deadline, request, request.method, call.get());
    });
}

}  // namespace
}  // namespace vornsystemd

VORNSYSTEMD_EXPORT bool VORNCSystemdTransientTimerStart(const char* name, const char* description,
                                                        unsigned int milliseconds, const char* const* argv) noexcept {
    try {
        return vornsystemd::StartTimer(name, description, milliseconds, argv);
    } catch (...) {
        VORN_LOG_ERR("StartTransientUnit %s: out of memory", name != nullptr ? name : "(null)");
        return false;
    }
}
