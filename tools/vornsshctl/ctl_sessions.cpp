// SPDX-License-Identifier: MIT
// sessions: the daemon processes that a kill or reload of a client reaches, exactly as the
// library decides it (its own scan, linked in): the listener and other PID namespaces excluded.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "ctl_verbs.h"
#include "vorn/fileio.h"
#include "vorn/unique_fd.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

// What Collect needs besides the process, passed through the scan's untyped context. Both pointers
// are borrowed from the caller of FindSessions and must stay valid until the scan returns.
struct Found {
    const std::string* key;
    std::vector<Session>* sessions;
};

// Called back by the scan for a process of the client. The cast is unchecked, so the context must
// be the Found that FindSessions passes.
void Collect(void* context, const vornssh::ClientProcess& process) {
    auto& found = *static_cast<Found*>(context);
    found.sessions->push_back({process.pid, *found.key, process.title, process.line});
}

std::string SessionsJson(const std::vector<Session>& sessions) {
    std::string json = "{\"version\":" + std::to_string(kJsonVersion) + ",\"sessions\":[";
    for (size_t i = 0; i < sessions.size(); ++i) {
        json += (i > 0 ? "," : "") + std::string("{\"pid\":") + std::to_string(sessions[i].pid) +
                ",\"key\":" + JsonString(sessions[i].key) + ",\"title\":" + JsonString(sessions[i].title) +
                ",\"own\":" + (IsOwnSession(sessions[i].pid) ? "true" : "false") + "}";
    }
    return json + "]}";
}

// The parent of a process, from its /proc entry; 0 where it cannot be read.
pid_t ParentOf(pid_t pid) {
    std::string stat;
    const vorn::UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || !vorn::ReadAll(fd.get(), stat, 512)) return 0;
    // "pid (comm) state ppid ...": the name may hold anything, its last ")" ends it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // After the name: a blank, the state's letter, a blank, the parent.
    const size_t at = close + 4;
    if (at >= stat.size()) return 0;
    char* end = nullptr;
    const long parent = std::strtol(stat.c_str() + at, &end, 10);
    return end != stat.c_str() + at && parent > 0 ? static_cast<pid_t>(parent) : 0;
}

std::string TitleOf(pid_t pid) {
    std::string title;
    const vorn::UniqueFd fd(open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || !vorn::ReadAll(fd.get(), title, 4096)) return "";
    return title.substr(0, title.find('\0'));
}

}  // namespace

const std::vector<pid_t>& CallerAncestry() {
    static const std::vector<pid_t> ancestry = [] {
        std::vector<pid_t> chain;
        for (pid_t pid = getppid(); pid > 1 && chain.size() < 4096; pid = ParentOf(pid)) chain.push_back(pid);
        return chain;
    }();
    return ancestry;
}

bool IsOwnSession(pid_t pid) {
    const std::vector<pid_t>& ancestry = CallerAncestry();
    return std::find(ancestry.begin(), ancestry.end(), pid) != ancestry.end();
}

bool CallerInSshSession() {
    for (const pid_t pid : CallerAncestry()) {
        const std::string title = TitleOf(pid);
        const bool daemon = title.rfind("sshd:", 0) == 0 || title.rfind("sshd-session:", 0) == 0;
        if (daemon && title.find("[listener]") == std::string::npos) return true;
    }
    return false;
}

std::string NotRegistered(const std::string& key) { return "\"" + Printable(key) + "\" is not registered"; }

SessionScan FindSessions(const std::string& key, std::vector<Session>& sessions) {
    Found found {&key, &sessions};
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
        if (!ReadClients(clients)) return LibraryFailure(invocation, vornssh::kReferenceFile);
        for (size_t i = 0; i < clients.size(); ++i) {
            const Client& client = clients[i];
            if (i > 0 && clients[i - 1].key == client.key) continue;
            const SessionScan scan = FindSessions(client.key, sessions);
            if (scan == SessionScan::NoProcessTable) return Failure(invocation, kNoProcessTable);
            if (scan == SessionScan::Unreadable) return LibraryFailure(invocation, vornssh::kReferenceFile);
        }
    } else {
        const std::string& key = invocation.arguments[0];
        switch (FindSessions(key, sessions)) {
        case SessionScan::Found: break;
        case SessionScan::NotRegistered: return Failure(invocation, NotRegistered(key));
        case SessionScan::SignalsNothing:
            return Failure(invocation,
                           "the value of \"" + Printable(key) +
                               "\" matches every daemon process, so a kill or reload of it signals nothing");
        case SessionScan::Unreadable: return LibraryFailure(invocation, vornssh::kReferenceFile);
        case SessionScan::NoProcessTable: return Failure(invocation, kNoProcessTable);
        }
    }
    if (invocation.json) {
        Print(SessionsJson(sessions) + "\n");
        return kExitOk;
    }
    std::string out;
    for (const Session& s : sessions) {
        out += std::to_string(s.pid) + "\t" + Printable(s.key) + "\t" + Printable(s.title) +
               (IsOwnSession(s.pid) ? "\t(your session)\n" : "\n");
    }
    Print(out);
    return kExitOk;
}

}  // namespace vornsshctl
