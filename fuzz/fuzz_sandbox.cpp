// SPDX-License-Identifier: MIT
#include "fuzz_sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vornfuzz {
namespace {

// Prints the errno of the call that just failed, so nothing may disturb errno in between. _Exit
// skips atexit handlers and static destructors, and its plain exit status 70 keeps a setup failure
// apart from the abort in Finding.
[[noreturn]] void Die(const char* what, const std::string& where) {
    std::fprintf(stderr, "fuzz sandbox: %s %s: %s\n", what, where.c_str(), std::strerror(errno));
    std::_Exit(70);
}

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const char* data = nullptr) {
    if (mount(source, target.c_str(), type, flags, data) != 0) Die("cannot mount", target);
}

// mkdir -p; the folders made inside the overlays land in memory.
void MakeFolders(const std::string& path) {
    // The search starts at 1 to skip the leading slash: "/etc/ssh" yields "/etc", then "/etc/ssh"
    // once no slash is left and the prefix is the whole path.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) Die("cannot create", prefix);
        if (slash == std::string::npos) return;
    }
}

void Overlay(const std::string& target, const std::string& scratch) {
    // Overlayfs needs upper and work on one filesystem, here the tmpfs on "/run", so that mount
    // must come first.
    MakeFolders(scratch + "/upper");
    MakeFolders(scratch + "/work");
    const std::string options = "lowerdir=" + target + ",upperdir=" + scratch + "/upper,workdir=" + scratch + "/work";
    Mount("overlay", target, "overlay", 0, options.c_str());
}

}  // namespace

void EnterFuzzSandbox() {
    if (unshare(CLONE_NEWNS) != 0) Die("cannot make a private mount namespace (the fuzzers need root)", "");
    // Without private propagation, mounts made here could spread back to the namespace the process
    // came from.
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE);
    Mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    Overlay("/etc", "/run/.fuzz/etc");
    Overlay("/usr", "/run/.fuzz/usr");
    // The mount point is made inside the overlay, then covered by an empty tmpfs that hides
    // whatever the system keeps there.
    for (const char* folder : {"/etc/ssh", "/usr/vorn/etc"}) {
        MakeFolders(folder);
        Mount("tmpfs", folder, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    }
    // Deletes it only in the overlay's view. The result is ignored because the file may not exist.
    std::remove("/etc/vorninfo.conf");
}

void WriteFixedFile(const char* path, const uint8_t* data, size_t size) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot open", path);
    // write may take only part of the data, so the loop advances until nothing remains; zero bytes
    // leave an empty file.
    while (size > 0) {
        const ssize_t put = write(fd, data, size);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) Die("cannot write", path);
        data += put;
        size -= static_cast<size_t>(put);
    }
    if (close(fd) != 0) Die("cannot close", path);
}

void WriteFixedFile(const char* path, const std::string& content) {
    WriteFixedFile(path, reinterpret_cast<const uint8_t*>(content.data()), content.size());
}

[[noreturn]] void Finding(const char* what) {
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

void RemoveFixedFile(const char* path) {
    if (unlink(path) != 0 && errno != ENOENT) Die("cannot remove", path);
}

}  // namespace vornfuzz

// No fuzzer touches a file outside the sandbox, the tokeniser's (which touches none) included.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vornfuzz::EnterFuzzSandbox();
    return 0;
}
