// Signalling the daemon processes of a registered client.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "ssh_private.h"
#include "vornssh.h"

namespace vornssh {
namespace {

constexpr char kProcessPattern[] = "/proc/[0-9]*/cmdline";
constexpr char kProcDir[] = "/proc/";
constexpr char kSelfPidNamespace[] = "/proc/self/ns/pid";

// Called directly so that an older kernel answers ENOSYS, whatever the C library knows.
int OpenProcessHandle(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }
int SignalThroughHandle(int handle, int signo) {
    return static_cast<int>(syscall(SYS_pidfd_send_signal, handle, signo, nullptr, 0));
}

// The listener is titled "sshd: ..."; since OpenSSH 9.8 the processes that serve a connection
// are "sshd-session: ...". Nothing else is a daemon process: not a path, not "sshd " + arguments.
bool IsDaemonTitleFor(const char* title, const char* value) {
    const bool daemon = std::strncmp(title, "sshd:", 5) == 0 || std::strncmp(title, "sshd-session:", 13) == 0;
    return daemon && std::strstr(title, value) != nullptr;
}

// The first line of a process's command line, at most 1023 bytes; the title is the text up to
// its first NUL. One read suffices: the kernel hands over the whole command line a read can take.
bool ReadTitle(const char* cmdlinePath, char (&title)[1024], bool logOpenFailure) {
    std::memset(title, 0, sizeof title);
    const UniqueFd cmdline(open(cmdlinePath, O_RDONLY | O_CLOEXEC));
    if (cmdline.get() < 0) {
        if (logOpenFailure) SSH_LOG(LOG_DEBUG, "Failed to fopen [%s]. err=%s", cmdlinePath, std::strerror(errno));
        return false;
    }
    const ssize_t length = read(cmdline.get(), title, sizeof title - 1);
    if (length <= 0) return false;
    if (char* lineEnd = static_cast<char*>(std::memchr(title, '\n', static_cast<size_t>(length)))) {
        std::memset(lineEnd + 1, 0, static_cast<size_t>(title + length - lineEnd - 1));
    }
    return true;
}

// 0 when the identity cannot be known, which lets every process through the namespace check.
ino_t OwnPidNamespace() {
    struct stat st {};
    if (stat(kSelfPidNamespace, &st) == 0) return st.st_ino;
    if (errno != ENOENT) SSH_LOG_ERR("Failed to stat(\"/proc/self/ns/pid\"). %s", std::strerror(errno));
    return 0;
}

bool InOtherPidNamespace(pid_t pid, ino_t own) {
    if (own == 0) return false;
    char path[64] = {};
    std::snprintf(path, sizeof path, "/proc/%d/ns/pid", pid);
    struct stat st {};
    if (stat(path, &st) != 0) {
        if (errno != ENOENT) SSH_LOG_ERR("Failed to stat(\"%s\"). %s", path, std::strerror(errno));
        return false;
    }
    return st.st_ino != 0 && st.st_ino != own;
}

// A process id can be recycled between reading a title and sending the signal. The signal goes
// through a handle on the process; the title and namespace are read again once the handle is
// held, so a signal that is delivered reaches the process that was checked.
void SignalIfStillDaemon(pid_t pid, const char* cmdlinePath, const char* value, ino_t own, int signo) {
    UniqueFd handle(OpenProcessHandle(pid));
    if (handle.get() < 0) {
        if (errno != ENOSYS) return;  // gone already
        // A kernel without process handles: the plain signal is all there is.
        if (!InOtherPidNamespace(pid, own)) kill(pid, signo);
        return;
    }
    char title[1024];
    if (!ReadTitle(cmdlinePath, title, false) || !IsDaemonTitleFor(title, value)) return;
    if (InOtherPidNamespace(pid, own)) return;
    SignalThroughHandle(handle.get(), signo);
}

int SignalSSHDProcesses(const char* key, int signo) {
    char value[128] = {};
    if (VLIBCFileGetKeyValue(kReferenceFile, key, value, sizeof value, 0) <= 0) {
        SSH_LOG_ERR("Failed to get key value [%s]. [0x%04X %s:%d]", Shown(key), VLIBC_LAST_ERROR);
        return -1;
    }
    const ino_t own = OwnPidNamespace();

    GlobList processes;
    if (const int result = glob(kProcessPattern, 0, nullptr, processes.get()); result != 0) {
        SSH_LOG_ERR("Failed to glob. err=%d", result);
        return -1;
    }
    for (size_t i = 0; i < (*processes).gl_pathc; ++i) {
        const char* path = (*processes).gl_pathv[i];
        char title[1024];
        if (!ReadTitle(path, title, true) || !IsDaemonTitleFor(title, value)) continue;
        const char* digits = path + sizeof kProcDir - 1;
        pid_t pid = 0;
        if (std::from_chars(digits, digits + std::strlen(digits), pid).ec != std::errc{} || pid <= 0) continue;
        SignalIfStillDaemon(pid, path, value, own, signo);
    }
    return 0;
}

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

bool IsSafeReferenceKey(const char* key) {
    if (key == nullptr || *key == '\0') return false;
    for (const char* c = key; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (IsControl(byte) || byte == ' ' || byte == '=' || byte == '"' || byte == '#') return false;
    }
    return true;
}

// An empty value would be found in every daemon process's title, the listener's included.
bool IsSafeReferenceValue(const char* value) {
    if (value == nullptr || *value == '\0') return false;
    for (const char* c = value; *c != '\0'; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (IsControl(byte) || byte == '"') return false;
    }
    return true;
}

}  // namespace vornssh

SSH_EXPORT int VORNServiceSSHKillByKey(const char* key) noexcept {
    return vornssh::SignalSSHDProcesses(key, SIGKILL);
}

SSH_EXPORT int VORNServiceSSHReloadByKey(const char* key) noexcept {
    return vornssh::SignalSSHDProcesses(key, SIGHUP);
}
