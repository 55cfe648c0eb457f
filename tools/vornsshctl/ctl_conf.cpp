// SPDX-License-Identifier: MIT
// conf, conf set: the settings record, the port and the daemon's cipher, key-exchange and MAC
// lists.
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
    SSH_CONF conf {};
    if (VORNServiceSSHConfGet(&conf) < 0) return LibraryFailure(invocation);
    const bool withEffective = invocation.Has("--effective");
    Effective effective;
    if (withEffective) {
        effective = ReadEffective(conf);
        if (!effective.known) return Failure(invocation, effective.reason);
    }
    if (invocation.json) {
        Print("{\"version\":" + std::to_string(kJsonVersion) + ",\"port\":" + std::to_string(conf.port) + "," +
              SettingsJson(conf) + (withEffective ? ",\"effective\":" + EffectiveJson(effective) : "") +
              ",\"tried\":" + TriedListsJson() + "}\n");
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

// What is wrong with the way a list is written, before its names are looked at: the daemon's
// "+", "-" or "^" may stand first, then names between single commas. "" when nothing is.
std::string ListSyntaxProblem(const std::string& list) {
    const std::string names = !list.empty() && std::strchr("+-^", list.front()) != nullptr ? list.substr(1) : list;
    if (names.empty()) return "names no algorithm";
    if (names.back() == ',') return "ends with a comma";
    if (names.front() == ',' || names.find(",,") != std::string::npos) return "holds an empty name";
    return "";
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
        } else if (std::string problem = ListSyntaxProblem(value); !problem.empty()) {
            status = UsageError(invocation, (option + " \"" + Printable(value) + "\" ").append(problem));
        } else {
            std::memcpy(conf.*list.field, value.c_str(), value.size() + 1);
            anyList = true;
            continue;
        }
        return false;
    }
    return true;
}

// Whether the daemon's OpenSSH offers name: exactly, or in a list that removes names ("-"), as a
// pattern that matches one it offers.
bool Offered(const std::vector<std::string>& offered, const std::string& name, bool removing) {
    if (std::find(offered.begin(), offered.end(), name) != offered.end()) return true;
    if (!removing || name.find_first_of("*?") == std::string::npos) return false;
    return std::any_of(offered.begin(), offered.end(),
                       [&name](const std::string& known) { return fnmatch(name.c_str(), known.c_str(), 0) == 0; });
}

// Each name of the lists given by name against what this daemon's OpenSSH offers, before
// anything is written: a typo would be written, refused by the daemon's check and put back, or
// with --no-check stay for the daemon's next start to refuse. Where OpenSSH cannot answer for the
// daemon (no client, another release), the daemon's own check after the rewrite remains.
bool NamesAreOffered(const Invocation& invocation, const SSH_CONF& conf, int& status) {
    OfferedLists offered;
    if (std::string why; !OfferedAlgorithms(offered, why)) return true;
    for (size_t i = 0; i < std::size(vornssh::kSettingNames); ++i) {
        const vornssh::SettingName& list = vornssh::kSettingNames[i];
        const std::string value = conf.*list.field;
        if (value.empty()) continue;
        const bool removing = value.front() == '-';
        const std::string names = std::strchr("+-^", value.front()) != nullptr ? value.substr(1) : value;
        std::string unknown;
        for (size_t start = 0; start <= names.size();) {
            const size_t end = std::min(names.find(',', start), names.size());
            const std::string name = names.substr(start, end - start);
            if (!Offered(offered[i], name, removing))
                unknown += (unknown.empty() ? "\"" : ", \"") + Printable(name) + "\"";
            start = end + 1;
        }
        if (unknown.empty()) continue;
        status =
            UsageError(invocation, std::string(list.option) + " names " + unknown +
                                       ", which this daemon's OpenSSH does not offer (ssh -Q " + OfferedQuery(i) + ")");
        return false;
    }
    return true;
}

// What a change did to the lists, and whether any changed: "changed Ciphers and MACs in FILE".
std::string ListsChanged(const SSH_CONF& before, const SSH_CONF& after) {
    std::vector<std::string> changed;
    for (const vornssh::SettingName& list : vornssh::kSettingNames) {
        if (std::strcmp(before.*list.field, after.*list.field) != 0) changed.emplace_back(list.keyword);
    }
    if (changed.empty()) return std::string("no list changed in ") + vornssh::kSshdConfig;
    std::string text = "changed ";
    for (size_t i = 0; i < changed.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == changed.size() ? " and " : ", ") + changed[i];
    }
    return text + " in " + vornssh::kSshdConfig + "; the daemon was not restarted (vornsshctl restart applies " +
           (changed.size() == 1 ? "it" : "them") + ")";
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
void PrintChange(const Invocation& invocation, const SSH_CONF& now, const SSH_CONF& conf) {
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
}

// --dry-run: the daemon's verdict on the file as the rewrite would make it, judged in a file of
// root's own folder; nothing of the system's is written.
int DryRun(const Invocation& invocation, const SSH_CONF& conf) {
    std::string current, next;
    {
        const vorn::UniqueFd fd(open(vornssh::kSshdConfig, O_RDONLY | O_CLOEXEC));
        if (!fd || !vorn::ReadAll(fd.get(), current)) {
            return Failure(invocation, std::string("cannot read ") + vornssh::kSshdConfig + ": " + SystemWords(errno) +
                                           "; nothing was written");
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
    const iovec part {next.data(), next.size()};
    if (vorn::ReplaceFile(folder.get(), kName, owner, std::span<const iovec>(&part, 1)) != vorn::ReplaceStep::Done) {
        return Failure(invocation, "cannot write " + path + ": " + SystemWords(errno) + "; nothing was written");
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
    ShowDaemonWords(check.output);
    return Failure(invocation, "sshd -t refuses the file as it would be; nothing was written");
}

// The line of a change that was made: the port's part, and the lists' where lists were given.
std::string ChangeText(const Invocation& invocation, const SSH_CONF& before, const SSH_CONF& wanted, bool anyList,
                       size_t ended) {
    std::string text;
    if (invocation.Has("--port")) {
        text = wanted.port != before.port ? PortChangeText(wanted.port, ended)
                                          : "ssh_port is " + std::to_string(wanted.port) + " already";
    }
    if (!anyList) return text;
    SSH_CONF after {};
    const std::string lists = VORNServiceSSHConfGet(&after) == 0
                                  ? ListsChanged(before, after)
                                  : std::string("rewrote ") + vornssh::kSshdConfig + " (it cannot be read back)";
    return text.empty() ? lists : text + "; " + lists;
}

// What conf set is asked to do, its options read and checked by the rules that need no root.
struct SetRequest {
    SSH_CONF conf {};
    bool byName = false;   // lists given by name
    bool policy = false;   // --policy
    bool anyList = false;  // either
    bool trying = false;   // --try
    int seconds = 0;
};

// A usage error into status where the options do not fit.
bool ReadSetRequest(const Invocation& invocation, SetRequest& request, int& status) {
    const auto refuse = [&](const std::string& problem) {
        status = UsageError(invocation, problem);
        return false;
    };
    if (invocation.json) return refuse("--json belongs to \"conf\" alone");
    if (invocation.Has("--effective")) return refuse("--effective belongs to \"conf\" alone");
    if (!ReadLists(invocation, request.conf, request.byName, status)) return false;
    request.policy = invocation.Has("--policy");
    request.anyList = request.byName || request.policy;
    request.trying = invocation.Has("--try");
    if (request.policy && request.byName) return refuse("--policy cannot be combined with --ciphers, --kex or --macs");
    if (request.policy && !PolicyIsKnown(invocation, invocation.Option("--policy"), status)) return false;
    if (!request.anyList && !invocation.Has("--port")) {
        return refuse("nothing to set: give --port, --ciphers, --kex, --macs or --policy");
    }
    if (request.trying && !ReadTrySeconds(invocation, request.anyList, request.seconds, status)) return false;
    if (request.trying && invocation.Has("--no-check")) return refuse("--try cannot be combined with --no-check");
    if (invocation.Has("--port") && !ReadPort(invocation, request.conf, status)) return false;
    return !request.byName || invocation.Has("--no-check") || NamesAreOffered(invocation, request.conf, status);
}

int Set(const Invocation& invocation) {
    int status = kExitOk;
    SetRequest request;
    if (!ReadSetRequest(invocation, request, status) || !RunsAsRoot(invocation, status)) return status;
    SSH_CONF& conf = request.conf;
    // The policy's lists then take the path of lists given by name.
    if (request.policy && !PolicyLists(invocation, invocation.Option("--policy"), conf, status)) return status;
    SSH_CONF before {};
    ClearPlatformError();
    // Without --port the stored port is kept, so it must be known; the lists are for the line.
    if (VORNServiceSSHConfGet(&before) < 0) return LibraryFailure(invocation);
    if (!invocation.Has("--port")) conf.port = before.port;
    // Shown first on a terminal; --dry-run only judges it.
    const bool dryRun = invocation.Has("--dry-run");
    if (dryRun || isatty(STDOUT_FILENO) == 1) PrintChange(invocation, before, conf);
    if (dryRun) return DryRun(invocation, conf);
    if (request.trying) return TryConfSet(invocation, conf, request.seconds);
    std::vector<Session> ended;
    if (conf.port != before.port && !PortChangeSparesOwnSession(invocation, ended, status)) return status;
    if (!invocation.Has("--no-check")) {
        status = CheckedConfSet(invocation, conf);
    } else {
        ClearPlatformError();
        if (VORNServiceSSHConfSet(&conf) < 0) status = LibraryFailure(invocation);
    }
    if (status == kExitOk) Said(ChangeText(invocation, before, conf, request.anyList, ended.size()));
    return status;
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
        json += (json.empty() ? "\"" : ",\"") + std::string(name.jsonName) + "\":" + JsonList(conf.*name.field);
    }
    return json;
}

}  // namespace vornsshctl
