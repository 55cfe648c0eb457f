// SPDX-License-Identifier: MIT
// status: the registry with each client's sessions, the port, the daemon's state and its
// settings, on one screen.
#include <cstring>

#include "ctl_verbs.h"
#include "try_status.h"
#include "vornssh_shared.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

// A socket that starts the daemon's unit, and its state: while it listens, a connection starts
// the daemon.
struct SocketStatus {
    std::string unit;
    int state;
};

struct DaemonStatus {
    int state;
    std::vector<SocketStatus> sockets;
};

DaemonStatus ReadDaemonStatus() {
    const LogOnlyToSystemLog quiet;  // no answer is a state to show
    DaemonStatus daemon{VORNCSystemdActiveStatusGet(vornssh::kDaemonUnit), {}};
    if (daemon.state == VORNCSYSTEMD_STATE_NO_ANSWER || daemon.state == VORNCSYSTEMD_STATE_NOT_FOUND) return daemon;
    char names[4096];
    const int count = VORNCSystemdTriggeringSocketsGet(vornssh::kDaemonUnit, names, sizeof names);
    const char* name = names;
    for (int i = 0; i < count; ++i, name += std::strlen(name) + 1) {
        daemon.sockets.push_back({name, VORNCSystemdActiveStatusGet(name)});
    }
    return daemon;
}

struct ClientStatus {
    Client client;
    bool signalsNothing = false;  // its value matches every daemon process
    std::vector<Session> sessions;
};

std::string Json(const std::vector<ClientStatus>& clients, const SSH_CONF& conf, const DaemonStatus& daemon,
                 const Effective& effective) {
    std::string json = "{\"clients\":[";
    for (size_t i = 0; i < clients.size(); ++i) {
        const ClientStatus& c = clients[i];
        json += (i > 0 ? "," : "") + std::string("{\"key\":") + JsonString(c.client.key) +
                ",\"value\":" + JsonString(c.client.value) +
                ",\"signalsNothing\":" + (c.signalsNothing ? "true" : "false") + ",\"sessions\":[";
        for (size_t k = 0; k < c.sessions.size(); ++k) {
            json += (k > 0 ? "," : "") + std::string("{\"pid\":") + std::to_string(c.sessions[k].pid) +
                    ",\"title\":" + JsonString(c.sessions[k].title) + "}";
        }
        json += "]}";
    }
    json += "],\"port\":" + std::to_string(conf.port) + ",\"daemon\":{\"unit\":" + JsonString(vornssh::kDaemonUnit) +
            ",\"state\":" + JsonString(DaemonStateName(daemon.state)) + ",\"sockets\":[";
    for (size_t i = 0; i < daemon.sockets.size(); ++i) {
        json += (i > 0 ? "," : "") + std::string("{\"unit\":") + JsonString(daemon.sockets[i].unit) +
                ",\"state\":" + JsonString(DaemonStateName(daemon.sockets[i].state)) + "}";
    }
    json += "]},\"settings\":{" + SettingsJson(conf) + "},\"effective\":" + EffectiveJson(effective) +
            ",\"effectiveError\":" + (effective.known ? "null" : JsonString(effective.reason)) +
            ",\"try\":" + TryStatusJson() + "}\n";
    return json;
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
        out += c.sessions.empty()
                   ? "no session\n"
                   : std::to_string(c.sessions.size()) + (c.sessions.size() == 1 ? " session\n" : " sessions\n");
        for (const Session& s : c.sessions) out += "      " + std::to_string(s.pid) + "  " + Printable(s.title) + "\n";
    }
    out += std::string("Port (ssh_port in ") + vornssh::kSettingsFile + "): " + std::to_string(conf.port) + "\n";
    out += std::string("Daemon (") + vornssh::kDaemonUnit + "): " + DaemonStateName(daemon.state) + "\n";
    for (const SocketStatus& socket : daemon.sockets) {
        out += "  started by " + Printable(socket.unit) + ": " + DaemonStateName(socket.state) +
               (socket.state == VORNCSYSTEMD_STATE_ACTIVE ? " (a connection starts the daemon)\n" : "\n");
    }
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
    if (!ReadClients(registered)) return LibraryFailure(invocation);
    std::vector<ClientStatus> clients;
    std::vector<Session> found;  // the sessions of the key of the lines being filled
    int line = 0;                // the place of the line among its key's lines
    for (size_t i = 0; i < registered.size(); ++i) {
        const Client& client = registered[i];
        if (i == 0 || registered[i - 1].key != client.key) {
            found.clear();
            line = 0;
            const SessionScan scan = FindSessions(client.key, found);
            if (scan == SessionScan::NoProcessTable || scan == SessionScan::Unreadable)
                return LibraryFailure(invocation);
        }
        ClientStatus entry{
            client, vornssh::MatchesEveryDaemon(client.value.substr(0, vornssh::kClientValueSize - 1).c_str()), {}};
        for (const Session& session : found) {
            if (session.line == line) entry.sessions.push_back(session);
        }
        ++line;
        clients.push_back(entry);
    }
    SSH_CONF conf{};
    ClearPlatformError();
    if (VORNServiceSSHConfGet(&conf) < 0) return LibraryFailure(invocation);
    // A machine without a service manager still has a registry to show: no answer is a state.
    const DaemonStatus daemon = ReadDaemonStatus();
    const Effective effective = ReadEffective(conf);
    Print(invocation.json ? Json(clients, conf, daemon, effective)
                          : Text(clients, conf, daemon, effective) + TryStatusText());
    return kExitOk;
}

}  // namespace vornsshctl
