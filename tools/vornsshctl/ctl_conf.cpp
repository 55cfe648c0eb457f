// SPDX-License-Identifier: MIT
// conf, conf set: the settings record, the port and the daemon's cipher, key-exchange and MAC
// lists.
#include <cstdio>
#include <cstring>

#include "ctl_verbs.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

constexpr int kMaxTrySeconds = 3600;

int Show(const Invocation& invocation) {
    SSH_CONF conf{};
    if (VORNServiceSSHConfGet(&conf) < 0) return LibraryFailure(invocation);
    if (invocation.json) {
        Print("{\"port\":" + std::to_string(conf.port) + "," + SettingsJson(conf) + "}\n");
        return kExitOk;
    }
    std::string out = "Port " + std::to_string(conf.port) + "\n";
    for (const vornssh::SettingName& name : vornssh::kSettingNames) {
        const char* value = conf.*name.field;
        out += value[0] != '\0' ? std::string(name.keyword) + " " + Printable(value) + "\n"
                                : std::string("# ") + name.keyword + " not set: the daemon's default\n";
    }
    Print(out);
    return kExitOk;
}

// The lists given as options, checked by the library's own rules, into conf; a usage error
// into status otherwise. anyList tells whether one was given.
bool ReadLists(const Invocation& invocation, SSH_CONF& conf, bool& anyList, int& status) {
    for (const vornssh::SettingName& list : vornssh::kSettingNames) {
        if (!invocation.Has(list.option)) continue;  // an empty field: the file's lines stay
        const std::string& value = invocation.Option(list.option);
        const std::string option = list.option;
        if (value.empty()) {
            status = UsageError(invocation, option + " needs a list (leave it out to keep the setting)");
        } else if (value.size() >= sizeof conf.ciphers) {
            status = UsageError(invocation, option + " is longer than 1023 characters");
        } else if (const char* refusal = vornssh::SettingListRefusal(value)) {
            status = UsageError(invocation, option + " \"" + Printable(value) + "\" " + refusal);
        } else {
            std::memcpy(conf.*list.field, value.c_str(), value.size() + 1);
            anyList = true;
            continue;
        }
        return false;
    }
    return true;
}

// The seconds of --try; a usage error into status where they or the options around them do not fit.
bool ReadTrySeconds(const Invocation& invocation, bool anyList, int& seconds, int& status) {
    if (invocation.Has("--port")) {
        status = UsageError(invocation, "--try cannot be combined with --port");
    } else if (!anyList) {
        status = UsageError(invocation, "--try needs --ciphers, --kex, --macs or --policy");
    } else if (!ParseDecimal(invocation.Option("--try"), seconds) || seconds < 1 || seconds > kMaxTrySeconds) {
        status = UsageError(invocation, "--try needs a number of seconds from 1 to " + std::to_string(kMaxTrySeconds));
    } else {
        return true;
    }
    return false;
}

// The port of --port into conf; a usage error into status where it is none.
bool ReadPort(const Invocation& invocation, SSH_CONF& conf, int& status) {
    if (!ParseDecimal(invocation.Option("--port"), conf.port)) {
        status = UsageError(invocation, "\"" + Printable(invocation.Option("--port")) + "\" is not a port number");
        return false;
    }
    return PortIsInRange(invocation, conf.port, status);
}

int Set(const Invocation& invocation) {
    int status = kExitOk;
    if (invocation.json) return UsageError(invocation, "--json belongs to \"conf\" alone");
    SSH_CONF conf{};
    bool anyList = false;
    if (!ReadLists(invocation, conf, anyList, status)) return status;
    const bool policy = invocation.Has("--policy");
    if (policy && anyList) return UsageError(invocation, "--policy cannot be combined with --ciphers, --kex or --macs");
    if (policy && !PolicyIsKnown(invocation, invocation.Option("--policy"), status)) return status;
    anyList = anyList || policy;
    int seconds = 0;
    const bool trying = invocation.Has("--try");
    if (trying && !ReadTrySeconds(invocation, anyList, seconds, status)) return status;
    if (invocation.Has("--port") && !ReadPort(invocation, conf, status)) return status;
    if (!RunsAsRoot(invocation, status)) return status;
    // The policy's lists then take the path of lists given by name.
    if (policy && !PolicyLists(invocation, invocation.Option("--policy"), conf, status)) return status;
    ClearPlatformError();
    if (!invocation.Has("--port") && VORNServiceSSHPortGet(&conf.port) < 0) {
        // Without --port the stored port is kept, so it must be known.
        return LibraryFailure(invocation);
    }
    if (trying) {
        if (invocation.Has("--no-check")) return UsageError(invocation, "--try cannot be combined with --no-check");
        return TryConfSet(invocation, conf, seconds);
    }
    if (!invocation.Has("--no-check")) return CheckedConfSet(invocation, conf);
    ClearPlatformError();
    if (VORNServiceSSHConfSet(&conf) < 0) return LibraryFailure(invocation);
    return kExitOk;
}

}  // namespace

int RunConf(const Invocation& invocation) {
    if (!invocation.arguments.empty()) return Set(invocation);  // "set": the verb's count checked the word
    for (const std::string& option : ConfValueOptions()) {
        if (invocation.Has(option)) return UsageError(invocation, option + " belongs to \"conf set\"");
    }
    if (invocation.Has("--no-check")) return UsageError(invocation, "--no-check belongs to \"conf set\"");
    return Show(invocation);
}

std::vector<std::string> ConfValueOptions() {
    std::vector<std::string> options = {"--port"};
    for (const vornssh::SettingName& name : vornssh::kSettingNames) options.emplace_back(name.option);
    options.emplace_back("--policy");
    options.emplace_back("--try");
    return options;
}

std::string SettingsJson(const SSH_CONF& conf) {
    std::string json;
    for (const vornssh::SettingName& name : vornssh::kSettingNames) {
        json += (json.empty() ? "\"" : ",\"") + std::string(name.jsonName) + "\":" + JsonString(conf.*name.field);
    }
    return json;
}

}  // namespace vornsshctl
