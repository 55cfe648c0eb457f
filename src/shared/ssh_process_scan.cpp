// SPDX-License-Identifier: MIT
// Finding the daemon processes that serve a client: a walk over /proc that reads every
// process's title once, and checks a match again through the process's own /proc folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/fileio.h"
#include "vorn/log.h"
#include "vorn/unique_fd.h"
#include "vorncore.h"
#include "vornssh_shared.h"

namespace vornssh {
namespace {

using vorn::UniqueFd;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The process id a /proc entry names, or 0 for entries that are no process.
pid_t PidOf(const char* name) {
    long pid = 0;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || pid > 100000000) return 0;
        pid = pid * 10 + (*c - '0');
    }
    return static_cast<pid_t>(pid);
}

// The first line of the command line at dir/name, at most 1023 bytes; the title is the text up
// to its first NUL. One read suffices: the kernel hands over the whole command line a read can
// take.
enum class Title { Read, Empty, NotOpened };  // Empty: nothing read (a kernel thread, an ended process)
Title ReadTitle(int dir, const char* name, char (&title)[1024]) {
    std::memset(title, 0, sizeof title);
    const UniqueFd cmdline(openat(dir, name, O_RDONLY | O_CLOEXEC));
    if (!cmdline) return Title::NotOpened;
    ssize_t length;
    while ((length = read(cmdline.get(), title, sizeof title - 1)) < 0 && errno == EINTR) {
    }
    if (length <= 0) return Title::Empty;
    if (char* lineEnd = static_cast<char*>(std::memchr(title, '\n', static_cast<size_t>(length)))) {
        std::memset(lineEnd + 1, 0, static_cast<size_t>(title + length - lineEnd - 1));
    }
    return Title::Read;
}

bool Gone(int error) { return error == ENOENT || error == ESRCH; }

// Where the caller stands among PID namespaces, as the /proc being walked shows it. NSpid
// lists a process's number in each namespace from that /proc's own down to the process's: a
// depth of 1 means the /proc is the caller's own namespace's, and every process of depth 1
// lives there too. Below that depth alone cannot tell sibling namespaces apart, and the
// namespace's inode decides, which only a caller allowed to trace the process may read.
struct OwnNamespace {
    bool known = false;
    int depth = 0;    // 0: this kernel shows no NSpid
    ino_t inode = 0;  // read only where the depth does not decide; 0: not read
};

// Far beyond any status file the kernel writes (about 1.5 KiB).
constexpr size_t kStatusLimit = size_t {64} * 1024;

// The entries of the NSpid line of the status file at dir/path: 0 when there is none, -1 with
// errno set when the file cannot be read.
int NamespaceDepth(int dir, const char* path) {
    const UniqueFd status(openat(dir, path, O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!status || !vorn::ReadAll(status.get(), text, 0, kStatusLimit)) return -1;
    constexpr std::string_view kKey = "\nNSpid:";
    const size_t at = text.find(kKey);
    if (at == std::string::npos) return 0;
    const size_t start = at + kKey.size();
    const size_t end = text.find('\n', start);
    const std::string_view line =
        std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    int depth = 0;
    for (size_t c = 0; c < line.size();) {
        if (line[c] == ' ' || line[c] == '\t') {
            ++c;
            continue;
        }
        ++depth;
        c = std::min(line.find_first_of(" \t", c), line.size());
    }
    return depth;
}

OwnNamespace ReadOwnNamespace(int procFolder) {
    OwnNamespace own;
    own.depth = NamespaceDepth(procFolder, "self/status");
    if (own.depth < 0) {
        VORN_LOG_ERR("Failed to read the caller's PID namespace [/proc/self/status]. %s; nothing signalled.",
                     vorn::ErrorText(errno).c_str());
        return own;
    }
    if (own.depth == 1) {
        own.known = true;
        return own;
    }
    struct stat st {};
    if (fstatat(procFolder, "self/ns/pid", &st, 0) != 0 || st.st_ino == 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to stat(\"/proc/self/ns/pid\"). %s; nothing signalled.", vorn::ErrorText(errno).c_str());
        return own;
    }
    own.inode = st.st_ino;
    own.known = true;
    return own;
}

// Whether the process whose /proc folder is open lives in the caller's PID namespace; a process
// whose namespace cannot be read counts as another's.
bool InOwnPidNamespace(int processFolder, pid_t pid, const OwnNamespace& own) {
    const int depth = NamespaceDepth(processFolder, "status");
    if (depth < 0) {
        if (!Gone(errno)) VORN_LOG_ERR("Failed to read [/proc/%d/status]. %s", pid, vorn::ErrorText(errno).c_str());
        return false;
    }
    if (own.depth > 0 && depth != own.depth) return false;
    if (own.depth == 1) return true;
    struct stat st {};
    if (fstatat(processFolder, "ns/pid", &st, 0) != 0) {
        if (!Gone(errno)) {
            char path[64] = {};
            (void)std::snprintf(path, sizeof path, "/proc/%d/ns/pid", pid);
            // Wording fixed by the library's contract.
            VORN_LOG_ERR("Failed to stat(\"%s\"). %s", path, vorn::ErrorText(errno).c_str());
        }
        return false;
    }
    return st.st_ino == own.inode;
}

// A daemon process's title begins "sshd:" or, since OpenSSH 9.8, "sshd-session:"; nothing else
// is one: not a path, not "sshd " and arguments.
bool IsDaemonTitle(const char* title) {
    return std::strncmp(title, "sshd:", 5) == 0 || std::strncmp(title, "sshd-session:", 13) == 0;
}

// The listener is titled after the daemon's command line: "sshd: /usr/sbin/sshd -D [listener] ...".
bool IsListenerTitle(const char* title) {
    return std::strncmp(title, "sshd: /", 7) == 0 && std::strstr(title + 7, " [listener]") != nullptr;
}

// The values of one client's lines that take part in matching: each cut to its first 127
// characters, and with its line's place among the client's lines.
struct ClientValue {
    const char* text;
    int line;
};

// The line of the first value that title holds as a client's daemon process, or -1.
int ClientLineOf(const char* title, const std::vector<ClientValue>& values) {
    if (!IsDaemonTitle(title) || IsListenerTitle(title)) return -1;
    for (const ClientValue& value : values) {
        if (std::strstr(title, value.text) != nullptr) return value.line;
    }
    return -1;
}

}  // namespace

namespace {

// The text that OpenSSH's daemon writes into titles by itself, on Debian 12 (9.2) and 13 (10.0),
// as whole titles where it puts no user name in, with every number written as 0. A value that
// lies within one of them holds no text of its client's own and reaches sessions of every
// client.
struct FixedTitleWords {
    const char* text;
    size_t repeatsFrom;  // past its end the text repeats from this position on; 0: it ends
};
constexpr FixedTitleWords kFixedTitleWords[] = {
    {"sshd: [accepted]", 0},          // a connection before authentication (9.2)
    {"sshd: [rexeced]", 0},           // a connection's process just started again from the daemon's file (9.2)
    {"sshd-session: [accepted]", 0},  // the same since 9.8
    {"sshd-session: [rexeced]", 0},
    {"sshd-auth: [session-auth early]", 0},  // the network child of 10.0 before the user is known
    {"sshd-auth: [session-auth]", 0},
    // The privilege-separation monitor, the network child and the PAM child: "USER [priv]" and
    // so on, "unknown" for a user that does not exist.
    {"sshd: unknown [priv]", 0},
    {"sshd: unknown [net]", 0},
    {"sshd: unknown [pam]", 0},
    {"sshd-session: unknown [priv]", 0},
    {"sshd-session: unknown [pam]", 0},
    {"sshd-auth: unknown [net]", 0},
    // A session: "USER@notty", or "USER@" and its terminals, "pts/1,pts/4".
    {"@notty", 0},
    {"@pts/0,", 1},
    // The listener, after the daemon's command line (never signalled, whatever the value).
    {" [listener] 0 of 0-0 startups", 0},
};

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char FixedCharAt(const FixedTitleWords& words, size_t length, size_t at) {
    if (at < length) return words.text[at];
    if (words.repeatsFrom == 0) return '\0';
    return words.text[words.repeatsFrom + (at - length) % (length - words.repeatsFrom)];
}

// Whether value occurs in words from position start, each run of digits in value standing for
// one number of the daemon's.
bool LiesAt(const FixedTitleWords& words, size_t length, size_t start, const char* value) {
    size_t at = start;
    for (const char* c = value; *c != '\0'; ++at) {
        const char expected = FixedCharAt(words, length, at);
        if (IsDigit(*c)) {
            if (expected != '0') return false;
            while (IsDigit(*c)) ++c;
        } else {
            if (*c != expected) return false;
            ++c;
        }
    }
    return true;
}

}  // namespace

bool MatchesEveryDaemon(const char* value) {
    if (value[std::strspn(value, " \t")] == '\0') return true;
    for (const FixedTitleWords& words : kFixedTitleWords) {
        const size_t length = std::strlen(words.text);
        for (size_t start = 0; start < length; ++start) {
            if (LiesAt(words, length, start, value)) return true;
        }
    }
    return false;
}

namespace {

// A /proc mounted with hidepid= (a unit's ProtectProc=) shows a caller only the processes it may
// trace: another user's sessions are simply not listed, and a scan that finds none of them cannot
// tell that from their absence. The namespace's first process is there for everyone to see on a
// /proc that hides nothing, and is hidden from a caller that may not trace other users' processes.
bool SeesEveryProcess(int procFolder) {
    struct stat st {};
    if (fstatat(procFolder, "1/status", &st, 0) == 0) return true;
    VORN_LOG_ERR(
        "Failed to see every process: /proc hides other users' processes from this caller (hidepid=, "
        "ProtectProc=; /proc/1: %s); their sessions cannot be found.",
        vorn::ErrorText(errno).c_str());
    return false;
}

// Visits every process of the caller's PID namespace whose title is a client's for one of values: each
// title is read once, and a match is read and checked again through its own /proc/N folder,
// which the visit may signal. 0 once /proc was walked to its end; -1 (logged) when it cannot
// be listed; -2 (logged) when the caller's own PID namespace cannot be read, before any visit;
// -3 (logged) when /proc was walked to its end but hides other users' processes.
// One pass over /proc, whose per-entry checks are ordered by cost and must stay in that order.
// NOLINTNEXTLINE(readability-function-cognitive-complexity,readability-function-size)
int ScanClientProcesses(const std::vector<ClientValue>& values, ClientProcessVisitor visit, void* context) {
    const DirPtr proc(opendir("/proc"));
    const int procFolder = proc ? dirfd(proc.get()) : -1;
    if (procFolder < 0) {
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to glob. err=%d", errno);
        return -1;
    }
    bool anyProcess = false;
    std::optional<OwnNamespace> own;  // read at the first match: a scan that finds none needs it not
    char path[64] = {};               // "N/cmdline", relative to /proc
    for (;;) {
        errno = 0;
        // NOLINTNEXTLINE(concurrency-mt-unsafe): readdir is safe on a stream that no other thread uses.
        const dirent* entry = readdir(proc.get());
        if (entry == nullptr) break;
        const pid_t pid = PidOf(entry->d_name);
        if (pid <= 0) continue;
        anyProcess = true;
        const size_t nameLength = std::strlen(entry->d_name);
        if (nameLength + sizeof "/cmdline" > sizeof path) continue;  // no pid is that long
        std::memcpy(path, entry->d_name, nameLength);
        std::memcpy(path + nameLength, "/cmdline", sizeof "/cmdline");

        char title[1024];
        const Title listed = ReadTitle(procFolder, path, title);
        if (listed == Title::NotOpened) {
            // Wording fixed by the library's contract.
            VORN_LOG(LOG_DEBUG, "Failed to fopen [/proc/%s]. err=%s", path, vorn::ErrorText(errno).c_str());
        }
        if (listed != Title::Read || ClientLineOf(title, values) < 0) continue;

        // Checked again through a descriptor of the process's own folder: it stays bound to
        // that process even when the number is reused meanwhile.
        const UniqueFd processFolder(openat(procFolder, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!processFolder) {
            if (!Gone(errno)) {
                VORN_LOG_ERR("Failed to open [/proc/%s]. %s", entry->d_name, vorn::ErrorText(errno).c_str());
            }
            continue;
        }
        if (const Title again = ReadTitle(processFolder.get(), "cmdline", title); again != Title::Read) {
            if (again == Title::NotOpened && !Gone(errno)) {
                VORN_LOG_ERR("Failed to open [/proc/%s]. %s", path, vorn::ErrorText(errno).c_str());
            }
            continue;
        }
        const int line = ClientLineOf(title, values);
        if (line < 0) continue;
        if (!own) own = ReadOwnNamespace(procFolder);
        if (!own->known) return -2;
        if (!InOwnPidNamespace(processFolder.get(), pid, *own)) continue;
        visit(context, ClientProcess {processFolder.get(), procFolder, pid, title, line});
    }
    if (errno != 0 || !anyProcess) {
        // A /proc that lists no process at all is not mounted.
        // Wording fixed by the library's contract.
        VORN_LOG_ERR("Failed to glob. err=%d", errno != 0 ? errno : ENOENT);
        return -1;
    }
    return SeesEveryProcess(procFolder) ? 0 : -3;
}

}  // namespace

ClientScan ScanProcessesOfClient(const char* key, ClientProcessVisitor visit, void* context) {
    // A reference file edited by hand may hold the key on several lines; the removal of the key
    // takes them all, so a kill reaches the processes of every one.
    SzListPtr lines(VLIBCSzListAlloc(4));
    if (!lines) return ClientScan::Unreadable;
    const int found =
        CallWithOwnedAddress(lines, [key](SzList** list) { return VLIBCFileGetKeyValues(kReferenceFile, key, list); });
    if (found <= 0) return found < 0 ? ClientScan::Unreadable : ClientScan::NotRegistered;
    bool refused = false;
    std::vector<ClientValue> values;
    try {
        for (int i = 0; i < lines->nItem; ++i) {
            char* text = lines->ppItem[i];
            if (std::strlen(text) >= kClientValueSize) text[kClientValueSize - 1] = '\0';
            if (MatchesEveryDaemon(text)) {
                refused = true;
            } else {
                values.push_back({text, i});
            }
        }
    } catch (const std::bad_alloc&) {
        VLIBCErrSetEx(VLIBC_ERR_NOMEM, __FILE_NAME__, __LINE__);
        return ClientScan::Unreadable;
    }
    if (!values.empty()) {
        switch (ScanClientProcesses(values, visit, context)) {
        case 0: break;
        case -2: return ClientScan::OwnNamespaceUnknown;
        case -3: return ClientScan::ProcessesHidden;
        default: return ClientScan::NoProcessTable;
        }
    }
    return refused ? ClientScan::MatchesEveryDaemon : ClientScan::Done;
}

}  // namespace vornssh
