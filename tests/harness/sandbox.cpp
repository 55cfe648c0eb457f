// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log_capture.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;

bool Fail(const char* what, const std::string& where) {
    std::fprintf(stderr, "sandbox: %s%s%s: %s\n", what, where.empty() ? "" : " ", where.c_str(), std::strerror(errno));
    return false;
}

bool Mount(const char* source, const std::string& target, const char* type, unsigned long flags,
           const char* data = nullptr) {
    if (mount(source, target.c_str(), type, flags, data) != 0) return Fail("cannot mount", target);
    return true;
}

// A fresh tmpfs over "/dev" holding the machine's device nodes but not its "/dev/log", so
// that the harness can bind its own log socket there.
bool ReplaceDev() {
    const std::string host = "/run/.hostdev";
    if (mkdir(host.c_str(), 0700) != 0) return Fail("cannot create", host);
    if (!Mount("/dev", host, nullptr, MS_BIND | MS_REC)) return false;
    if (!Mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=0755")) return false;
    DIR* dir = opendir(host.c_str());
    if (dir == nullptr) return Fail("cannot list", host);
    bool ok = true;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // An enclosing sandbox's scratch (".sandbox") stays out: a sandbox made in another makes its own.
        if (name == "." || name == ".." || name == "log" || name == ".sandbox") continue;
        const std::string from = host + "/" + name, to = "/dev/" + name;
        struct stat st {};
        if (lstat(from.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char link[4096] = {};
            const ssize_t n = readlink(from.c_str(), link, sizeof link - 1);
            if (n < 0 || symlink(link, to.c_str()) != 0) ok = Fail("cannot copy link", to);
            continue;
        }
        if (S_ISDIR(st.st_mode) ? mkdir(to.c_str(), 0755) != 0
                                : close(open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) != 0) {
            ok = Fail("cannot create", to);
            continue;
        }
        ok = Mount(from.c_str(), to, nullptr, MS_BIND | MS_REC) && ok;
    }
    closedir(dir);
    if (umount2(host.c_str(), MNT_DETACH) != 0) return Fail("cannot unmount", host);
    rmdir(host.c_str());
    return ok;
}

bool Overlay(const std::string& target, const std::string& scratch) {
    const std::string upper = scratch + "/upper", work = scratch + "/work";
    std::error_code ec;
    fs::create_directories(upper, ec);
    fs::create_directories(work, ec);
    if (ec) return Fail("cannot create", scratch);
    const std::string options = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
    return Mount("overlay", target, "overlay", 0, options.c_str());
}

// Runs in the first process of the new PID namespace, so that "/proc" shows that namespace.
bool BuildFilesystem() {
    const std::string scratch = "/dev/.sandbox";
    return Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE) &&
           Mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC) &&
           Mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") && ReplaceDev() &&
           (mkdir(scratch.c_str(), 0700) == 0 || Fail("cannot create", scratch)) &&
           Mount("tmpfs", scratch, "tmpfs", 0, "mode=0700") && Overlay("/etc", scratch + "/etc") &&
           Overlay("/usr", scratch + "/usr") && Overlay("/var", scratch + "/var");
}

[[noreturn]] void ExitLike(int status) {
    if (WIFSIGNALED(status)) _exit(128 + WTERMSIG(status));
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

}  // namespace

bool EnterSandbox() {
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) {
        // Not root: nothing here can run, which is no failure of the code under test (a package
        // build's test step runs unprivileged). Root that cannot make namespaces still fails.
        if (errno == EPERM && geteuid() != 0) {
            std::fprintf(stderr,
                         "sandbox: skipped: the tests run the library in private mount and PID namespaces, "
                         "which need root\n");
            std::exit(VORNTEST_SKIP_CODE);
        }
        return Fail("cannot make private namespaces (the tests need root)", "");
    }
    const pid_t init = fork();
    if (init < 0) return Fail("cannot fork", "");
    if (init > 0) {
        int status = 0;
        while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
        }
        ExitLike(status);
    }

    // The namespace's first process: it dies with the test program, and with it every process
    // the tests left behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!BuildFilesystem()) _exit(70);
    const pid_t runner = fork();
    if (runner < 0) _exit(71);
    if (runner > 0) {
        // Adopted orphans are reaped here too, so none lingers as a zombie.
        for (;;) {
            int status = 0;
            const pid_t done = wait(&status);
            if (done == runner) ExitLike(status);
            if (done < 0 && errno == ECHILD) _exit(72);
        }
    }
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    ResetLibraryFiles();
    return StartLogCapture();
}

void ResetLibraryFiles() {
    std::error_code ec;
    fs::remove("/etc/vorninfo.conf", ec);
    fs::remove_all("/usr/vorn/etc", ec);
    fs::create_directories("/usr/vorn/etc", ec);
    // Where the Debian package keeps the registry (its /usr/vorn/etc leads there).
    fs::remove_all("/var/lib/vorn", ec);
    fs::remove_all("/run/vorn", ec);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace vorntest
