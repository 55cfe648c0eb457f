// SPDX-License-Identifier: MIT
// list, is-registered, register, unregister: the registry of client services.
#include <memory>

#include "ctl_verbs.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

constexpr int kRegistryMapSize = 16;

// The library's own rule for keys, before it is asked.
bool KeyIsValid(const Invocation& invocation, const std::string& key, int& status) {
    // A null refusal means the key passes. Otherwise its text completes the sentence begun here,
    // and status takes the exit code that the caller returns.
    if (const char* refusal = vornssh::ReferenceKeyRefusal(key.c_str())) {
        status = UsageError(invocation, "the key \"" + Printable(key) + "\" " + refusal);
        return false;
    }
    return true;
}

}  // namespace

// Appends one entry for each registry line, with the lines of one key next to each other: lines
// for keys a, b, a come out as a, a, b. RunSessions relies on that grouping to skip repeats. After
// false, clients may already hold the entries of earlier keys, so callers drop it.
bool ReadClients(std::vector<Client>& clients) {
    vornssh::SzHashPtr owned(VLIBCSzHashAlloc(kRegistryMapSize));
    vornssh::SzListPtr keys(VLIBCSzListAlloc(kRegistryMapSize));
    vornssh::SzListPtr values(VLIBCSzListAlloc(kRegistryMapSize));
    if (!owned || !keys || !values) return false;
    // The map gives each key once, in the order of its first line; the key's lines come from
    // the reader of every line, as a kill and the removal take them.
    if (vornssh::CallWithOwnedAddress(
            owned, [](SzHash** map) { return VLIBCFileGetPair(vornssh::kReferenceFile, map); }) < 0 ||
        vornssh::CallWithOwnedAddress(keys, [&owned](SzList** list) { return VLIBCSzHashEnumKey(owned.get(), list); }) <
            0) {
        return false;
    }
    for (int i = 0; i < keys->nItem; ++i) {
        const char* key = VLIBCSzListGet(keys.get(), i);
        // One list serves every key, so it is emptied first and nothing of the previous key can be
        // left in it.
        VLIBCSzListRemoveAll(values.get());
        const int lines = vornssh::CallWithOwnedAddress(
            values, [key](SzList** list) { return VLIBCFileGetKeyValues(vornssh::kReferenceFile, key, list); });
        if (lines < 0) return false;
        // The list is read through values again because the call above was given the pointer's
        // address and could have changed it.
        for (int k = 0; k < values->nItem; ++k) clients.push_back({key, VLIBCSzListGet(values.get(), k)});
    }
    return true;
}

int RunList(const Invocation& invocation) {
    std::vector<Client> clients;
    if (!ReadClients(clients)) return LibraryFailure(invocation, vornssh::kReferenceFile);
    std::string out;
    if (invocation.json) {
        out = "{\"version\":" + std::to_string(kJsonVersion) + ",\"clients\":[";
        for (size_t i = 0; i < clients.size(); ++i) {
            out += (i > 0 ? "," : "") + std::string("{\"key\":") + JsonString(clients[i].key) +
                   ",\"value\":" + JsonString(clients[i].value) + "}";
        }
        out += "]}\n";
    } else {
        for (const Client& client : clients) out += Printable(client.key) + "\t" + Printable(client.value) + "\n";
    }
    Print(out);
    return kExitOk;
}

int RunIsRegistered(const Invocation& invocation) {
    // Any result but 1 becomes kExitFailure, with no message from this verb. The argument is read
    // unchecked, so the count of words must have been checked before.
    return VORNServiceSSHIsRegister(invocation.arguments[0].c_str()) == 1 ? kExitOk : kExitFailure;
}

int RunRegister(const Invocation& invocation) {
    int status = kExitOk;
    const std::string& key = invocation.arguments[0];
    const std::string& value = invocation.arguments[1];
    if (!KeyIsValid(invocation, key, status)) return status;
    if (const char* refusal = vornssh::ReferenceValueRefusal(value.c_str())) {
        return UsageError(invocation, "the value \"" + Printable(value) + "\" " + refusal);
    }
    if (!RunsAsRoot(invocation, status)) return status;
    std::vector<Client> before;
    const bool known = ReadClients(before);  // what it replaces; a registry that cannot be read fails below
    if (VORNServiceSSHRegister(key.c_str(), value.c_str()) < 0)
        return LibraryFailure(invocation, vornssh::kReferenceFile);
    std::string old;
    for (const Client& client : before) {
        if (client.key == key) old += (old.empty() ? "\"" : ", \"") + Printable(client.value) + "\"";
    }
    Said(known && !old.empty()
             ? "registered " + Printable(key) + " with the value \"" + Printable(value) + "\" (it had " + old + ")"
             : "registered " + Printable(key) + " with the value \"" + Printable(value) + "\"");
    return kExitOk;
}

int RunUnregister(const Invocation& invocation) {
    int status = kExitOk;
    const std::string& key = invocation.arguments[0];
    if (!KeyIsValid(invocation, key, status) || !RunsAsRoot(invocation, status)) return status;
    std::vector<Session> sessions;
    // An entry whose value would reach every daemon process signals none, and is removed all the same.
    if (!ScanForChange(invocation, key, sessions, status, true) ||
        !SparesOwnSession(invocation, sessions, "unregistering " + Printable(key), status)) {
        return status;
    }
    ClearPlatformError();
    if (VORNServiceSSHUnRegister(key.c_str()) < 0) return LibraryFailure(invocation, vornssh::kReferenceFile);
    Said("unregistered " + Printable(key) +
         (sessions.empty() ? "; it had no session" : "; ended its " + SessionCount(sessions.size()) + " (signal 9)"));
    return kExitOk;
}

}  // namespace vornsshctl
