// SPDX-License-Identifier: MIT
// conf, conf set: the settings record, the port and the daemon's cipher, key-exchange and MAC
// lists.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "confirm_channel.h"
#include "ctl_verbs.h"
#include "try_status.h"
#include "vorn/fileio.h"
#include "vorn/unique_fd.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

constexpr int kMaxTrySeconds = 3600;

int Show(const Invocation& invocation) {
    SSH_CONF conf{};
    if (VORNServiceSSHConfGet(&conf) < 0) return LibraryFailure(invocation);
    const bool withEffective = invocation.Has("--effective");
    Effective effective;
    if (withEffective) {
        effective = ReadEffective(conf);
        if (!effective.known) return Failure(invocation, effective.reason);
    }
    if (invocation.json) {
        Print("{\"port\":" + std::to_string(conf.port) + "," + SettingsJson(conf) +
              (withEffective ? ",\"effective\":" + EffectiveJson(effective) : "") + ",\"tried\":" + TriedListsJson() +
              "}\n");
        return kExitOk;
    }
    std::string out = "Port " + std::to_string(conf.port) + "\n";
    // Each effective value as a comment below the line it belongs to, so that the output stays
    // configuration lines; the daemon's port is not the stored one above it.
    if (withEffective) out += "# effective Port " + EffectivePorts(effective) + "\n";
    for (size_t i = 0; i < std::size(vornssh::kSettingNames); ++i) {
        const vornssh::SettingName& name = vornssh::kSettingNames[i];
        const char* value = conf.*name.field;
        out += value[0] != '\0' ? std::string(name.keyword) + " " + Printable(value) + "\n"
                                : std::string("# ") + name.keyword + " not set: the daemon's default\n";
        out += TriedListComment(i);
        if (!withEffective) continue;
        const EffectiveList& list = effective.lists[i];
        out += std::string("# effective ") + name.keyword + " " + Printable(list.value) +
               (list.differs ? ": " + EffectiveOrigin(list) : std::string()) + "\n";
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

// Each list given (and the port) as it is and as it would be, before anything is written.
bool PrintChange(const Invocation& invocation, const SSH_CONF& conf, int& status) {
    SSH_CONF now{};
    ClearPlatformError();
    if (VORNServiceSSHConfGet(&now) < 0) {
        status = LibraryFailure(invocation);
        return false;
    }
    const auto line = [](const std::string& name, const std::string& old, const std::string& next) {
        return name + ": " + old + (old == next ? " (unchanged)" : " -> " + next) + "\n";
    };
    std::string out;
    if (invocation.Has("--port")) {
        out += line(std::string("Port (ssh_port in ") + vornssh::kSettingsFile + ")", std::to_string(now.port),
                    std::to_string(conf.port));
    }
    for (const vornssh::SettingName& name : vornssh::kSettingNames) {
        const char* next = conf.*name.field;
        if (next[0] == '\0') continue;  // left as it is
        const char* old = now.*name.field;
        out += line(name.keyword, old[0] != '\0' ? Printable(old) : "(not set: the daemon's default)", Printable(next));
    }
    Print(out);
    return true;
}

// --dry-run: the daemon's verdict on the file as the rewrite would make it, judged in a file of
// root's own folder; nothing of the system's is written.
int DryRun(const Invocation& invocation, const SSH_CONF& conf) {
    std::string current, next;
    {
        const vorn::UniqueFd fd(open(vornssh::kSshdConfig, O_RDONLY | O_CLOEXEC));
        if (!fd || !vorn::ReadAll(fd.get(), current)) {
            return Failure(invocation, std::string("cannot read ") + vornssh::kSshdConfig + ": " +
                                           std::strerror(errno) + "; nothing was written");
        }
    }
    if (!vornssh::RewrittenConfig(current, conf, next)) {
        return Failure(invocation, std::string(vornssh::kSshdConfig) +
                                       " holds a NUL byte, which the rewrite refuses; nothing was written");
    }
    if (invocation.Has("--no-check")) {
        Print("Not checked (--no-check); nothing was written.\n");
        return kExitOk;
    }
    if (access(kSshdProgram, X_OK) != 0) {
        return Failure(invocation, std::string("OpenSSH's daemon (") + kSshdProgram +
                                       ") is not installed to check the change; nothing was written");
    }
    std::string problem;
    const vorn::UniqueFd folder = OpenStateFolder(true, problem);
    if (!folder) return Failure(invocation, problem + "; nothing was written");
    constexpr char kName[] = "sshd_config.dry-run";
    const std::string path = std::string(kStateFolder) + "/" + kName;
    struct stat owner {};
    owner.st_mode = S_IFREG | 0600;
    const iovec part{next.data(), next.size()};
    if (vorn::ReplaceFile(folder.get(), kName, owner, std::span<const iovec>(&part, 1)) != vorn::ReplaceStep::Done) {
        return Failure(invocation, "cannot write " + path + ": " + std::strerror(errno) + "; nothing was written");
    }
    DaemonCheck check = RunDaemonCheck("-t", path.c_str());
    unlinkat(folder.get(), kName, 0);
    if (check.accepted) {
        Print("sshd -t accepts the file as it would be; nothing was written.\n");
        return kExitOk;
    }
    // The daemon names the file it read: the one it stands for.
    for (size_t at; (at = check.output.find(path)) != std::string::npos;) {
        check.output.replace(at, path.size(), vornssh::kSshdConfig);
    }
    Print(DaemonCheckText(check.output));
    return Failure(invocation, "sshd -t refuses the file as it would be; nothing was written");
}

// The change once its words are known: shown first on a terminal, only judged with --dry-run,
// tried for seconds (0: not tried), checked unless --no-check.
int Apply(const Invocation& invocation, const SSH_CONF& conf, int seconds) {
    int status = kExitOk;
    const bool dryRun = invocation.Has("--dry-run");
    if ((dryRun || isatty(STDOUT_FILENO) == 1) && !PrintChange(invocation, conf, status)) return status;
    if (dryRun) return DryRun(invocation, conf);
    if (seconds > 0) return TryConfSet(invocation, conf, seconds);
    if (!invocation.Has("--no-check")) return CheckedConfSet(invocation, conf);
    ClearPlatformError();
    if (VORNServiceSSHConfSet(&conf) < 0) return LibraryFailure(invocation);
    return kExitOk;
}

int Set(const Invocation& invocation) {
    int status = kExitOk;
    if (invocation.json) return UsageError(invocation, "--json belongs to \"conf\" alone");
    if (invocation.Has("--effective")) return UsageError(invocation, "--effective belongs to \"conf\" alone");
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
    if (trying && invocation.Has("--no-check"))
        return UsageError(invocation, "--try cannot be combined with --no-check");
    return Apply(invocation, conf, trying ? seconds : 0);
}

}  // namespace

int RunConf(const Invocation& invocation) {
    if (!invocation.arguments.empty()) return Set(invocation);  // "set": the verb's count checked the word
    for (const std::string& option : ConfValueOptions()) {
        if (invocation.Has(option)) return UsageError(invocation, option + " belongs to \"conf set\"");
    }
    for (const char* flag : {"--no-check", "--dry-run"}) {
        if (invocation.Has(flag)) return UsageError(invocation, flag + std::string(" belongs to \"conf set\""));
    }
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
