// SPDX-License-Identifier: MIT
// sessions: the daemon processes that a kill or reload of a client reaches, exactly as the
// library decides it (its own scan, linked in): the listener and other PID namespaces excluded.
#include "ctl_verbs.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

struct Found {
    const std::string* key;
    std::vector<Session>* sessions;
};

void Collect(void* context, const vornssh::ClientProcess& process) {
    auto& found = *static_cast<Found*>(context);
    found.sessions->push_back({process.pid, *found.key, process.title, process.line});
}

std::string SessionsJson(const std::vector<Session>& sessions) {
    std::string json = "[";
    for (size_t i = 0; i < sessions.size(); ++i) {
        json += (i > 0 ? "," : "") + std::string("{\"pid\":") + std::to_string(sessions[i].pid) +
                ",\"key\":" + JsonString(sessions[i].key) + ",\"title\":" + JsonString(sessions[i].title) + "}";
    }
    return json + "]";
}

}  // namespace

SessionScan FindSessions(const std::string& key, std::vector<Session>& sessions) {
    Found found{&key, &sessions};
    switch (vornssh::ScanProcessesOfClient(key.c_str(), Collect, &found)) {
    case vornssh::ClientScan::Done: return SessionScan::Found;
    case vornssh::ClientScan::NotRegistered: return SessionScan::NotRegistered;
    case vornssh::ClientScan::Unreadable: return SessionScan::Unreadable;
    case vornssh::ClientScan::MatchesEveryDaemon: return SessionScan::SignalsNothing;
    case vornssh::ClientScan::NoProcessTable:
    case vornssh::ClientScan::OwnNamespaceUnknown:
    case vornssh::ClientScan::ProcessesHidden: break;
    }
    return SessionScan::NoProcessTable;
}

int RunSessions(const Invocation& invocation) {
    std::vector<Session> sessions;
    if (invocation.arguments.empty()) {
        // Every client, each once however many lines it has: a value that would reach every
        // daemon process reaches none.
        std::vector<Client> clients;
        if (!ReadClients(clients)) return LibraryFailure(invocation);
        for (size_t i = 0; i < clients.size(); ++i) {
            const Client& client = clients[i];
            if (i > 0 && clients[i - 1].key == client.key) continue;
            const SessionScan scan = FindSessions(client.key, sessions);
            if (scan == SessionScan::NoProcessTable) return LibraryFailure(invocation);
            if (scan == SessionScan::Unreadable) return LibraryFailure(invocation);
        }
    } else {
        const std::string& key = invocation.arguments[0];
        switch (FindSessions(key, sessions)) {
        case SessionScan::Found: break;
        case SessionScan::NotRegistered: return Failure(invocation, "\"" + Printable(key) + "\" is not registered");
        case SessionScan::SignalsNothing:
            return Failure(invocation,
                           "the value of \"" + Printable(key) +
                               "\" matches every daemon process, so a kill or reload of it signals nothing");
        case SessionScan::Unreadable:
        case SessionScan::NoProcessTable: return LibraryFailure(invocation);
        }
    }
    if (invocation.json) {
        Print(SessionsJson(sessions) + "\n");
        return kExitOk;
    }
    std::string out;
    for (const Session& s : sessions)
        out += std::to_string(s.pid) + "\t" + Printable(s.key) + "\t" + Printable(s.title) + "\n";
    Print(out);
    return kExitOk;
}

}  // namespace vornsshctl
