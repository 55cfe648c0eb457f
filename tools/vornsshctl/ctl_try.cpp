// SPDX-License-Identifier: MIT
// `conf set ... --try SECONDS`, `confirm` and the ends of a try: a change of the daemon's settings
// that cannot lock the administrator out. The try keeps its record, a byte copy of the
// configuration and what its rewrite wrote in a root-only folder, durably; applies the lists and
// has the daemon check them (the copy goes back at once if it refuses them); hands the revert to
// the service manager (a timer that runs `try-expire` a second after the deadline) and restarts
// the daemon. The change stays only when a new login through the restarted daemon confirms it in
// time (`vornsshctl confirm`; an Enter here only on a terminal of no SSH session). Whatever ends
// it otherwise (this process at the deadline or on an interrupt, the timer when this process is
// gone, the boot, try-restore) puts the copy back under the rewrite's lock, whole while the file
// holds what the try wrote, otherwise only the try's lists, and has the daemon serve again as it
// did before.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include "confirm_channel.h"
#include "ctl_verbs.h"
#include "try_notice.h"
#include "try_proof.h"
#include "try_state.h"
#include "vorn/fileio.h"
#include "vorn/held_core_lock.h"
#include "vorn/log.h"
#include "vorn/unique_fd.h"
#include "vornssh_shared.h"
#include "vornsystemd.h"

namespace vornsshctl {
namespace {

using namespace std::chrono_literals;

// A try that begins, or a confirmation, waits this long for the turn that another one's
// beginning or end holds.
constexpr auto kTurnWait = 10s;
// An end waits for a beginning or an end that restarts the daemon: a job's 120 s, and more.
constexpr auto kEndWait = 300s;
// The service manager puts a try back this long after its deadline: first the waiting try's own
// turn, should it still run.
constexpr long long kTimerGraceMs = 1000;
// How long the service manager's revert leaves a try's own process, which still runs, to end it.
constexpr auto kWaiterPatience = 10s;
// How long a daemon that runs again may take to answer a connection.
constexpr auto kServeProbe = 10s;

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

long long Now() { return static_cast<long long>(std::time(nullptr)); }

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
        result = vornssh::RevertResult {};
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

std::string SavedCopyPath() { return TryPath(kSavedCopyName); }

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

// ---- The daemon after a put-back

// The addresses the daemon listens at, as `sshd -T` names them ("listenaddress 0.0.0.0:22"), a
// wildcard as the loopback address of its family.
std::vector<std::pair<std::string, std::string>> ListenAddresses(std::string& problem) {
    std::vector<std::pair<std::string, std::string>> addresses;
    const DaemonCheck check = RunDaemonCheck("-T");
    if (!check.accepted) {
        const std::vector<std::string_view> lines = TextLines(check.output);
        problem = "sshd -T refuses the configuration" + (lines.empty() ? "" : ": " + Printable(lines.back()));
        return addresses;
    }
    for (const std::string_view line : TextLines(check.output)) {
        constexpr std::string_view kKey = "listenaddress ";
        if (line.substr(0, kKey.size()) != kKey) continue;
        const std::string_view value = line.substr(kKey.size());
        const size_t colon = value.rfind(':');
        if (colon == std::string_view::npos) continue;
        std::string host(value.substr(0, colon));
        if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        if (host == "0.0.0.0") host = "127.0.0.1";
        if (host == "::") host = "::1";
        addresses.emplace_back(host, std::string(value.substr(colon + 1)));
    }
    if (addresses.empty()) problem = "sshd -T names no address it listens at";
    return addresses;
}

// Whether the daemon answers a connection at address with its greeting ("SSH-2.0-...").
bool Greets(const std::string& host, const std::string& port) {
    addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
    const vorn::UniqueFd fd(socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), found->ai_addr, found->ai_addrlen) != 0) return false;
    std::string greeting;
    while (greeting.size() < 4) {
        pollfd readable {fd.get(), POLLIN, 0};
        if (poll(&readable, 1, 2000) != 1) return false;
        char chunk[256];
        const ssize_t got = read(fd.get(), chunk, sizeof chunk);
        if (got <= 0) return false;
        greeting.append(chunk, static_cast<size_t>(got));
    }
    return greeting.rfind("SSH-", 0) == 0;
}

// Whether the daemon accepts connections at one of its addresses, within the probe's time.
bool AcceptsConnections(std::string& problem) {
    const std::vector<std::pair<std::string, std::string>> addresses = ListenAddresses(problem);
    if (addresses.empty()) return false;
    const auto deadline = std::chrono::steady_clock::now() + kServeProbe;
    do {
        for (const auto& [host, port] : addresses) {
            if (Greets(host, port)) return true;
        }
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < deadline);
    problem = "no answer at " + Printable(addresses.front().first) + " port " + Printable(addresses.front().second) +
              " within " + std::to_string(kServeProbe.count()) + " s";
    return false;
}

struct DaemonAfter {
    enum Kind { Untouched, Restarted, StartedAgain, NotRunning, RestartFailed, NotServing };
    Kind kind = Untouched;
    std::string text;  // follows "the previous configuration is back"
    std::string unit;  // the daemon's real unit, where it was asked for
    bool serves() const { return kind != NotServing; }
};

// Starts the daemon's unit that is not running. One found only through the alias it declares
// (its link gone with a disable) is enabled first, while it does not run, as the library's start
// does: the reload of an enable merges whatever the manager holds under the alias's name into the
// unit, and a stand-in's state could replace that of a daemon already started. One that does not
// start then is disabled again.
bool StartDaemonUnit(const DaemonUnit& unit) {
    if (unit.found != VORNCSYSTEMD_REAL_UNIT_DECLARED) return VORNCSystemdStart(unit.name.c_str());
    if (!VORNCSystemdEnable(unit.name.c_str())) return false;
    if (VORNCSystemdStart(unit.name.c_str())) return true;
    (void)VORNCSystemdDisable(unit.name.c_str());
    return false;
}

// The daemon with the settings put back: as before the try. One that ran is started (or
// restarted) and must then run and accept connections; one that did not is restarted only if
// something started it meanwhile. The unit is the one behind the daemon's name, told from the
// unit files alone (never by asking the manager for an alias whose link is gone).
DaemonAfter ServeAgain(const TryRecord& record) {
    ClearPlatformError();
    if (!record.daemonRan) {
        if (VORNServiceSSHSSHDRestart() != 0) {
            const std::string reason = DaemonFailureReason();
            return {DaemonAfter::RestartFailed,
                    "; restarting the daemon failed" + (reason.empty() ? "" : ": " + reason), ""};
        }
        const DaemonUnit unit = ReadDaemonUnit(false);
        if (unit.state == VORNCSYSTEMD_STATE_ACTIVE) {
            return {DaemonAfter::Restarted, " and the daemon restarted", unit.name};
        }
        return {
            DaemonAfter::NotRunning,
            "; " + Printable(unit.name) + " does not run (" + DaemonStateName(unit.state) + "), so nothing restarted",
            unit.name};
    }
    const DaemonUnit unit = ReadDaemonUnit(false);
    const bool answered = unit.state != VORNCSYSTEMD_STATE_NO_ANSWER;
    const bool running = unit.state == VORNCSYSTEMD_STATE_ACTIVE;
    std::string problem;
    // No answer is no state: nothing is started, and nothing says that it serves. Otherwise a
    // start, not a restart-if-running: a daemon that failed with the tried settings must come
    // back with the old ones.
    if (!answered) {
        problem = "cannot be asked for its state (" +
                  (unit.why.empty() ? std::string("the service manager did not answer") : unit.why) + ")";
    } else if (running ? !VORNCSystemdRestart(unit.name.c_str()) : !StartDaemonUnit(unit)) {
        const std::string reason = DaemonFailureReason();
        problem = "did not " + std::string(running ? "restart" : "start") + " with it" +
                  (reason.empty() ? "" : ": " + reason);
    } else if (const int state = VORNCSystemdSettledStatusGet(unit.name.c_str()); state != VORNCSYSTEMD_STATE_ACTIVE) {
        problem = "does not run after its start (" + DaemonStateName(state) + ")";
    } else if (std::string why; !AcceptsConnections(why)) {
        problem = "accepts no connection: " + why;
    }
    const std::string name = Printable(unit.name);
    if (!problem.empty()) {
        VORN_LOG_ERR("%s %s after the try was put back; it does not serve new logins.", name.c_str(), problem.c_str());
        return {DaemonAfter::NotServing, ", but " + name + " " + problem + "; THE DAEMON DOES NOT SERVE NEW LOGINS",
                unit.name};
    }
    if (running) return {DaemonAfter::Restarted, " and the daemon restarted", unit.name};
    return {DaemonAfter::StartedAgain, " and " + name + " started again with it", unit.name};
}

// ---- The ends of a try

// Whether the service manager's timer of the try is still to fire. No answer is no timer: early
// at boot the bus is not there yet, and neither is a timer the manager lost.
bool Armed(const TryRecord& record) {
    if (record.timer.empty()) return false;
    const LogOnlyToSystemLog quiet;  // a timer the manager no longer knows is no failure here
    return VORNCSystemdActiveStatusGet(record.timer.c_str()) == VORNCSYSTEMD_STATE_ACTIVE;
}

// Stops the service manager's timer of the try, where it has not fired yet.
void Disarm(const TryRecord& record) {
    if (!Armed(record)) return;
    const LogOnlyToSystemLog quiet;
    (void)VORNCSystemdStop(record.timer.c_str());
}

// How a try ends, for the record of the last one and the messages.
struct Ending {
    std::string how;  // "not confirmed within 30 seconds", "interrupted", ...
    const char* by;   // "the waiting try", "the service manager", ...
    bool daemon;      // the daemon serves again as before the try (false: it was not restarted yet, or
                      // at boot, before it starts)
    bool disarm;      // the timer is stopped (false: it is the timer that ends it)
};

struct Ended {
    bool back = false;
    bool serves = true;
    std::string text;  // what happened, for the messages
    vornssh::RevertResult result;
    DaemonAfter daemon;
};

std::string Who(const TryRecord& record) {
    return (record.loginUid < 0 ? std::string("root (no login uid)") : "login uid " + std::to_string(record.loginUid)) +
           (record.terminal.empty() ? "" : " on " + record.terminal);
}

void NoteLast(int folder, const TryRecord& record, const Ending& ending, const char* outcome, const Ended& ended) {
    LastTry last;
    last.id = record.id;
    last.began = record.began;
    last.ended = Now();
    last.outcome = outcome;
    last.how = ending.how;
    last.by = ending.by;
    last.result = ended.text;
    last.serves = ending.daemon && record.daemonRan ? (ended.serves ? 1 : 0) : -1;
    last.lists = record.lists;
    (void)WriteLastTry(folder, last);
}

// Puts the try's copy back, has the daemon serve as before, and removes what the try kept; where
// the put-back fails, the record stays as that of a copy left behind. Under the try's turn.
Ended EndTry(int folder, TryRecord record, const Ending& ending) {
    Ended ended;
    SavedConfig saved;
    std::string problem;
    vornssh::RevertResult& result = ended.result;
    const bool copied = ReadTryFile(folder, kSavedCopyName, saved.bytes, problem);
    if (!copied && errno == ENOENT) {
        // The copy is written before the rewrite: without it nothing was changed.
        ended.back = true;
        ended.text = "nothing was changed yet";
    } else if (copied) {
        // What the try's rewrite wrote, when it lived to keep it: only the try's lists go back
        // from a file changed since. Without it the whole copy goes back.
        if (std::string rewritten, unused; ReadTryFile(folder, kTriedCopyName, rewritten, unused)) {
            saved.rewritten = std::move(rewritten);
        }
        // The rewrite kept the file's owner and mode: they are the original's. Without a file,
        // those of Debian's own.
        if (stat(vornssh::kSshdConfig, &saved.info) != 0) {
            saved.info = {};
            saved.info.st_mode = S_IFREG | 0644;
        }
        ended.back = PutBack(saved, result);
        ended.text = BackText(ended.back, result);
    } else {
        ended.text = "cannot read the copy: " + problem;
    }
    if (!ended.back) {
        record.left = true;
        record.leftReason = "putting it back failed at " + ClockTime(Now());
        (void)WriteTryRecord(folder, record);
        ended.serves = false;
        NoteLast(folder, record, ending, "left", ended);
        ShowNotice("vornsshctl: the SSH daemon's settings tried since " + ClockTime(record.began) + " (" +
                   TriedListsText(record) + ") could not be put back; the copy from before is in " + SavedCopyPath() +
                   " (vornsshctl try-restore puts it back).");
        return ended;
    }
    if (ending.daemon && copied) {
        ended.daemon = ServeAgain(record);
        ended.serves = ended.daemon.serves();
        ended.text += ended.daemon.text;
    }
    if (ending.disarm) Disarm(record);
    if (!WaiterRuns(record)) RemoveListenerLeftBehind();
    RemoveTryFiles(folder);
    NoteLast(folder, record, ending, "put back", ended);
    RemoveNotice();
    if (record.restartTicks != 0) {
        TellEveryTerminal("vornsshctl: the SSH daemon's settings tried since " + ClockTime(record.began) + " (" +
                          TriedListsText(record) + ") were put back (" + ending.how + ", by " + ending.by +
                          "): " + ended.text + ".");
    }
    return ended;
}

// Confirms the record's try: the timer disarmed, the copies and the record removed. Empty, or
// why the try is no longer there to confirm.
std::string ConfirmTry(int folder, const TryRecord& record, const char* by) {
    TryTurn turn;
    std::string problem;
    if (!turn.Take(folder, kTurnWait, problem)) return problem;
    TryRecord now;
    if (!ReadTryRecord(folder, now, problem) || now.id != record.id || IsLeftBehind(now)) {
        return "no try is waiting for a confirmation";
    }
    if (BootMsNow() >= now.deadlineBootMs) {
        return "the try ran out at " + ClockTime(now.deadline) + "; the previous configuration is being put back";
    }
    Disarm(now);
    RemoveTryFiles(folder);
    Ended kept;
    kept.text = "the new settings stay";
    NoteLast(folder, now, Ending {"confirmed", by, false, true}, "confirmed", kept);
    RemoveNotice();
    return "";
}

// ---- The wait

enum class Outcome { Confirmed, TimedOut, Interrupted };

// One status line that counts the seconds of a wait down, where a person watches it (standard
// output is a terminal); it is wiped when the wait ends, so that what follows starts the line.
class Countdown {
public:
    explicit Countdown(bool shown) : shown_(shown) {}
    Countdown(const Countdown&) = delete;
    Countdown& operator=(const Countdown&) = delete;
    ~Countdown() { Wipe(); }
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
    // A line of its own between two counts: the count comes back below it.
    void Say(const std::string& line) {
        Wipe();
        last_ = -1;
        PrintNow(line);
    }

private:
    void Wipe() {
        if (width_ > 0) Draw("\r" + std::string(width_, ' ') + "\r");
        width_ = 0;
    }
    static void Draw(const std::string& text) {
        Print(text);
        (void)std::fflush(stdout);  // a terminal gone does not stop the wait
    }

    bool shown_;
    long long last_ = -1;
    size_t width_ = 0;
};

struct Waiting {
    int folder;
    const TryRecord& record;
    ConfirmListener& listener;
    bool enterConfirms;  // an Enter here counts: a terminal of no SSH session
    bool readsInput;     // standard input is a terminal, read for Enters
};

// A confirmation asked for on the socket: counts only from a new login through the restarted
// daemon, judged by the asking process (SO_PEERCRED) and its ancestors.
bool TakeSocketConfirmation(const Waiting& waiting) {
    ConfirmListener::Request request;
    if (!waiting.listener.TakeRequest(request)) return false;
    std::string refusal = NewLoginRefusal(request.peer, waiting.record);
    if (refusal.empty()) refusal = ConfirmTry(waiting.folder, waiting.record, "a new login (vornsshctl confirm)");
    ConfirmListener::Answer(request, refusal);
    return refusal.empty();
}

// A line typed on the terminal: true when it was an Enter that confirms. An Enter where it does
// not count is answered with what counts; the end of the input ends its watch.
bool TakeEnter(const Waiting& waiting, Countdown& countdown, bool& watchInput) {
    char line[256];
    const ssize_t got = read(STDIN_FILENO, line, sizeof line);
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) watchInput = false;
    if (got <= 0 || std::memchr(line, '\n', static_cast<size_t>(got)) == nullptr) return false;
    if (!waiting.enterConfirms) {
        countdown.Say(
            "An Enter here does not count: this terminal is in an SSH session that began before the "
            "restart; " +
            NewLoginHint() + ".");
        return false;
    }
    return ConfirmTry(waiting.folder, waiting.record, "an Enter on the try's terminal").empty();
}

// Waits for a confirmation on the socket or, where it counts, an Enter on the terminal, until
// the record's deadline.
Outcome AwaitConfirmation(const Waiting& waiting) {
    Countdown countdown(isatty(STDOUT_FILENO) == 1);
    bool watchInput = waiting.readsInput;
    for (;;) {
        if (gInterrupted) return Outcome::Interrupted;
        const long long left = waiting.record.deadlineBootMs - BootMsNow();
        pollfd fds[2] = {{waiting.listener.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int polled = poll(fds, watchInput ? 2 : 1, countdown.Show(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled > 0 && (fds[0].revents & POLLIN) != 0 && TakeSocketConfirmation(waiting)) return Outcome::Confirmed;
        if (polled > 0 && watchInput && fds[1].revents != 0 && TakeEnter(waiting, countdown, watchInput)) {
            return Outcome::Confirmed;
        }
        // Past the deadline the last poll took in what was pending: no more.
        if (left <= 0) return Outcome::TimedOut;
    }
}

// Whether the service manager shuts the machine down: every unit stops, and none may start.
bool MachineShutsDown() {
    const LogOnlyToSystemLog quiet;  // without an answer the try ends as on any interrupt
    char state[64] = {};
    return VORNCSystemdSystemStateGet(state, sizeof state) == 0 && std::strcmp(state, "stopping") == 0;
}

// The wait is over without a confirmation: the try ends here, unless something else (the timer,
// should this process have been stopped) ended it meanwhile. serve: the daemon is to serve again
// as before the try (false while the machine shuts down: it starts with the copy at the next boot).
// A wait that a signal ended (signal, 0 for none) exits as a shell reports a command that a signal
// ended, 128 plus its number (Ctrl-C is 130), once the copy is back and the daemon serves (or is
// left to the next boot); a put-back or a daemon that failed keeps the failure's 1.
int EndWaiting(const Invocation& invocation, int folder, const TryRecord& record, const std::string& why,
               int signal = 0, bool serve = true) {
    const auto status = [signal](int failed, bool back) { return back && signal != 0 ? 128 + signal : failed; };
    TryTurn turn;
    std::string problem;
    TryRecord now;
    if (!turn.Take(folder, kEndWait, problem)) {
        return Failure(invocation, why + "; " + problem + ": the service manager puts the previous configuration back");
    }
    if (ReadTryRecord(folder, now, problem) && now.id == record.id && !now.left) {
        const Ended ended = EndTry(folder, now, Ending {why, "the waiting try", serve, true});
        const std::string text =
            ended.text + (serve || !ended.back ? "" : "; the daemon starts with it at the machine's next boot");
        PrintNow("The change was " + why + ": " + text + ".");
        return status(Failure(invocation, why + "; " + text), ended.back && (ended.serves || !serve));
    }
    LastTry last;
    if (ReadLastTry(folder, last) && last.id == record.id) {
        if (last.outcome == "confirmed") {
            PrintNow("Confirmed: the new settings stay.");
            return kExitOk;
        }
        PrintNow("The change was " + last.how + ": " + Printable(last.result) + " (by " + last.by + ").");
        return status(Failure(invocation, last.how + "; " + Printable(last.result)),
                      last.outcome == "put back" && last.serves != 0);
    }
    return Failure(invocation, why + "; the try's record is gone: see \"vornsshctl status\"");
}

// The change is in place and the daemon restarted: it stays only when confirmed in time.
int WaitForConfirmation(const Invocation& invocation, int folder, const TryRecord& record) {
    ConfirmListener listener;
    std::string problem;
    if (!listener.Listen(problem)) return EndWaiting(invocation, folder, record, "not waited for (" + problem + ")");
    const bool terminal = isatty(STDIN_FILENO) == 1;
    const Waiting waiting {folder, record, listener, terminal && !InSshSession(), terminal};
    const long long seconds = std::max(1LL, (record.deadlineBootMs - BootMsNow() + 999) / 1000);
    if (waiting.enterConfirms) {
        PrintNow("Log in anew from another terminal, then press Enter here or run \"vornsshctl confirm\" within " +
                 std::to_string(seconds) + " seconds; otherwise the previous configuration comes back.");
    } else {
        PrintNow("Log in anew and run \"vornsshctl confirm\" within " + std::to_string(seconds) + " seconds (" +
                 NewLoginHint() + "); " +
                 (terminal ? "an Enter here does not count, since this terminal is in an SSH session"
                           : "input here does not count") +
                 ". Otherwise the previous configuration comes back.");
    }
    // Only an Enter pressed after the prompt counts: one typed ahead (a double Enter, a pasted
    // line) waits in the terminal's buffer and would confirm without any new login.
    if (terminal) tcflush(STDIN_FILENO, TCIFLUSH);

    const Outcome outcome = AwaitConfirmation(waiting);
    listener.Close();  // from here on a confirmation finds nobody waiting
    if (outcome == Outcome::Confirmed) {
        PrintNow("Confirmed: the new settings stay.");
        return kExitOk;
    }
    // A shutdown ends the wait as it ends every process. The copy goes back now; the daemon, which
    // the manager stops and would not start again, starts with it at the next boot.
    if (outcome == Outcome::Interrupted && MachineShutsDown()) {
        return EndWaiting(invocation, folder, record, "interrupted by the machine's shutdown", gInterrupted, false);
    }
    if (outcome == Outcome::Interrupted) return EndWaiting(invocation, folder, record, "interrupted", gInterrupted);
    return EndWaiting(invocation, folder, record,
                      "not confirmed within " + std::to_string(record.seconds) + " seconds");
}

// ---- The beginning

// The terminal of standard input, output or error, as "pts/3"; "" without one.
std::string TerminalName() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        char name[256] = {};
        if (ttyname_r(fd, name, sizeof name) != 0) continue;
        std::string text = name;
        if (text.rfind("/dev/", 0) == 0) text = text.substr(5);
        // Only a plain device name goes into the record and the messages.
        const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
                   c == '_' || c == '.';
        });
        return plain ? text : "";
    }
    return "";
}

// The audit login uid of the one who started the try (who logged in, whatever su or sudo did
// since); -1 where none is set.
long long LoginUid() {
    const vorn::UniqueFd fd(open("/proc/self/loginuid", O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!fd || !vorn::ReadAll(fd.get(), text)) return -1;
    const long long uid = std::strtoll(text.c_str(), nullptr, 10);
    return uid < 0 || uid >= 4294967295LL ? -1 : uid;
}

TryRecord NewRecord(const SSH_CONF& conf, int seconds) {
    TryRecord record;
    record.id = NewTryId();
    record.boot = BootId();
    record.began = Now();
    record.deadline = record.began + seconds;
    record.deadlineBootMs = BootMsNow() + static_cast<long long>(seconds) * 1000;
    record.seconds = seconds;
    record.loginUid = LoginUid();
    record.terminal = TerminalName();
    record.waiterPid = getpid();
    ProcessStat self;
    if (ReadProcessStat(getpid(), self)) record.waiterStart = self.start;
    record.daemonRan = ReadDaemonUnit(false).state == VORNCSYSTEMD_STATE_ACTIVE;
    for (size_t i = 0; i < record.lists.size(); ++i) record.lists[i] = conf.*vornssh::kSettingNames[i].field;
    return record;
}

// Hands the revert to the service manager: a second after the deadline it runs this program's
// try-expire for the record's try, whatever became of this process.
bool ArmTimer(TryRecord& record, std::string& problem) {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string program = length > 0 ? std::string(self, static_cast<size_t>(length)) : "";
    if (program.empty() || program.front() != '/' || program.find(" (deleted)") != std::string::npos) {
        problem = "cannot name this program's file for it";
        return false;
    }
    const std::string name = "vornsshctl-try-" + record.id;
    const std::string description = "vornsshctl: put back the unconfirmed try " + record.id + " of sshd's settings";
    const char* const argv[] = {program.c_str(), "try-expire", record.id.c_str(), nullptr};
    const long long delay = std::max(0LL, record.deadlineBootMs + kTimerGraceMs - BootMsNow());
    ClearPlatformError();
    if (!VORNCSystemdTransientTimerStart(name.c_str(), description.c_str(), static_cast<unsigned int>(delay), argv)) {
        const std::string reason = DaemonFailureReason();
        problem = "its timer did not start" + (reason.empty() ? "" : ": " + reason);
        return false;
    }
    record.timer = name + ".timer";
    return true;
}

// Everyone on the machine learns of the try: its terminals now, its logins while it waits.
void Announce(const TryRecord& record) {
    const std::string lists = TriedListsText(record);
    ShowNotice("vornsshctl: new SSH daemon settings (" + lists + ") are being tried until " +
               ClockTime(record.deadline) + ", started by " + Who(record) +
               "; unless a new login confirms them (vornsshctl confirm), the previous settings come back then.");
    TellEveryTerminal("vornsshctl: " + Who(record) + " is trying new SSH daemon settings (" + lists + ") until " +
                      ClockTime(record.deadline) +
                      "; they stay only when a new login confirms them (vornsshctl confirm).");
}

// Refuses a try while another one's record is there; false after the failure line.
bool NoOtherTry(const Invocation& invocation, int folder, int& status) {
    TryRecord other;
    std::string problem;
    if (ReadTryRecord(folder, other, problem)) {
        status = Failure(
            invocation,
            IsLeftBehind(other)
                ? "an unfinished try left " + SavedCopyPath() + ", the configuration from before it; " + RecoveryHint()
                : "another try waits for its confirmation until " + ClockTime(other.deadline) + " (" +
                      TriedListsText(other) + "); confirm it from a new login or let it run out");
        return false;
    }
    if (!problem.empty()) {
        status = Failure(invocation, problem);
        return false;
    }
    return true;
}

}  // namespace

// The beginning of a try, in the order that keeps a revert possible at every step: the record
// and the copy before the rewrite, the timer before the restart.
// NOLINTNEXTLINE(readability-function-cognitive-complexity,readability-function-size)
int TryConfSet(const Invocation& invocation, const SSH_CONF& conf, int seconds) {
    // Without the daemon's own check a try would prove nothing.
    if (access(kSshdProgram, X_OK) != 0) {
        return Failure(invocation,
                       std::string("OpenSSH's daemon (") + kSshdProgram + ") is not installed to check the change");
    }
    std::string problem;
    const vorn::UniqueFd folder = OpenPrivateFolder(kTryFolder, true, problem);
    if (!folder) return Failure(invocation, problem);
    TryTurn turn;
    if (!turn.Take(folder.get(), kTurnWait, problem)) return Failure(invocation, problem);
    if (int status = kExitOk; !NoOtherTry(invocation, folder.get(), status)) return status;
    HandleSignals();

    TryRecord record = NewRecord(conf, seconds);
    if (!WriteTryRecord(folder.get(), record)) {
        return Failure(invocation,
                       "cannot keep the try's record in " + std::string(kTryFolder) + ": " + SystemWords(errno));
    }
    const auto quietly = [&](const std::string& how) {
        return EndTry(folder.get(), record, Ending {how, "the try", false, true});
    };
    SavedConfig saved;
    {
        // The copy, the rewrite and the read of what it wrote under the rewrite's own lock (its
        // holds nest): no other writer's change falls in between and is taken for the try's.
        // Without the lock the rewrite fails with the library's own words.
        const vorn::HeldCoreLock lock(vornssh::kConfLock, vornssh::kLockWait);
        if (!ReadConfig(saved)) {
            const int error = errno;
            RemoveTryFiles(folder.get());
            return Failure(invocation, std::string("cannot read ") + vornssh::kSshdConfig + ": " + SystemWords(error));
        }
        if (!KeepTryFile(folder.get(), kSavedCopyName, saved.bytes)) {
            const int error = errno;
            RemoveTryFiles(folder.get());
            return Failure(invocation, "cannot keep a copy in " + std::string(kTryFolder) + ": " + SystemWords(error));
        }
        PrintNow(std::string("Kept a copy of ") + vornssh::kSshdConfig + " in " + SavedCopyPath() + ".");

        ClearPlatformError();
        if (VORNServiceSSHConfSet(&conf) < 0) {
            // A rewrite that failed after its rename (the folder's flush) left the new content.
            if (Unchanged(saved)) {
                RemoveTryFiles(folder.get());
            } else {
                quietly("the rewrite failed");
            }
            return LibraryFailure(invocation);
        }
        SavedConfig rewritten;
        if (lock.Held() && ReadConfig(rewritten)) saved.rewritten = std::move(rewritten.bytes);
    }
    // Without it a revert puts the whole copy back.
    if (saved.rewritten && !KeepTryFile(folder.get(), kTriedCopyName, *saved.rewritten)) {
        unlinkat(folder.get(), kTriedCopyName, 0);
    }
    const DaemonCheck check = RunDaemonCheck();
    if (!check.accepted) {
        const Ended ended = quietly("refused by sshd -t");
        ShowDaemonWords(check.output);
        return Failure(invocation,
                       "sshd -t refuses the new settings; " + ended.text + " and the daemon was not restarted");
    }
    PrintNow("sshd -t accepts the new settings.");

    if (!ArmTimer(record, problem)) {
        const Ended ended = quietly("not handed to the service manager");
        return Failure(invocation, "the service manager cannot take the revert over (" + problem + "); " + ended.text +
                                       " and the daemon was not restarted");
    }
    record.restartTicks = BootTicksNow();
    record.restartTime = Now();
    (void)WriteTryRecord(folder.get(), record);
    ClearPlatformError();
    if (VORNServiceSSHSSHDRestart() < 0) {
        const std::string reason = DaemonFailureReason();
        record.restartTicks = 0;  // nobody was told of a try that never waited
        const Ended ended = EndTry(folder.get(), record, Ending {"the restart failed", "the try", true, true});
        return Failure(invocation, "the daemon did not restart with the new settings" +
                                       (reason.empty() ? "" : " (" + reason + ")") + "; " + ended.text);
    }
    // A daemon without a main process is the proof's concern.
    const DaemonUnit unit = ReadDaemonUnit(false);
    const bool running = unit.state == VORNCSYSTEMD_STATE_ACTIVE;
    if (running) record.mainPid = static_cast<pid_t>(unit.mainPid);
    (void)WriteTryRecord(folder.get(), record);
    PrintNow(running ? "Restarted " + Printable(unit.name) + "; sessions that were open stay."
                     : Printable(unit.name) + " does not run; nothing was restarted.");
    Announce(record);
    turn.Release();
    return WaitForConfirmation(invocation, folder.get(), record);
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
    ShowDaemonWords(check.output);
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
    constexpr char kNoneWaiting[] = "no try is waiting for a confirmation";
    std::string problem;
    const vorn::UniqueFd folder = OpenPrivateFolder(kTryFolder, false, problem);
    if (!folder) return Failure(invocation, errno == ENOENT ? kNoneWaiting : problem);
    TryRecord record;
    if (!ReadTryRecord(folder.get(), record, problem)) {
        return Failure(invocation, problem.empty() ? kNoneWaiting : problem);
    }
    if (IsLeftBehind(record)) {
        return Failure(invocation, std::string(kNoneWaiting) + "; an unfinished try left " + SavedCopyPath() + ": " +
                                       RecoveryHint());
    }
    switch (SendConfirmation(problem)) {
    case ConfirmAnswer::Kept: Print("Confirmed: the new settings stay.\n"); return kExitOk;
    case ConfirmAnswer::Refused:
    case ConfirmAnswer::Failed: return Failure(invocation, problem);
    case ConfirmAnswer::NoneWaiting: break;
    }
    // Nobody listens: the try's own process is gone (or not waiting yet). The record is the try;
    // this process proves the new login itself.
    if (BootMsNow() >= record.deadlineBootMs) {
        return Failure(invocation, "the try ran out at " + ClockTime(record.deadline) +
                                       "; the previous configuration is being put back");
    }
    if (WaiterRuns(record)) return Failure(invocation, "the try is not waiting for its confirmation yet; try again");
    if (const std::string refusal = NewLoginRefusal(getpid(), record); !refusal.empty()) {
        return Failure(invocation, refusal);
    }
    if (const std::string gone = ConfirmTry(folder.get(), record, "a new login (vornsshctl confirm)"); !gone.empty()) {
        return Failure(invocation, gone);
    }
    Print("Confirmed: the new settings stay.\n");
    return kExitOk;
}

namespace {

// The folder and turn for try-expire, try-restore and try-discard, and the record they act on:
// false after the line that says why not (or, with none there, none at all).
struct Kept {
    vorn::UniqueFd folder;
    TryTurn turn;
    TryRecord record;
};
enum class Found { Record, None, Failed };
Found TakeRecord(Kept& kept, std::chrono::seconds wait, std::string& problem) {
    kept.folder = OpenPrivateFolder(kTryFolder, false, problem);
    if (!kept.folder) return errno == ENOENT ? Found::None : Found::Failed;
    if (!kept.turn.Take(kept.folder.get(), wait, problem)) return Found::Failed;
    if (ReadTryRecord(kept.folder.get(), kept.record, problem)) return Found::Record;
    return problem.empty() ? Found::None : Found::Failed;
}

std::string NoCopy() { return "no unfinished try left a copy (" + SavedCopyPath() + " does not exist)"; }

constexpr char kOwnCopy[] = "a try is waiting for its confirmation; the copy is its own: confirm it or let it run out";

// The record that try-restore and try-discard act on; false after the failure line, with its
// status in status.
bool TakeForCopy(const Invocation& invocation, Kept& kept, int& status) {
    if (!RunsAsRoot(invocation, status)) return false;
    std::string problem;
    switch (TakeRecord(kept, kTurnWait, problem)) {
    case Found::None: status = Failure(invocation, NoCopy()); return false;
    case Found::Failed: status = Failure(invocation, problem); return false;
    case Found::Record: break;
    }
    return true;
}

}  // namespace

int RunTryExpire(const Invocation& invocation) {
    int status = kExitOk;
    if (!RunsAsRoot(invocation, status)) return status;
    const bool boot = invocation.Has("--boot");
    if (boot == !invocation.arguments.empty()) return UsageError(invocation, "give the try's id or --boot");
    Kept kept;
    std::string problem;
    // The try's own process, where it still runs, ends it first: it says so where it was begun.
    // Only one that makes no move within the patience (stopped, or starved) is overtaken.
    const auto patience = std::chrono::steady_clock::now() + kWaiterPatience;
    for (;;) {
        switch (TakeRecord(kept, kEndWait, problem)) {
        case Found::None: PrintNow("No try is pending."); return kExitOk;
        case Found::Failed: return Failure(invocation, problem);
        case Found::Record: break;
        }
        if (boot || kept.record.id != invocation.arguments[0] || !WaiterRuns(kept.record) ||
            std::chrono::steady_clock::now() >= patience) {
            break;
        }
        kept.turn.Release();
        std::this_thread::sleep_for(100ms);
    }
    const TryRecord& record = kept.record;
    Ending ending {"not confirmed within " + std::to_string(record.seconds) + " seconds", "the service manager", true,
                   false};
    if (boot) {
        // A try of this boot whose process or timer lives, or whose put-back failed with the daemon
        // running: they, or try-restore, end it with the daemon. One of this boot with neither was
        // killed and then lost its timer to a restart of the manager (a soft reboot keeps the
        // boot's id): nothing else would ever end it.
        if (record.boot == BootId() && (record.left || WaiterRuns(record) || Armed(record))) {
            PrintNow("The pending try began during this boot; its own timer ends it.");
            return kExitOk;
        }
        // Before the daemon starts: it starts with what is put back.
        ending = Ending {"the machine restarted during the wait", "the boot", false, false};
    } else if (record.id != invocation.arguments[0]) {
        PrintNow("The try " + Printable(invocation.arguments[0]) + " has ended already.");
        return kExitOk;
    }
    const Ended ended = EndTry(kept.folder.get(), record, ending);
    PrintNow("The try of " + FullTime(record.began) + " was " + ending.how + ": " + ended.text + ".");
    return ended.back && ended.serves ? kExitOk : Failure(invocation, ending.how + "; " + ended.text);
}

int RunTryRestore(const Invocation& invocation) {
    int status = kExitOk;
    Kept kept;
    if (!TakeForCopy(invocation, kept, status)) return status;
    if (!IsLeftBehind(kept.record) && WaiterRuns(kept.record)) return Failure(invocation, kOwnCopy);
    const Ended ended =
        EndTry(kept.folder.get(), kept.record, Ending {"put back by try-restore", "try-restore", true, true});
    if (!ended.back) {
        return Failure(invocation,
                       "cannot put " + SavedCopyPath() + " back as " + vornssh::kSshdConfig + "; the copy stays");
    }
    // What went back, and the daemon, each a sentence of its own.
    const std::string partial = PartialText(ended.result, "since the try");
    PrintNow(partial.empty() ? "Put " + SavedCopyPath() + " back as " + vornssh::kSshdConfig + "."
                             : "T" + partial.substr(1) + ".");
    const std::string unit = Printable(ended.daemon.unit);
    switch (ended.daemon.kind) {
    case DaemonAfter::Restarted: PrintNow("Restarted " + unit + "; sessions that were open stay."); break;
    case DaemonAfter::StartedAgain: PrintNow("Started " + unit + " again."); break;
    case DaemonAfter::NotRunning: PrintNow(unit + " does not run; nothing was restarted."); break;
    case DaemonAfter::Untouched: break;
    case DaemonAfter::RestartFailed:
    case DaemonAfter::NotServing: return Failure(invocation, "the copy is back" + ended.daemon.text);
    }
    return kExitOk;
}

int RunTryDiscard(const Invocation& invocation) {
    int status = kExitOk;
    Kept kept;
    if (!TakeForCopy(invocation, kept, status)) return status;
    if (!IsLeftBehind(kept.record)) {
        // Kept without a new login's proof, the change could lock everyone out.
        if (WaiterRuns(kept.record)) return Failure(invocation, kOwnCopy);
        return Failure(invocation, "the try is pending until " + ClockTime(kept.record.deadline) +
                                       ": confirm it from a new login, or put it back now with \"vornsshctl "
                                       "try-restore\"");
    }
    RemoveTryFiles(kept.folder.get());
    RemoveNotice();
    PrintNow("Removed " + SavedCopyPath() + "; " + vornssh::kSshdConfig + " stays as it is.");
    return kExitOk;
}

}  // namespace vornsshctl
