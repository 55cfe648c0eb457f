// list, is-registered, register, unregister: the registry of client services.
#include <memory>

#include "ctl_verbs.h"
#include "ssh_private.h"

namespace vornsshctl {
namespace {

constexpr int kRegistryMapSize = 16;

}  // namespace

bool ReadClients(std::vector<Client>& clients) {
    vornssh::SzHashPtr owned(VLIBCSzHashAlloc(kRegistryMapSize));
    vornssh::SzListPtr keys(VLIBCSzListAlloc(kRegistryMapSize));
    if (!owned || !keys) return false;
    SzHash* map = owned.release();
    const int loaded = VLIBCFileGetPair(vornssh::kReferenceFile, &map);  // may move the map
    owned.reset(map);
    if (loaded < 0) return false;
    SzList* list = keys.release();
    const int listed = VLIBCSzHashEnumKey(owned.get(), &list);
    keys.reset(list);
    if (listed < 0) return false;
    for (int i = 0; i < keys->nItem; ++i) {
        const char* key = VLIBCSzListGet(keys.get(), i);
        const char* value = VLIBCSzHashGetValue(owned.get(), key);
        clients.push_back({key, value != nullptr ? value : ""});
    }
    return true;
}

int RunList(const Invocation& invocation) {
    int status = kExitOk;
    if (!ExpectArguments(invocation, 0, 0, status)) return status;
    std::vector<Client> clients;
    ClearPlatformError();
    if (!ReadClients(clients)) return LibraryFailure(invocation);
    std::string out;
    if (invocation.json) {
        out = "[";
        for (size_t i = 0; i < clients.size(); ++i) {
            out += (i > 0 ? "," : "") + std::string("{\"key\":") + JsonString(clients[i].key) +
                   ",\"value\":" + JsonString(clients[i].value) + "}";
        }
        out += "]\n";
    } else {
        for (const Client& client : clients) out += Printable(client.key) + "\t" + Printable(client.value) + "\n";
    }
    Print(out);
    return kExitOk;
}

int RunIsRegistered(const Invocation& invocation) {
    int status = kExitOk;
    if (!ExpectArguments(invocation, 1, 1, status)) return status;
    return VORNServiceSSHIsRegister(invocation.arguments[0].c_str()) == 1 ? kExitOk : kExitFailure;
}

int RunRegister(const Invocation& invocation) {
    int status = kExitOk;
    if (!ExpectArguments(invocation, 2, 2, status)) return status;
    ClearPlatformError();
    if (VORNServiceSSHRegister(invocation.arguments[0].c_str(), invocation.arguments[1].c_str()) < 0) {
        return LibraryFailure(invocation);
    }
    return kExitOk;
}

int RunUnregister(const Invocation& invocation) {
    int status = kExitOk;
    if (!ExpectArguments(invocation, 1, 1, status)) return status;
    ClearPlatformError();
    if (VORNServiceSSHUnRegister(invocation.arguments[0].c_str()) < 0) return LibraryFailure(invocation);
    return kExitOk;
}

}  // namespace vornsshctl
