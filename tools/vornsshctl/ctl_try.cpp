// SPDX-License-Identifier: MIT
// `conf set ... --try SECONDS` and `confirm`: a change of the daemon's settings that cannot lock
// the administrator out. A byte copy of the configuration is kept; the new settings are applied
// and checked by the daemon itself (the copy goes back at once if it refuses them); the daemon
// restarts; and the change stays only when confirmed within the time (Enter here, or
// `vornsshctl confirm` from another session, which proves that new logins work). Otherwise the
// copy goes back atomically and the daemon restarts again: whole while the file still holds what
// the try wrote, otherwise only the try's lists, so that another writer's change during the
// wait stays.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>

#include "confirm_channel.h"
#include "ctl_verbs.h"
#include "vorn/fileio.h"
#include "vorn/held_core_lock.h"
#include "vorn/log.h"
#include "vorn/unique_fd.h"
#include "vornssh_shared.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kTryLockName[] = "try.lock";
constexpr char kSavedCopyName[] = "sshd_config.before";
constexpr char kPartialCopyName[] = "sshd_config.before.partial";
// What the try's rewrite produced, for a try-restore that finds the file changed since.
constexpr char kTriedCopyName[] = "sshd_config.tried";
constexpr char kPartialTriedName[] = "sshd_config.tried.partial";

// The signal that interrupted the wait, 0 while none did.
volatile sig_atomic_t gInterrupted = 0;
void OnInterrupt(int signo) { gInterrupted = signo; }

// The wait outlives its terminal: a hang-up is ignored (reads then end, writes fail quietly),
// and so are the terminal's stop signals, since a stopped wait would never put the copy back.
// An interrupt or a termination puts the copy back at once instead of leaving the change.
void HandleSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (const int signo : {SIGHUP, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) sigaction(signo, &ignore, nullptr);
    struct sigaction interrupt {};
    interrupt.sa_handler = OnInterrupt;  // no SA_RESTART: the wait's poll returns
    sigemptyset(&interrupt.sa_mask);
    for (const int signo : {SIGINT, SIGTERM, SIGQUIT}) sigaction(signo, &interrupt, nullptr);
}

// One line of the try's progress, shown before the wait or the restart that follows it.
void PrintNow(const std::string& text) {
    Print(text + "\n");
    (void)std::fflush(stdout);  // a reader that went away does not stop the try
}

size_t SizeOf(const struct stat& info) { return info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0; }

struct SavedConfig {
    std::string bytes;
    struct stat info {};
    // The file right after the try's own rewrite, read under the rewrite's lock: while the file
    // holds exactly this, nobody else changed it.
    std::optional<std::string> rewritten;
};

bool ReadConfig(SavedConfig& saved) {
    const vorn::UniqueFd fd(open(vornssh::kSshdConfig, O_RDONLY | O_CLOEXEC));
    return fd && fstat(fd.get(), &saved.info) == 0 && vorn::ReadAll(fd.get(), saved.bytes, SizeOf(saved.info));
}

bool Unchanged(const SavedConfig& saved) {
    SavedConfig now;
    return ReadConfig(now) && now.bytes == saved.bytes;
}

// The copy back as the library writes the file (see PutBackDaemonConfig).
bool PutBack(const SavedConfig& saved) {
    std::string refusal;
    const bool done = vornssh::PutBackDaemonConfig(saved.bytes, saved.info, refusal);
    if (!refusal.empty()) VORN_LOG_ERR("%s; refusing it.", refusal.c_str());
    return done;
}

// The first line of a list as the rewrite writes it (the keyword exactly so, two words); "" for
// none.
std::string_view ListLine(std::string_view text, const char* keyword) {
    for (const std::string_view line : TextLines(text)) {
        if (vornssh::SplitsIntoTwoWords(line) && line.substr(0, line.find_first_of(" \t")) == keyword) return line;
    }
    return {};
}

// Of the lists a revert took back, those the try changed: a list whose line the rewrite only moved
// (an earlier rewrite's line on top stays there) is not named.
void KeepChangedLists(const SavedConfig& saved, std::vector<const char*>& lists) {
    std::erase_if(lists, [&saved](const char* keyword) {
        return ListLine(saved.bytes, keyword) == ListLine(*saved.rewritten, keyword);
    });
}

// The copy back: whole while the file holds what the try wrote (or what it wrote is unknown),
// otherwise only the try's lists.
bool PutBack(const SavedConfig& saved, vornssh::RevertResult& result) {
    if (!saved.rewritten) {
        result = vornssh::RevertResult{};
        if (!PutBack(saved)) return false;
        result.kind = vornssh::RevertKind::Whole;
        return true;
    }
    std::string refusal;
    const bool done = vornssh::RevertDaemonConfig(saved.bytes, *saved.rewritten, saved.info, result, refusal);
    if (!refusal.empty()) VORN_LOG_ERR("%s; refusing it.", refusal.c_str());
    KeepChangedLists(saved, result.undo.putBack);
    KeepChangedLists(saved, result.undo.keptNewer);
    return done;
}

std::string Joined(const std::vector<const char*>& words) {
    std::string text;
    for (const char* word : words) text += (text.empty() ? "" : ", ") + std::string(word);
    return text;
}

// What a revert that did not put the whole copy back did, or empty when it did.
// when says when the file changed ("during the wait").
std::string PartialText(const vornssh::RevertResult& result, const std::string& when) {
    if (result.kind == vornssh::RevertKind::Unrecognised) {
        return "the file changed " + when +
               ", and the try's change could not be told apart in it: the whole copy went back";
    }
    if (result.kind != vornssh::RevertKind::Lists) return "";
    const vornssh::ListUndo& undo = result.undo;
    std::string text = "the file changed " + when;
    if (!undo.putBack.empty()) text += ", so only the try's lists were put back (" + Joined(undo.putBack) + ")";
    if (!undo.keptNewer.empty()) {
        text += std::string(undo.putBack.empty() ? ": " : "; ") + Joined(undo.keptNewer) +
                (undo.keptNewer.size() == 1 ? " was" : " were") + " set anew meanwhile and keeps the newer value";
    }
    if (undo.putBack.empty() && undo.keptNewer.empty()) text += "; the try changed no list, so it stays as it is";
    return text;
}

std::string SavedCopyPath() { return std::string(kStateFolder) + "/" + kSavedCopyName; }

// What the administrator is told wherever a copy stays behind.
std::string RecoveryHint() {
    return "put it back with \"vornsshctl try-restore\" or remove it with \"vornsshctl try-discard\"";
}

std::string BackText(bool back, const vornssh::RevertResult& result = {}) {
    if (!back) {
        return "PUTTING THE PREVIOUS CONFIGURATION BACK FAILED (its copy stays in " + SavedCopyPath() + ": " +
               RecoveryHint() + ")";
    }
    const std::string partial = PartialText(result, "during the wait");
    return partial.empty() ? "the previous configuration is back" : partial;
}

// The state folder with the try lock taken: no try waits, and none starts, while it is held.
struct TryLock {
    vorn::UniqueFd folder, lock;

    bool Take(bool create, std::string& problem) {
        folder = OpenStateFolder(create, problem);
        if (!folder) return false;
        lock.reset(openat(folder.get(), kTryLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock) {
            problem = std::string("cannot open ") + kStateFolder + "/" + kTryLockName + ": " + std::strerror(errno);
            return false;
        }
        if (flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            problem = "another change is waiting for its confirmation";
            return false;
        }
        return true;
    }
};

// What a try leaves behind while it runs, removed on every way out: its lock, the listener,
// the saved copy that `try-restore` puts back should the try itself be killed.
class TryState {
public:
    TryState() = default;
    TryState(const TryState&) = delete;
    TryState& operator=(const TryState&) = delete;
    ~TryState() {
        listener.Close();
        // A try cut short by an exception may not have put the copy back, and one whose put-back
        // failed did not: the copy stays for the administrator.
        if (savedCopy && !keepCopy && std::uncaught_exceptions() == 0) {
            unlinkat(turn.folder.get(), kTriedCopyName, 0);
            unlinkat(turn.folder.get(), kSavedCopyName, 0);
        }
    }

    // Only one try at a time: another one's copy would be the first try's new settings. A copy
    // that a killed try left is the only record of the configuration before it: never replaced.
    bool Begin(std::string& problem) {
        if (!turn.Take(true, problem)) return false;
        struct stat info {};
        if (fstatat(turn.folder.get(), kSavedCopyName, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            problem =
                "an unfinished try left " + SavedCopyPath() + ", the configuration from before it; " + RecoveryHint();
            return false;
        }
        if (errno != ENOENT) {
            problem = "cannot examine " + SavedCopyPath() + ": " + std::strerror(errno);
            return false;
        }
        return true;
    }
    bool KeepCopy(const SavedConfig& saved) {
        savedCopy = Keep(kPartialCopyName, kSavedCopyName, saved.bytes);
        return savedCopy;
    }
    // Without it a try-restore puts the whole copy back; one that stays behind from an older
    // try is replaced here.
    void KeepRewritten(const std::string& rewritten) {
        if (!Keep(kPartialTriedName, kTriedCopyName, rewritten)) unlinkat(turn.folder.get(), kTriedCopyName, 0);
    }

    TryLock turn;
    bool savedCopy = false;
    bool keepCopy = false;
    ConfirmListener listener;

private:
    // Written under another name and renamed, so that the copy a killed try leaves is always whole.
    bool Keep(const char* partial, const char* name, const std::string& bytes) {
        const vorn::UniqueFd copy(
            openat(turn.folder.get(), partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        const bool kept = copy && fchmod(copy.get(), 0600) == 0 && vorn::WriteAll(copy.get(), bytes) &&
                          fsync(copy.get()) == 0 && renameat(turn.folder.get(), partial, turn.folder.get(), name) == 0;
        const int error = errno;
        if (!kept && copy) unlinkat(turn.folder.get(), partial, 0);
        errno = error;
        return kept;
    }
};

// The copy back; when that fails, it stays for the administrator.
bool Revert(TryState& state, const SavedConfig& saved, vornssh::RevertResult& result) {
    const bool back = PutBack(saved, result);
    state.keepCopy = !back;
    return back;
}
bool Revert(TryState& state, const SavedConfig& saved) {
    vornssh::RevertResult result;
    return Revert(state, saved, result);
}

// The copy back and the daemon restarted with it, once it ran with the new settings: what
// happened, for the messages.
std::string RevertAndRestart(TryState& state, const SavedConfig& saved) {
    vornssh::RevertResult result;
    const bool back = Revert(state, saved, result);
    ClearPlatformError();
    if (VORNServiceSSHSSHDRestart() == 0) {
        // A restart of a unit that does not run (one that failed with the new settings) has
        // nothing to do and succeeds: say what the daemon's state is, not that it restarted.
        const int daemon = VORNCSystemdActiveStatusGet(vornssh::kDaemonUnit);
        if (daemon == VORNCSYSTEMD_STATE_ACTIVE) return BackText(back, result) + " and the daemon restarted";
        return BackText(back, result) + "; " + vornssh::kDaemonUnit + " does not run (" + DaemonStateName(daemon) +
               "), so nothing restarted";
    }
    const std::string reason = DaemonFailureReason();
    return BackText(back, result) + "; restarting the daemon failed" + (reason.empty() ? "" : ": " + reason);
}

enum class Outcome { Confirmed, TimedOut, Interrupted };

// One status line that counts the seconds of a wait down, where a person watches it (standard
// output is a terminal); it is wiped when the wait ends, so that what follows starts the line.
class Countdown {
public:
    explicit Countdown(bool shown) : shown_(shown) {}
    Countdown(const Countdown&) = delete;
    Countdown& operator=(const Countdown&) = delete;
    ~Countdown() {
        if (width_ > 0) Draw("\r" + std::string(width_, ' ') + "\r");
    }
    // Shows the whole seconds of left (milliseconds, rounded up) and returns how long the next
    // poll may wait: no longer than until the next second, where one is shown.
    int Show(long long left) {
        if (left <= 0) return 0;
        if (!shown_) return static_cast<int>(left);
        const long long seconds = (left + 999) / 1000;
        if (seconds != last_) {
            last_ = seconds;
            std::string text = std::to_string(seconds) + (seconds == 1 ? " second" : " seconds") + " left to confirm";
            width_ = std::max(width_, text.size());
            text.resize(width_, ' ');
            Draw("\r" + text);
        }
        const long long untilNextSecond = left - (seconds - 1) * 1000;
        return static_cast<int>(untilNextSecond > 0 ? untilNextSecond : left);
    }

private:
    static void Draw(const std::string& text) {
        Print(text);
        (void)std::fflush(stdout);  // a terminal gone does not stop the wait
    }

    bool shown_;
    long long last_ = -1;
    size_t width_ = 0;
};

// Waits for a line on standard input or a confirmation on the socket. The end of standard
// input (a closed pipe, a terminal gone) is no answer: the wait goes on.
// One poll loop over both sources of an answer and the deadline.
// NOLINTNEXTLINE(readability-function-cognitive-complexity)
Outcome AwaitConfirmation(ConfirmListener& listener, int seconds) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(seconds);
    Countdown countdown(isatty(STDOUT_FILENO) == 1);
    bool watchInput = true;
    for (;;) {
        if (gInterrupted) return Outcome::Interrupted;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd fds[2] = {{listener.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int polled = poll(fds, watchInput ? 2 : 1, countdown.Show(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled > 0 && (fds[0].revents & POLLIN) != 0 && listener.TakeConfirmation()) return Outcome::Confirmed;
        if (polled > 0 && watchInput && fds[1].revents != 0) {
            char line[256];
            const ssize_t got = read(STDIN_FILENO, line, sizeof line);
            if (got > 0 && std::memchr(line, '\n', static_cast<size_t>(got)) != nullptr) return Outcome::Confirmed;
            if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) watchInput = false;
        }
        // Past the deadline the last poll took in what was pending: no more.
        if (left <= 0) return Outcome::TimedOut;
    }
}

// The change is in place and the daemon restarted: it stays only when confirmed in time.
int WaitForConfirmation(const Invocation& invocation, TryState& state, const SavedConfig& saved, int seconds) {
    std::string problem;
    if (!state.listener.Listen(problem)) return Failure(invocation, problem + "; " + RevertAndRestart(state, saved));
    PrintNow("Log in anew from another terminal, then press Enter here or run \"vornsshctl confirm\" within " +
             std::to_string(seconds) + " seconds; otherwise the previous configuration comes back.");
    // Only an Enter pressed after the prompt counts: one typed ahead (a double Enter, a pasted
    // line) waits in the terminal's buffer and would confirm without any new login. Piped input
    // is a script's own choice and stays.
    if (isatty(STDIN_FILENO) == 1) tcflush(STDIN_FILENO, TCIFLUSH);

    const Outcome outcome = AwaitConfirmation(state.listener, seconds);
    state.listener.Close();  // from here on a confirmation finds nobody waiting
    if (outcome == Outcome::Confirmed) {
        PrintNow("Confirmed: the new settings stay.");
        return kExitOk;
    }
    const std::string result = RevertAndRestart(state, saved);
    const std::string why = outcome == Outcome::Interrupted
                                ? "interrupted"
                                : "not confirmed within " + std::to_string(seconds) + " seconds";
    PrintNow("The change was " + why + ": " + result + ".");
    const int failed = Failure(invocation, why + "; " + result);
    // As a shell reports a command that a signal ended: Ctrl-C is 130.
    return outcome == Outcome::Interrupted ? 128 + gInterrupted : failed;
}

}  // namespace

int TryConfSet(const Invocation& invocation, const SSH_CONF& conf, int seconds) {
    // Without the daemon's own check a try would prove nothing.
    if (access(kSshdProgram, X_OK) != 0) {
        return Failure(invocation,
                       std::string("OpenSSH's daemon (") + kSshdProgram + ") is not installed to check the change");
    }
    TryState state;
    std::string problem;
    if (!state.Begin(problem)) return Failure(invocation, problem);
    SavedConfig saved;
    {
        // The copy, the rewrite and the read of what it wrote under the rewrite's own lock (its
        // holds nest): no other writer's change falls in between and is taken for the try's.
        // Without the lock the rewrite fails with the library's own words.
        const vorn::HeldCoreLock lock(vornssh::kConfLock, vornssh::kConfLockWait);
        if (!ReadConfig(saved)) {
            return Failure(invocation, std::string("cannot read ") + vornssh::kSshdConfig + ": " + std::strerror(errno));
        }
        if (!state.KeepCopy(saved)) {
            return Failure(invocation,
                           std::string("cannot keep a copy in ") + kStateFolder + ": " + std::strerror(errno));
        }
        HandleSignals();
        PrintNow(std::string("Kept a copy of ") + vornssh::kSshdConfig + " in " + SavedCopyPath() + ".");

        ClearPlatformError();
        if (VORNServiceSSHConfSet(&conf) < 0) {
            // A rewrite that failed after its rename (the folder's flush) left the new content.
            if (!Unchanged(saved)) Revert(state, saved);
            return LibraryFailure(invocation);
        }
        SavedConfig rewritten;
        if (lock.Held() && ReadConfig(rewritten)) saved.rewritten = std::move(rewritten.bytes);
    }
    if (saved.rewritten) state.KeepRewritten(*saved.rewritten);
    const DaemonCheck check = RunDaemonCheck();
    if (!check.accepted) {
        vornssh::RevertResult result;
        const bool back = Revert(state, saved, result);
        Print(DaemonCheckText(check.output));
        return Failure(invocation, "sshd -t refuses the new settings; " + BackText(back, result) +
                                       " and the daemon was not restarted");
    }
    PrintNow("sshd -t accepts the new settings.");

    ClearPlatformError();
    if (VORNServiceSSHSSHDRestart() < 0) {
        const std::string reason = DaemonFailureReason();
        return Failure(invocation, "the daemon did not restart with the new settings" +
                                       (reason.empty() ? "" : " (" + reason + ")") + "; " +
                                       RevertAndRestart(state, saved));
    }
    const bool running = VORNCSystemdActiveStatusGet(vornssh::kDaemonUnit) == VORNCSYSTEMD_STATE_ACTIVE;
    PrintNow(running ? std::string("Restarted ") + vornssh::kDaemonUnit + "; sessions that were open stay."
                     : std::string(vornssh::kDaemonUnit) + " does not run; nothing was restarted.");

    return WaitForConfirmation(invocation, state, saved, seconds);
}

int CheckedConfSet(const Invocation& invocation, const SSH_CONF& conf) {
    // A change the daemon refuses locks everyone out at its next start: never written unchecked
    // unless asked to.
    if (access(kSshdProgram, X_OK) != 0) {
        return Failure(invocation, std::string("OpenSSH's daemon (") + kSshdProgram +
                                       ") is not installed to check the change; --no-check writes it unchecked");
    }
    SavedConfig saved;
    const bool kept = ReadConfig(saved);  // no file: the library says so
    ClearPlatformError();
    if (VORNServiceSSHConfSet(&conf) < 0) {
        // A rewrite that failed after its rename (the folder's flush) left the new content.
        if (kept && !Unchanged(saved)) PutBack(saved);
        return LibraryFailure(invocation);
    }
    const DaemonCheck check = RunDaemonCheck();
    if (check.accepted) return kExitOk;
    const bool back = kept && PutBack(saved);
    Print(DaemonCheckText(check.output));
    return Failure(invocation,
                   std::string("sshd -t refuses the new settings; ") +
                       (back ? "the previous configuration is back"
                             : "PUTTING THE PREVIOUS CONFIGURATION BACK FAILED: " + std::string(vornssh::kSshdConfig) +
                                   " holds settings the daemon refuses") +
                       " and nothing was restarted");
}

int RunConfirm(const Invocation& invocation) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    std::string problem;
    switch (SendConfirmation(problem)) {
    case ConfirmAnswer::Kept: Print("Confirmed: the new settings stay.\n"); return kExitOk;
    case ConfirmAnswer::NoneWaiting: return Failure(invocation, "no change is waiting for confirmation");
    case ConfirmAnswer::Failed: break;
    }
    return Failure(invocation, problem);
}

namespace {

// The try lock for `try-restore` and `try-discard`: a waiting try's copy is its own.
bool TakeTurnForCopy(TryLock& turn, std::string& problem) {
    if (turn.Take(false, problem)) return true;
    struct stat folder {};
    if (!turn.folder && lstat(kStateFolder, &folder) != 0 && errno == ENOENT) {
        problem = "no unfinished try left a copy (" + SavedCopyPath() + " does not exist)";
    } else if (turn.lock) {
        problem = "a try is waiting for its confirmation; the copy is its own: confirm it or let it run out";
    }
    return false;
}

// A file a killed try left, read whole. Only a regular file of root's counts.
bool ReadLeftFile(const TryLock& turn, const char* name, std::string& bytes, std::string& problem) {
    const std::string path = std::string(kStateFolder) + "/" + name;
    const vorn::UniqueFd fd(openat(turn.folder.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0) {
        problem = errno == ENOENT ? "no unfinished try left a copy (" + path + " does not exist)"
                                  : "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode) || info.st_uid != 0) {
        problem = path + " is not root's regular file; refusing it";
        return false;
    }
    if (!vorn::ReadAll(fd.get(), bytes, SizeOf(info))) {
        problem = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// What a killed try left besides its copy: what its rewrite wrote, the socket it listened at.
void RemoveCopy(const TryLock& turn) {
    unlinkat(turn.folder.get(), kTriedCopyName, 0);
    unlinkat(turn.folder.get(), kSavedCopyName, 0);
    unlinkat(turn.folder.get(), kConfirmSocketName, 0);
}

}  // namespace

int RunTryRestore(const Invocation& invocation) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    TryLock turn;
    std::string problem;
    if (!TakeTurnForCopy(turn, problem)) return Failure(invocation, problem);
    SavedConfig saved;
    if (!ReadLeftFile(turn, kSavedCopyName, saved.bytes, problem)) return Failure(invocation, problem);
    // What the try's rewrite wrote, when it lived to keep it: only the try's lists go back from a
    // file changed since. Without it (killed before, or unreadable) the whole copy goes back.
    if (std::string rewritten, unused; ReadLeftFile(turn, kTriedCopyName, rewritten, unused)) {
        saved.rewritten = std::move(rewritten);
    }
    // The rewrite the killed try made kept the file's owner and mode: they are the original's.
    // Without a file, those of Debian's own.
    if (stat(vornssh::kSshdConfig, &saved.info) != 0) {
        saved.info = {};
        saved.info.st_mode = S_IFREG | 0644;
    }
    vornssh::RevertResult result;
    if (!PutBack(saved, result)) {
        return Failure(invocation,
                       "cannot put " + SavedCopyPath() + " back as " + vornssh::kSshdConfig + "; the copy stays");
    }
    RemoveCopy(turn);
    if (PartialText(result, "").empty()) {
        PrintNow("Put " + SavedCopyPath() + " back as " + vornssh::kSshdConfig + ".");
    } else {
        const std::string text = PartialText(result, "since the try");
        PrintNow("T" + text.substr(1) + ".");
    }
    ClearPlatformError();
    if (VORNServiceSSHSSHDRestart() < 0) {
        const std::string reason = DaemonFailureReason();
        return Failure(
            invocation,
            std::string("the copy is back, but restarting ") + vornssh::kDaemonUnit + " failed" +
                (reason.empty() ? std::string("; the reason is in the system log (journalctl -t ") + kProgram + ")"
                                : ": " + reason));
    }
    const bool running = VORNCSystemdActiveStatusGet(vornssh::kDaemonUnit) == VORNCSYSTEMD_STATE_ACTIVE;
    PrintNow(running ? std::string("Restarted ") + vornssh::kDaemonUnit + "; sessions that were open stay."
                     : std::string(vornssh::kDaemonUnit) + " does not run; nothing was restarted.");
    return kExitOk;
}

int RunTryDiscard(const Invocation& invocation) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    TryLock turn;
    std::string problem;
    if (!TakeTurnForCopy(turn, problem)) return Failure(invocation, problem);
    struct stat info {};
    if (fstatat(turn.folder.get(), kSavedCopyName, &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return Failure(invocation, errno == ENOENT
                                       ? "no unfinished try left a copy (" + SavedCopyPath() + " does not exist)"
                                       : "cannot examine " + SavedCopyPath() + ": " + std::strerror(errno));
    }
    RemoveCopy(turn);
    PrintNow("Removed " + SavedCopyPath() + "; " + vornssh::kSshdConfig + " stays as it is.");
    return kExitOk;
}

}  // namespace vornsshctl
