// SPDX-License-Identifier: MIT
// The bounded connection to the system bus and the bounded calls to the service manager.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "systemd_private.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

constexpr char kDefaultSystemBus[] = "unix:path=/run/dbus/system_bus_socket";
constexpr char kNoSuchUnit[] = "org.freedesktop.systemd1.NoSuchUnit";
// What the bus daemon answers for a name that no connection owns: no manager on this bus.
constexpr char kServiceUnknown[] = "org.freedesktop.DBus.Error.ServiceUnknown";
constexpr char kNameHasNoOwner[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

struct LastFailure {
    int why = VORNCSYSTEMD_FAILURE_NONE;
    std::string detail;
};
thread_local LastFailure tLastFailure;

// The alternatives of a bus address, separated by ';' (empty ones are skipped, as sd-bus
// skips them).
template <typename Test>
bool AnyAlternative(std::string_view address, Test test) {
    while (!address.empty()) {
        const size_t end = address.find(';');
        const std::string_view alternative = address.substr(0, end);
        if (!alternative.empty() && test(alternative)) return true;
        if (end == std::string_view::npos) break;
        address.remove_prefix(end + 1);
    }
    return false;
}

// sd-bus can reach a bus through a program it starts ("unixexec:"); this wrapper promises
// never to start one, whatever the environment holds.
bool StartsAProgram(std::string_view address) {
    return AnyAlternative(address, [](std::string_view alternative) {
        return alternative.substr(0, alternative.find(':')).find("exec") != std::string_view::npos;
    });
}

// A plain connect() to a Unix socket: "unix:" with a path or an abstract name, and perhaps the
// bus's guid. Everything else sd-bus knows does more, outside any deadline: "x-machine-unix:"
// forks children that enter another process's namespaces, "tcp:" resolves a host name. Other
// "unix:" keys are refused too: later sd-bus versions add keys of their own ("uid=", "gid="),
// and a key it does not know makes it skip up to the next ',', across a ';'.
bool PlainUnixAlternative(std::string_view alternative) {
    constexpr std::string_view kUnix = "unix:";
    if (alternative.substr(0, kUnix.size()) != kUnix) return false;
    std::string_view keys = alternative.substr(kUnix.size());
    for (;;) {
        const size_t end = keys.find(',');
        const std::string_view pair = keys.substr(0, end);
        const std::string_view key = pair.substr(0, pair.find('='));
        if (key.size() == pair.size() || (key != "path" && key != "abstract" && key != "guid")) return false;
        if (end == std::string_view::npos) return true;
        keys.remove_prefix(end + 1);
    }
}

// Every alternative plain, and at least one.
bool PlainUnixAddress(std::string_view address) {
    bool some = false;
    const bool other = AnyAlternative(address, [&some](std::string_view alternative) {
        some = true;
        return !PlainUnixAlternative(alternative);
    });
    return some && !other;
}

bool StartsTheUnit(const char* method) {
    return std::strcmp(method, "StartUnit") == 0 || std::strcmp(method, "RestartUnit") == 0;
}

void LogCallFailure(const Request& request, const char* what, const sd_bus_error* error, int r) {
    const char* name = error->name != nullptr ? error->name : "(no bus error)";
    const vorn::ErrorText text(-r);
    const char* message = error->message != nullptr ? error->message : text.c_str();
    if (sd_bus_error_has_names(error, kServiceUnknown, kNameHasNoOwner)) {
        NoteFailure(VORNCSYSTEMD_FAILURE_NO_MANAGER, name);
    }
    if (StartsTheUnit(request.method) && sd_bus_error_has_name(error, kNoSuchUnit)) {
        // On Debian "sshd.service" exists only as a link that enabling "ssh.service" makes and
        // disabling it removes.
        VORN_LOG_ERR(
            "%s %s failed: %s: %s If it is an alias that disabling its unit removed, enable the unit it "
            "names again (e.g. ssh.service for sshd.service) to bring it back.",
            what, request.unit, name, message);
        return;
    }
    VORN_LOG_ERR("%s %s failed: %s: %s", what, request.unit, name, message);
}

struct FreeChars {
    void operator()(char* text) const { std::free(text); }
};
struct FreeStrv {
    void operator()(char** list) const {
        for (char** item = list; *item != nullptr; ++item) std::free(*item);
        std::free(static_cast<void*>(list));
    }
};

}  // namespace

void NoteFailure(int why, const char* detail) {
    try {
        tLastFailure.detail = detail;
        tLastFailure.why = why;
    } catch (...) {
        tLastFailure.why = VORNCSYSTEMD_FAILURE_NONE;  // no memory for the detail: nothing noted
    }
}

uint64_t Deadline::RemainingUsec() const {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
}

// What sd_bus_open_system() does, with every step inside the deadline: sd_bus_call() would
// otherwise wait for authentication and the bus's greeting on sd-bus's own timeouts.
BusPtr OpenSystemBus(const Request& request, const Deadline& deadline) {
    tLastFailure.why = VORNCSYSTEMD_FAILURE_NONE;
    if (request.unit == nullptr) {
        VORN_LOG_ERR("%s: no unit name given", request.method);
        return {};
    }
    const char* address = secure_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') address = kDefaultSystemBus;
    if (StartsAProgram(address)) {
        VORN_LOG_ERR("%s %s: refusing the system bus address \"%s\": reaching it would start a program", request.method,
                     request.unit, address);
        return {};
    }
    if (!PlainUnixAddress(address)) {
        VORN_LOG_ERR(
            "%s %s: refusing the system bus address \"%s\": only unix:path= and unix:abstract= addresses are "
            "accepted",
            request.method, request.unit, address);
        return {};
    }
    sd_bus* raw = nullptr;
    int r = sd_bus_new(&raw);
    BusPtr bus(raw);
    if (r >= 0) r = sd_bus_set_address(bus.get(), address);
    if (r >= 0) r = sd_bus_set_bus_client(bus.get(), 1);
    if (r >= 0) r = sd_bus_set_trusted(bus.get(), 0);
    // Bounds the greeting ("Hello") that sd_bus_start() sends.
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus.get(), deadline.RemainingUsec() + 1);
    if (r >= 0) r = sd_bus_start(bus.get());
    while (r >= 0 && (r = sd_bus_is_ready(bus.get())) == 0) {
        r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) break;
        // A peer that keeps sending keeps sd_bus_process busy: the deadline holds all the same.
        if (r > 0 && (deadline.RemainingUsec() > 0 || sd_bus_is_ready(bus.get()) > 0)) continue;
        const uint64_t left = deadline.RemainingUsec();
        if (left == 0) {
            VORN_LOG_ERR("%s %s: the system bus at \"%s\" did not answer within %lld s", request.method, request.unit,
                         address, deadline.BudgetSeconds());
            return {};
        }
        r = sd_bus_wait(bus.get(), left);
        if (r == -EINTR) r = 0;
    }
    if (r < 0) {
        VORN_LOG_ERR("%s %s: cannot connect to the system bus at \"%s\": %s", request.method, request.unit, address,
                     vorn::ErrorText(-r).c_str());
        NoteFailure(VORNCSYSTEMD_FAILURE_NO_BUS, address);
        return {};
    }
    return bus;
}

MessagePtr CallBuilt(sd_bus* bus, const Deadline& deadline, const Request& request, const char* what,
                     sd_bus_message* call) {
    const uint64_t left = deadline.RemainingUsec();
    if (left == 0) {
        VORN_LOG_ERR("%s %s: no time left of the %lld s deadline", what, request.unit, deadline.BudgetSeconds());
        return {};
    }
    BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus, call, left, error.get(), &reply);
    if (r < 0) {
        LogCallFailure(request, what, error.get(), r);
        return {};
    }
    return MessagePtr(reply);
}

// NOLINTNEXTLINE(cert-dcl50-cpp): the arguments go on to sd-bus's own C variadic appender.
MessagePtr CallManager(sd_bus* bus, const Deadline& deadline, const Request& request, const char* types, ...) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kManagerService, kManagerPath, kManagerInterface, request.method);
    const MessagePtr call(raw);
    if (r >= 0 && *types != '\0') {
        va_list arguments;
        va_start(arguments, types);
        r = sd_bus_message_appendv(call.get(), types, arguments);
        va_end(arguments);
    }
    if (r < 0) {
        VORN_LOG_ERR("%s %s: cannot build the call: %s", request.method, request.unit, vorn::ErrorText(-r).c_str());
        return {};
    }
    return CallBuilt(bus, deadline, request, request.method, call.get());
}

namespace {

// The answer to a Get of the unit's property, or null after one log line.
MessagePtr UnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* interface,
                        const char* property, const std::string& what) {
    char* rawPath = nullptr;
    int r = sd_bus_path_encode(kUnitPathPrefix, request.unit, &rawPath);
    const std::unique_ptr<char, FreeChars> path(rawPath);
    sd_bus_message* raw = nullptr;
    if (r >= 0) r = sd_bus_message_new_method_call(bus, &raw, kManagerService, path.get(), kPropertiesInterface, "Get");
    const MessagePtr call(raw);
    if (r >= 0) r = sd_bus_message_append(call.get(), "ss", interface, property);
    if (r < 0) {
        VORN_LOG_ERR("%s %s: cannot build the call: %s", what.c_str(), request.unit, vorn::ErrorText(-r).c_str());
        return {};
    }
    return CallBuilt(bus, deadline, request, what.c_str(), call.get());
}

}  // namespace

bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* property,
                     std::string* value) {
    return GetUnitProperty(bus, deadline, request, kUnitInterface, property, value);
}

bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* interface,
                     const char* property, std::string* value) {
    const std::string what = std::string("Get ") + property + " of";
    const MessagePtr reply = UnitProperty(bus, deadline, request, interface, property, what);
    if (!reply) return false;
    const char* text = nullptr;
    const int r = sd_bus_message_read(reply.get(), "v", "s", &text);
    if (r < 0) {
        VORN_LOG_ERR("%s %s: unexpected answer: %s", what.c_str(), request.unit, vorn::ErrorText(-r).c_str());
        return false;
    }
    *value = text;
    return true;
}

namespace {

// A number property of one of the unit object's interfaces, of the D-Bus type of its kind.
template <typename Number>
constexpr const char* kNumberType = std::is_same_v<Number, uint64_t> ? "t" : "u";
template <typename Number>
bool GetNumberProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* interface,
                       const char* property, Number* value) {
    const char* type = kNumberType<Number>;
    const std::string what = std::string("Get ") + property + " of";
    const MessagePtr reply = UnitProperty(bus, deadline, request, interface, property, what);
    if (!reply) return false;
    const int r = sd_bus_message_read(reply.get(), "v", type, value);
    if (r < 0) {
        VORN_LOG_ERR("%s %s: unexpected answer: %s", what.c_str(), request.unit, vorn::ErrorText(-r).c_str());
        return false;
    }
    return true;
}

}  // namespace

bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* interface,
                     const char* property, uint32_t* value) {
    return GetNumberProperty(bus, deadline, request, interface, property, value);
}

bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* property,
                     uint64_t* value) {
    return GetNumberProperty(bus, deadline, request, kUnitInterface, property, value);
}

bool GetUnitProperty(sd_bus* bus, const Deadline& deadline, const Request& request, const char* property,
                     std::vector<std::string>* values) {
    const std::string what = std::string("Get ") + property + " of";
    const MessagePtr reply = UnitProperty(bus, deadline, request, kUnitInterface, property, what);
    if (!reply) return false;
    char** list = nullptr;
    int r = sd_bus_message_enter_container(reply.get(), 'v', "as");
    if (r == 0) r = -EBADMSG;
    if (r > 0) r = sd_bus_message_read_strv(reply.get(), &list);
    if (r < 0) {
        VORN_LOG_ERR("%s %s: unexpected answer: %s", what.c_str(), request.unit, vorn::ErrorText(-r).c_str());
        return false;
    }
    const std::unique_ptr<char*, FreeStrv> owned(list);
    values->clear();
    for (char** item = list; item != nullptr && *item != nullptr; ++item) values->emplace_back(*item);
    return true;
}

}  // namespace vornsystemd

VORNSYSTEMD_EXPORT int VORNCSystemdLastFailureGet(char* detail, size_t size) noexcept {
    const vornsystemd::LastFailure& last = vornsystemd::tLastFailure;
    if (detail != nullptr && size > 0) {
        const size_t length = std::min(size - 1, last.detail.size());
        std::memcpy(detail, last.detail.data(), length);
        detail[length] = '\0';
    }
    return last.why;
}
