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

int Set(const Invocation& invocation) {
    int status = kExitOk;
    if (invocation.json) return UsageError(invocation, "--json belongs to \"conf\" alone");
    SSH_CONF conf{};
    bool anyList = false;
    for (const vornssh::SettingName& list : vornssh::kSettingNames) {
        if (!invocation.Has(list.option)) continue;  // an empty field: the file's lines stay
        const std::string& value = invocation.Option(list.option);
        if (value.empty()) return UsageError(invocation, std::string(list.option) + " needs a list (leave it out to keep the setting)");
        if (value.size() >= sizeof conf.ciphers) return UsageError(invocation, std::string(list.option) + " is longer than 1023 characters");
        if (const char* refusal = vornssh::SettingListRefusal(value)) {
            return UsageError(invocation, std::string(list.option) + " \"" + Printable(value) + "\" " + refusal);
        }
        std::memcpy(conf.*list.field, value.c_str(), value.size() + 1);
        anyList = true;
    }
    int seconds = 0;
    const bool trying = invocation.Has("--try");
    if (trying) {
        if (invocation.Has("--port")) return UsageError(invocation, "--try cannot be combined with --port");
        if (!anyList) return UsageError(invocation, "--try needs --ciphers, --kex or --macs");
        if (!ParseDecimal(invocation.Option("--try"), seconds) || seconds < 1 || seconds > kMaxTrySeconds) {
            return UsageError(invocation, "--try needs a number of seconds from 1 to " + std::to_string(kMaxTrySeconds));
        }
    }
    if (invocation.Has("--port")) {
        if (!ParseDecimal(invocation.Option("--port"), conf.port)) {
            return UsageError(invocation, "\"" + Printable(invocation.Option("--port")) + "\" is not a port number");
        }
        if (!PortIsInRange(invocation, conf.port, status)) return status;
    }
    if (!RunsAsRoot(invocation, status)) return status;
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
