// SPDX-License-Identifier: MIT
// status: the registry with each client's sessions, the port beside the daemon's own, the
// daemon's unit as an administrator looks for it, a try of its settings, and its settings, on one
// screen.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "ctl_verbs.h"
#include "try_status.h"
#include "vornssh_shared.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

// What the daemon's configuration is to the daemon: accepted, refused (with its words), or unknown.
struct Verdict {
    int accepted = -1;  // 1, 0, -1: unknown
    std::string words;  // refused: its first line; unknown: why
};

Verdict JudgeConfiguration() {
    Verdict verdict;
    // The daemon reads its host keys before it judges anything.
    if (geteuid() != 0) {
        verdict.words = "only root can ask the daemon (sshd -t reads the host keys)";
        return verdict;
    }
    const DaemonCheck check = RunDaemonCheck();
    if (!check.ran) {
        verdict.words = std::string("OpenSSH's daemon (") + kSshdProgram + ") is not installed";
        return verdict;
    }
    verdict.accepted = check.accepted ? 1 : 0;
    if (!check.accepted) {
        const std::vector<std::string_view> lines = TextLines(check.output);
        std::string_view first = lines.empty() ? std::string_view() : lines.front();
        if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
        verdict.words = Printable(first);
    }
    return verdict;
}

struct DaemonStatus {
    DaemonUnit unit;
    Verdict configuration;
    // The configuration changed after the daemon became active: it runs with older settings.
    bool restartPending = false;
    time_t changed = 0;
};

DaemonStatus ReadDaemonStatus() {
    DaemonStatus daemon {ReadDaemonUnit(true), JudgeConfiguration(), false, 0};
    struct stat config {};
    if (daemon.unit.state == VORNCSYSTEMD_STATE_ACTIVE && daemon.unit.since != 0 &&
        stat(vornssh::kSshdConfig, &config) == 0) {
        daemon.changed = config.st_mtime;
        const unsigned long seconds = static_cast<unsigned long>(config.st_mtim.tv_sec);
        const unsigned long microseconds = static_cast<unsigned long>(config.st_mtim.tv_nsec / 1000);
        daemon.restartPending = seconds > daemon.unit.since ||
                                (seconds == daemon.unit.since && microseconds > daemon.unit.sinceMicroseconds);
    }
    return daemon;
}

// A time for people (the local time and its zone), or for programs (ISO 8601 in UTC).
std::string TimeText(time_t when, bool forPrograms) {
    struct tm parts {};
    char text[64] = {};
    const size_t length =
        forPrograms
            ? (gmtime_r(&when, &parts) != nullptr ? std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) : 0)
            : (localtime_r(&when, &parts) != nullptr ? std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &parts)
                                                     : 0);
    return length > 0 ? std::string(text, length) : std::to_string(when);
}
std::string LocalTime(time_t when) { return TimeText(when, false); }
std::string UtcTime(time_t when) { return TimeText(when, true); }

struct ClientStatus {
    Client client;
    bool signalsNothing = false;  // its value matches every daemon process
    // Only the sessions that belong to this line of the registry; a key with several lines has one
    // ClientStatus for each.
    std::vector<Session> sessions;
};

// The stored port beside the daemon's own: the daemon does not read the stored one.
bool PortDiffers(const SSH_CONF& conf, const Effective& effective) {
    return effective.known &&
           std::find(effective.ports.begin(), effective.ports.end(), conf.port) == effective.ports.end();
}

std::string JsonOrNull(bool known, const std::string& json) { return known ? json : "null"; }

std::string DaemonJson(const DaemonStatus& daemon) {
    const DaemonUnit& unit = daemon.unit;
    const bool answered = unit.state != VORNCSYSTEMD_STATE_NO_ANSWER;
    std::string json =
        "{\"unit\":" + JsonString(unit.name) + ",\"name\":" + JsonString(vornssh::kDaemonUnit) +
        ",\"state\":" + JsonString(DaemonStateName(unit.state)) +
        ",\"noAnswer\":" + JsonOrNull(!answered, JsonString(unit.why)) +
        ",\"enabled\":" + JsonOrNull(!unit.fileState.empty(), JsonString(unit.fileState)) +
        ",\"mainPid\":" + std::to_string(unit.mainPid) +
        ",\"since\":" + JsonOrNull(unit.since != 0, JsonString(UtcTime(static_cast<time_t>(unit.since)))) +
        ",\"restartPending\":" + (daemon.restartPending ? "true" : "false") + ",\"configuration\":{\"accepted\":" +
        (daemon.configuration.accepted < 0 ? "null"
         : daemon.configuration.accepted   ? "true"
                                           : "false") +
        ",\"error\":" + JsonOrNull(daemon.configuration.accepted != 1, JsonString(daemon.configuration.words)) +
        "},\"sockets\":[";
    for (size_t i = 0; i < unit.sockets.size(); ++i) {
        json += (i > 0 ? "," : "") + std::string("{\"unit\":") + JsonString(unit.sockets[i].unit) +
                ",\"state\":" + JsonString(DaemonStateName(unit.sockets[i].state)) + "}";
    }
    return json + "]}";
}

std::string Json(const std::vector<ClientStatus>& clients, const SSH_CONF& conf, const DaemonStatus& daemon,
                 const Effective& effective) {
    std::string json = "{\"version\":" + std::to_string(kJsonVersion) + ",\"clients\":[";
    for (size_t i = 0; i < clients.size(); ++i) {
        const ClientStatus& c = clients[i];
        json += (i > 0 ? "," : "") + std::string("{\"key\":") + JsonString(c.client.key) +
                ",\"value\":" + JsonString(c.client.value) +
                ",\"signalsNothing\":" + (c.signalsNothing ? "true" : "false") + ",\"sessions\":[";
        for (size_t k = 0; k < c.sessions.size(); ++k) {
            json += (k > 0 ? "," : "") + std::string("{\"pid\":") + std::to_string(c.sessions[k].pid) +
                    ",\"title\":" + JsonString(c.sessions[k].title) +
                    ",\"own\":" + (IsOwnSession(c.sessions[k].pid) ? "true" : "false") + "}";
        }
        json += "]}";
    }
    json += "],\"port\":" + std::to_string(conf.port) +
            ",\"daemonPorts\":" + JsonOrNull(effective.known, PortsJson(effective)) +
            ",\"portDiffers\":" + (PortDiffers(conf, effective) ? "true" : "false") +
            ",\"daemon\":" + DaemonJson(daemon) + ",\"try\":" + TryStatusJson();
    json += ",\"settings\":{" + SettingsJson(conf) + "},\"effective\":" + EffectiveJson(effective) +
            ",\"effectiveError\":" + (effective.known ? "null" : JsonString(effective.reason)) + "}\n";
    return json;
}

// The daemon's line: its real unit, its state and since when, enabled or not, its main process.
std::string DaemonLines(const DaemonStatus& daemon) {
    const DaemonUnit& unit = daemon.unit;
    std::string out =
        "Daemon (" + Printable(unit.name) +
        (unit.name != vornssh::kDaemonUnit ? std::string(", the unit behind ") + vornssh::kDaemonUnit : "") +
        "): " + DaemonStateName(unit.state);
    if (unit.state == VORNCSYSTEMD_STATE_NO_ANSWER) {
        out += ": " +
               (unit.why.empty() ? "the service manager did not answer (the reason is in the system log)" : unit.why);
    }
    if (unit.state == VORNCSYSTEMD_STATE_ACTIVE && unit.since != 0) {
        out += " since " + LocalTime(static_cast<time_t>(unit.since));
    }
    if (!unit.fileState.empty()) out += ", " + Printable(unit.fileState);
    if (unit.mainPid != 0) out += ", main process " + std::to_string(unit.mainPid);
    out += "\n";
    for (const SocketStatus& socket : unit.sockets) {
        out += "  started by " + Printable(socket.unit) + ": " + DaemonStateName(socket.state) +
               (socket.state == VORNCSYSTEMD_STATE_ACTIVE ? " (a connection starts the daemon)\n" : "\n");
    }
    if (daemon.restartPending) {
        out += std::string("  restart pending: ") + vornssh::kSshdConfig + " changed at " + LocalTime(daemon.changed) +
               ", after the daemon started\n";
    }
    if (daemon.configuration.accepted == 0) {
        out += std::string("  the daemon refuses its configuration (sshd -t): ") + daemon.configuration.words + "\n";
    }
    return out;
}

std::string Text(const std::vector<ClientStatus>& clients, const SSH_CONF& conf, const DaemonStatus& daemon,
                 const Effective& effective) {
    std::string out = std::string("Clients (") + vornssh::kReferenceFile + "):" + (clients.empty() ? " none\n" : "\n");
    for (const ClientStatus& c : clients) {
        out += "  " + Printable(c.client.key) + " = \"" + Printable(c.client.value) + "\": ";
        if (c.signalsNothing) {
            out += "its value matches every daemon process; a kill or reload signals nothing\n";
            continue;
        }
        out += c.sessions.empty() ? "no session\n" : SessionCount(c.sessions.size()) + "\n";
        for (const Session& s : c.sessions) {
            out += "      " + std::to_string(s.pid) + "  " + Printable(s.title) +
                   (IsOwnSession(s.pid) ? "  (your session)\n" : "\n");
        }
    }
    out += std::string("Port (ssh_port in ") + vornssh::kSettingsFile + "): " + std::to_string(conf.port) +
           (PortDiffers(conf, effective) ? "; the daemon listens on " + EffectivePorts(effective) +
                                               " (they differ: the daemon does not read the stored port)\n"
                                         : "\n");
    out += DaemonLines(daemon) + TryStatusText();
    out += std::string("Settings (") + vornssh::kSshdConfig + "):\n";
    for (const vornssh::SettingName& name : vornssh::kSettingNames) {
        const char* value = conf.*name.field;
        out += std::string("  ") + name.keyword + " " +
               (value[0] != '\0' ? Printable(value) : "(not set: the daemon's default)") + "\n";
    }
    // Where each list comes from; the lists in full are conf --effective's.
    if (!effective.known) return out + "Effective (sshd -T): unknown: " + effective.reason + "\n";
    out += "Effective (sshd -T; in full: " + std::string(kProgram) + " conf --effective):\n  Port " +
           EffectivePorts(effective) + "\n";
    for (size_t i = 0; i < std::size(vornssh::kSettingNames); ++i) {
        const EffectiveList& list = effective.lists[i];
        out += std::string("  ") + vornssh::kSettingNames[i].keyword + " " +
               (list.differs ? EffectiveOrigin(list) : "as set") + "\n";
    }
    return out;
}

}  // namespace

int RunStatus(const Invocation& invocation) {
    std::vector<Client> registered;
    if (!ReadClients(registered)) return LibraryFailure(invocation, vornssh::kReferenceFile);
    std::vector<ClientStatus> clients;
    std::vector<Session> found;  // the sessions of the key of the lines being filled
    int line = 0;                // the place of the line among its key's lines
    for (size_t i = 0; i < registered.size(); ++i) {
        const Client& client = registered[i];
        if (i == 0 || registered[i - 1].key != client.key) {
            found.clear();
            line = 0;
            const SessionScan scan = FindSessions(client.key, found);
            if (scan == SessionScan::NoProcessTable) return Failure(invocation, kNoProcessTable);
            if (scan == SessionScan::Unreadable) return LibraryFailure(invocation, vornssh::kReferenceFile);
        }
        ClientStatus entry {
            client, vornssh::MatchesEveryDaemon(client.value.substr(0, vornssh::kClientValueSize - 1).c_str()), {}};
        for (const Session& session : found) {
            if (session.line == line) entry.sessions.push_back(session);
        }
        ++line;
        clients.push_back(entry);
    }
    SSH_CONF conf {};
    ClearPlatformError();
    if (VORNServiceSSHConfGet(&conf) < 0) return LibraryFailure(invocation);
    // A machine without a service manager still has a registry to show: no answer is a state.
    const DaemonStatus daemon = ReadDaemonStatus();
    const Effective effective = ReadEffective(conf);
    Print(invocation.json ? Json(clients, conf, daemon, effective) : Text(clients, conf, daemon, effective));
    return kExitOk;
}

}  // namespace vornsshctl
