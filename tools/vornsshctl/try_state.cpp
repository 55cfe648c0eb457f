// SPDX-License-Identifier: MIT
// The try's files under /var/lib/vornsshctl: key=value records and byte copies, each written beside
// its name and renamed over it with the folder flushed (vorn::ReplaceFile), so that a power cut or
// a kill leaves either the old file or the new one.
#include "try_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <span>
#include <thread>

#include "ctl_util.h"
#include "try_proof.h"
#include "vorn/fileio.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

// Keeps a settings try on the disk so that a later process can finish or judge it.
// OpenPrivateFolder hands out the descriptor that the functions for the folder's files work
// through, so it comes first; TryTurn is the lock between processes, and none of the functions
// here takes it for the caller. Records pass through a sorted map of text fields, reach the disk
// through KeepTryFile and come back through ReadTryFile. WaiterRuns and IsLeftBehind then judge a
// record by the process table, the boot id and the boot clock, not by the wall clock.
constexpr mode_t kFolderMode = 0700;
// Past the deadline by more than the service manager's revert could take (its second of grace,
// the patience it has with the try's own process, the wait for its turn), a record is overdue.
constexpr long long kOverdueMs = 330'000;
// RemoveTryFiles leaves this file alone: were it unlinked while held, another process could create
// and lock a new file of the same name, and two would hold the turn at once.
constexpr char kTurnName[] = "try.lock";

// Reads errno, so it has to be called straight after the system call that failed, before anything
// else can change it.
std::string Reason(const char* what, const char* folder) {
    return std::string(what) + " " + folder + ": " + SystemWords(errno);
}

// Values are the tool's own words, lists the library accepted and times: none holds a line end.
using Fields = std::map<std::string, std::string>;

std::string Render(const Fields& fields) {
    std::string text;
    for (const auto& [key, value] : fields) text.append(key).append("=").append(value).append("\n");
    return text;
}

// Splits at the first equals sign, so a value may hold more of them: "by=a=b" gives the key by and
// the value a=b. A line without one is skipped, and of two lines with the same key the later wins.
Fields Parse(const std::string& text) {
    Fields fields;
    for (std::string_view line : TextLines(text)) {
        const size_t equals = line.find('=');
        if (equals != std::string_view::npos) fields[std::string(line.substr(0, equals))] = line.substr(equals + 1);
    }
    return fields;
}

// Gives 0 for a missing key, an empty value and text that is no number alike. Where 0 must differ
// from absent, the field is first looked at with Text, as login-uid and serves are.
long long Number(const Fields& fields, const char* key) {
    const auto found = fields.find(key);
    return found == fields.end() ? 0 : std::strtoll(found->second.c_str(), nullptr, 10);
}

std::string Text(const Fields& fields, const char* key) {
    const auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
}

// A list that was not tried gets no line, and TakeLists turns the missing key back into an empty
// string.
void PutLists(Fields& fields, const std::array<std::string, 3>& lists) {
    for (size_t i = 0; i < lists.size(); ++i) {
        if (!lists[i].empty()) fields[vornssh::kSettingNames[i].jsonName] = lists[i];
    }
}

void TakeLists(const Fields& fields, std::array<std::string, 3>& lists) {
    for (size_t i = 0; i < lists.size(); ++i) lists[i] = Text(fields, vornssh::kSettingNames[i].jsonName);
}

// A time of the epoch in three forms; strftime's format stays a literal for the compiler's check.
enum class TimeForm { Clock, Full, Utc };
// A time that cannot be broken down or formatted comes out as its bare number of seconds, so there
// is text to show in any case. The UTC format ends in a literal Z and is therefore paired with
// gmtime_r alone: 0 gives "1970-01-01T00:00:00Z", while the other two forms follow the local zone.
std::string Time(long long seconds, TimeForm form) {
    const time_t at = static_cast<time_t>(seconds);
    struct tm parts {};
    char text[64] = {};
    if ((form == TimeForm::Utc ? gmtime_r(&at, &parts) : localtime_r(&at, &parts)) == nullptr) {
        return std::to_string(seconds);
    }
    size_t length = 0;
    switch (form) {
    case TimeForm::Clock: length = std::strftime(text, sizeof text, "%H:%M:%S", &parts); break;
    case TimeForm::Full: length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts); break;
    case TimeForm::Utc: length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts); break;
    }
    return length > 0 ? std::string(text, length) : std::to_string(seconds);
}

}  // namespace

vorn::UniqueFd OpenPrivateFolder(const char* folder, bool create, std::string& problem) {
    const bool made = create && mkdir(folder, kFolderMode) == 0;
    if (create && !made && errno != EEXIST) {
        problem = Reason("cannot make", folder);
        return vorn::UniqueFd();
    }
    // A symbolic link or a file at this name makes the open fail. The checks that follow work on
    // the descriptor, so they judge the same folder that the caller will use, even if the name is
    // changed meanwhile.
    vorn::UniqueFd fd(open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        problem = Reason("cannot open", folder);
        return fd;
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) {
        problem = Reason("cannot examine", folder);
        return vorn::UniqueFd();
    }
    // Whoever may write there could answer for root, or plant a link at a name root writes.
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        problem = std::string(folder) + " belongs to uid " + std::to_string(info.st_uid) +
                  " or is writable by others; refusing it";
        return vorn::UniqueFd();
    }
    // The umask takes bits away from mkdir's mode (0277 would leave 0500), so the full mode is set
    // again. A folder that was already there keeps its own.
    if (made && fchmod(fd.get(), kFolderMode) != 0) {
        problem = Reason("cannot set the mode of", folder);
        return vorn::UniqueFd();
    }
    return fd;
}

bool TryTurn::Take(int folder, std::chrono::seconds wait, std::string& problem) {
    // The lock belongs to this open file and goes when it is closed, also when the process dies.
    // O_CLOEXEC keeps it out of programs started meanwhile, which would otherwise hold the turn on
    // after Release.
    lock_.reset(openat(folder, kTurnName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock_) {
        problem = "cannot open " + TryPath(kTurnName) + ": " + SystemWords(errno);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Polls every 20 milliseconds instead of blocking in flock, so that the wait can end at its
    // deadline. The lock is tried before the clock is looked at, so a wait of zero still makes one
    // attempt.
    while (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            problem = "cannot lock " + TryPath(kTurnName) + ": " + SystemWords(errno);
            lock_.reset();
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            problem = "another try is beginning or ending (" + TryPath(kTurnName) + " is held)";
            lock_.reset();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool ReadTryRecord(int folder, TryRecord& record, std::string& problem) {
    std::string text;
    problem.clear();
    if (!ReadTryFile(folder, kTryRecordName, text, problem)) {
        // Clearing problem for a missing file is what lets callers tell no try (false, empty) from
        // a record that cannot be read (false, with words).
        if (errno == ENOENT) problem.clear();
        return false;
    }
    const Fields fields = Parse(text);
    record = TryRecord {};
    record.id = Text(fields, "id");
    record.boot = Text(fields, "boot");
    record.began = Number(fields, "began");
    record.deadline = Number(fields, "deadline");
    record.deadlineBootMs = Number(fields, "deadline-boottime-ms");
    record.seconds = static_cast<int>(Number(fields, "seconds"));
    // Uid 0 is a real login uid, so an empty value, not 0, stands for none.
    record.loginUid = Text(fields, "login-uid").empty() ? -1 : Number(fields, "login-uid");
    record.terminal = Text(fields, "terminal");
    record.waiterPid = static_cast<pid_t>(Number(fields, "waiter-pid"));
    record.waiterStart = static_cast<unsigned long long>(Number(fields, "waiter-start"));
    record.daemonRan = Number(fields, "daemon-ran") != 0;
    record.restartTicks = static_cast<unsigned long long>(Number(fields, "restart-ticks"));
    record.restartTime = Number(fields, "restart-time");
    record.mainPid = static_cast<pid_t>(Number(fields, "main-pid"));
    record.timer = Text(fields, "timer");
    record.left = Number(fields, "left") != 0;
    record.leftReason = Text(fields, "left-reason");
    TakeLists(fields, record.lists);
    if (record.id.empty()) {
        problem = TryPath(kTryRecordName) + " names no try";
        return false;
    }
    return true;
}

// The key names are the only tie between this and ReadTryRecord. A field added or renamed on one
// side alone raises no error: it reads back as if its line were missing.
bool WriteTryRecord(int folder, const TryRecord& record) {
    Fields fields = {
        {"id", record.id},
        {"boot", record.boot},
        {"began", std::to_string(record.began)},
        {"deadline", std::to_string(record.deadline)},
        {"deadline-boottime-ms", std::to_string(record.deadlineBootMs)},
        {"seconds", std::to_string(record.seconds)},
        {"login-uid", record.loginUid < 0 ? "" : std::to_string(record.loginUid)},
        {"terminal", record.terminal},
        {"waiter-pid", std::to_string(record.waiterPid)},
        {"waiter-start", std::to_string(record.waiterStart)},
        {"daemon-ran", record.daemonRan ? "1" : "0"},
        {"restart-ticks", std::to_string(record.restartTicks)},
        {"restart-time", std::to_string(record.restartTime)},
        {"main-pid", std::to_string(record.mainPid)},
        {"timer", record.timer},
        {"left", record.left ? "1" : "0"},
        {"left-reason", record.leftReason},
    };
    PutLists(fields, record.lists);
    return KeepTryFile(folder, kTryRecordName, Render(fields));
}

// Any failure gives false without a reason, so a missing file, a refused one and one without an id
// look the same to the caller.
bool ReadLastTry(int folder, LastTry& last) {
    std::string text, problem;
    if (!ReadTryFile(folder, kLastTryName, text, problem)) return false;
    const Fields fields = Parse(text);
    last = LastTry {};
    last.id = Text(fields, "id");
    last.began = Number(fields, "began");
    last.ended = Number(fields, "ended");
    last.outcome = Text(fields, "outcome");
    last.how = Text(fields, "how");
    last.by = Text(fields, "by");
    last.result = Text(fields, "result");
    last.serves = Text(fields, "serves").empty() ? -1 : static_cast<int>(Number(fields, "serves"));
    TakeLists(fields, last.lists);
    return !last.id.empty();
}

bool WriteLastTry(int folder, const LastTry& last) {
    Fields fields = {
        {"id", last.id},
        {"began", std::to_string(last.began)},
        {"ended", std::to_string(last.ended)},
        {"outcome", last.outcome},
        {"how", last.how},
        {"by", last.by},
        {"result", last.result},
        {"serves", last.serves < 0 ? "" : std::to_string(last.serves)},
    };
    PutLists(fields, last.lists);
    return KeepTryFile(folder, kLastTryName, Render(fields));
}

bool KeepTryFile(int folder, const char* name, const std::string& bytes) {
    struct stat owner {};
    owner.st_uid = 0;
    owner.st_gid = 0;
    owner.st_mode = S_IFREG | 0600;
    const iovec part {const_cast<char*>(bytes.data()), bytes.size()};
    return vorn::ReplaceFile(folder, name, owner, std::span<const iovec>(&part, 1)) == vorn::ReplaceStep::Done;
}

bool ReadTryFile(int folder, const char* name, std::string& bytes, std::string& problem) {
    const vorn::UniqueFd fd(openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0) {
        // Building the message may change errno, so it is saved first and put back for callers
        // that test for ENOENT.
        const int error = errno;
        problem = error == ENOENT ? TryPath(name) + " does not exist"
                                  : "cannot read " + TryPath(name) + ": " + SystemWords(error);
        errno = error;
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != 0) {
        problem = TryPath(name) + " is not root's regular file; refusing it";
        errno = EPERM;
        return false;
    }
    if (!vorn::ReadAll(fd.get(), bytes, info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0)) {
        problem = "cannot read " + TryPath(name) + ": " + SystemWords(errno);
        return false;
    }
    return true;
}

void RemoveTryFiles(int folder) {
    for (const char* name : {kTryRecordName, kSavedCopyName, kTriedCopyName}) unlinkat(folder, name, 0);
    // The removals last through a power cut too: a record that came back would revert a change
    // that was confirmed.
    const vorn::UniqueFd flush(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (flush) fsync(flush.get());
}

std::string TryPath(const char* name) { return std::string(kTryFolder) + "/" + name; }

std::string BootId() {
    const vorn::UniqueFd fd(open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    std::string id;
    if (!fd || !vorn::ReadAll(fd.get(), id)) return "";
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

long long BootMsNow() {
    timespec now {};
    (void)clock_gettime(CLOCK_BOOTTIME, &now);  // cannot fail: a clock Linux always has, a valid address
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Seconds and nanoseconds are scaled apart, which keeps the fraction: at 100 ticks a second, 12 s
// and 345,000,000 ns give 1200 + 34 = 1234.
unsigned long long BootTicksNow() {
    timespec now {};
    (void)clock_gettime(CLOCK_BOOTTIME, &now);  // cannot fail: a clock Linux always has, a valid address
    const long hertz = sysconf(_SC_CLK_TCK);
    const auto ticks = static_cast<unsigned long long>(hertz > 0 ? hertz : 100);
    return static_cast<unsigned long long>(now.tv_sec) * ticks +
           static_cast<unsigned long long>(now.tv_nsec) * ticks / 1000000000ULL;
}

// Eight bytes become sixteen digits, the high half of each byte first: 0xa7 gives "a7". When the
// kernel does not fill all eight, the boot clock mixed with the process id takes their place.
std::string NewTryId() {
    unsigned char random[8] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Unique within this machine's tries all the same.
        const unsigned long long ticks = BootTicksNow() ^ static_cast<unsigned long long>(getpid());
        std::memcpy(random, &ticks, sizeof random);
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string id;
    for (const unsigned char byte : random) {
        id += kDigits[byte >> 4];
        id += kDigits[byte & 15];
    }
    return id;
}

// A process number alone proves nothing, as the kernel gives numbers out again; the start time has
// to match too. A record without a waiter (number 0) counts as not running.
bool WaiterRuns(const TryRecord& record) {
    ProcessStat stat;
    return record.waiterPid > 0 && ReadProcessStat(record.waiterPid, stat) && stat.start == record.waiterStart;
}

// The order matters: deadlineBootMs means something only within the boot that wrote it, so the
// boot id is compared before the clock. A deadline at 1,000,000 ms is overdue after 1,330,000 ms,
// and even then not while the waiting process lives. reason is written only on a true answer,
// which TryStatusJson relies on for a pending try's null.
bool IsLeftBehind(const TryRecord& record, std::string* reason) {
    std::string why;
    if (record.left) {
        why = record.leftReason;
    } else if (record.boot != BootId()) {
        why = "the machine restarted before it was put back";
    } else if (BootMsNow() > record.deadlineBootMs + kOverdueMs && !WaiterRuns(record)) {
        why = "its revert was due at " + ClockTime(record.deadline) + " and nothing ran it";
    } else {
        return false;
    }
    if (reason != nullptr) *reason = why;
    return true;
}

std::string TriedListsText(const TryRecord& record) {
    std::string text;
    for (size_t i = 0; i < record.lists.size(); ++i) {
        if (record.lists[i].empty()) continue;
        text += (text.empty() ? "" : ", ") + std::string(vornssh::kSettingNames[i].keyword) + " " +
                Printable(record.lists[i]);
    }
    return text;
}

std::string ClockTime(long long seconds) { return Time(seconds, TimeForm::Clock); }
std::string FullTime(long long seconds) { return Time(seconds, TimeForm::Full); }
std::string UtcTime(long long seconds) { return Time(seconds, TimeForm::Utc); }

}  // namespace vornsshctl
