// SPDX-License-Identifier: MIT
// Calls every function of the library once, in the order a client service and its administrator
// would, on a thread with the stack that libvornssh(3) asks for, and prints one line a call: its
// name, its result, and after a failure the code the call recorded. Run by the hardened unit's
// test as the unit's program.
#include <pthread.h>

#include <cstddef>
#include <cstdio>

#include "vorncore.h"
#include "vornssh.h"

namespace {

SSH_CONF gRecord;

struct Call {
    const char* name;
    int (*call)();
};

const Call kCalls[] = {
    {"VORNServiceSSHRegister sftpd", [] { return VORNServiceSSHRegister("sftpd", "vornexample"); }},
    {"VORNServiceSSHRegister rsync", [] { return VORNServiceSSHRegister("rsync", "vornrsync"); }},
    {"VORNServiceSSHIsRegister", [] { return VORNServiceSSHIsRegister("sftpd"); }},
    {"VORNServiceSSHPortGet",
     [] {
         int port = 0;
         return VORNServiceSSHPortGet(&port) == 0 ? port : -1;
     }},
    {"VORNServiceSSHPortSet", [] { return VORNServiceSSHPortSet(2222); }},
    {"VORNServiceSSHConfGet", [] { return VORNServiceSSHConfGet(&gRecord) == 0 ? gRecord.port : -1; }},
    {"VORNServiceSSHConfSet",
     [] {
         (void)std::snprintf(gRecord.ciphers, sizeof gRecord.ciphers, "%s", "aes128-ctr,aes256-ctr");
         return VORNServiceSSHConfSet(&gRecord);
     }},
    {"VORNServiceSSHSSHDStart", [] { return VORNServiceSSHSSHDStart(); }},
    {"VORNServiceSSHSSHDRestart", [] { return VORNServiceSSHSSHDRestart(); }},
    // Each signal goes to sessions of their own: a second one could overtake the first.
    {"VORNServiceSSHReloadByKey", [] { return VORNServiceSSHReloadByKey("rsync"); }},
    {"VORNServiceSSHKillByKey", [] { return VORNServiceSSHKillByKey("sftpd"); }},
    {"VORNServiceSSHUnRegister", [] { return VORNServiceSSHUnRegister("sftpd"); }},
    // rsync still needs the daemon: the stop restarts it.
    {"VORNServiceSSHSSHDStop", [] { return VORNServiceSSHSSHDStop(); }},
};

void* CallEach(void*) {
    for (const Call& call : kCalls) {
        VLIBCErrSetEx(0, "", 0);
        const int result = call.call();
        if (result < 0) {
            std::printf("%s %d 0x%04X %s:%d\n", call.name, result, static_cast<unsigned>(VLIBCErrGet()),
                        VLIBCErrorGetFile(), VLIBCErrorGetLine());
        } else {
            std::printf("%s %d\n", call.name, result);
        }
    }
    return nullptr;
}

// The stack that libvornssh(3) says a calling thread needs, the thread's own start included; a
// call that needed more would run into the guard page and end the program. The sanitizers'
// instrumentation needs stacks of its own size.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORNTEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(VORNTEST_SANITIZED)
constexpr size_t kStack = 0;
#else
constexpr size_t kStack = 20 * 1024;
#endif

}  // namespace

int main() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (kStack != 0 && pthread_attr_setstacksize(&attributes, kStack) != 0) return 2;
    pthread_t thread;
    if (pthread_create(&thread, &attributes, CallEach, nullptr) != 0) return 2;
    pthread_join(thread, nullptr);
    return 0;
}
