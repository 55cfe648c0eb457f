// SPDX-License-Identifier: MIT
// A try as status and conf show it, from its record and the record of the last one.
#include "try_status.h"

#include <unistd.h>

#include "ctl_util.h"
#include "try_proof.h"
#include "try_state.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

// Turns what the try's folder holds into the lines and JSON that status and conf print. Look
// gathers one snapshot, Seen, and each public function calls it afresh, then only formats what it
// found; nothing here writes to the folder or takes the try's turn. The state decides how much of
// the snapshot counts: the record is meaningful for Pending and Left alone, the reason for Unknown
// and Left, and the last try whenever hasLast is set.
enum class State { None, Pending, Left, Unknown };

struct Seen {
    State state = State::None;
    std::string reason;  // Unknown: why; Left: why the copy stays
    TryRecord record;
    bool hasLast = false;
    LastTry last;
};

Seen Look() {
    Seen seen;
    // Tested first, so that another user is told that only root may know instead of getting an
    // answer that looks like no try.
    if (geteuid() != 0) {
        seen.state = State::Unknown;
        seen.reason = std::string("only root may read ") + kTryFolder;
        return seen;
    }
    std::string problem;
    const vorn::UniqueFd folder = OpenPrivateFolder(kTryFolder, false, problem);
    if (!folder) {
        if (errno != ENOENT) {
            seen.state = State::Unknown;
            seen.reason = problem;
        }
        return seen;
    }
    // Read before the current record, so that the last try can be shown when there is no current
    // one.
    seen.hasLast = ReadLastTry(folder.get(), seen.last);
    if (!ReadTryRecord(folder.get(), seen.record, problem)) {
        // False with an empty problem means no record, and the state stays None; only a record
        // that is there but cannot be used becomes Unknown.
        if (!problem.empty()) {
            seen.state = State::Unknown;
            seen.reason = problem;
        }
        return seen;
    }
    seen.state = IsLeftBehind(seen.record, &seen.reason) ? State::Left : State::Pending;
    return seen;
}

long long SecondsLeft(const TryRecord& record) {
    // Counts on the boot clock, so setting the wall clock does not move it, and rounds up: 1 ms
    // left shows as 1 and 1500 ms as 2, so 0 appears only once the deadline is reached.
    const long long left = record.deadlineBootMs - BootMsNow();
    return left > 0 ? (left + 999) / 1000 : 0;
}

std::string ListsJson(const std::array<std::string, 3>& lists) {
    std::string json;
    for (size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].empty()) continue;
        // The first member opens with a quote alone and later ones with a comma before it, so
        // skipped lists leave no stray comma; with none tried the result is {}.
        json += (json.empty() ? "\"" : ",\"") + std::string(vornssh::kSettingNames[i].jsonName) +
                "\":" + JsonList(lists[i]);
    }
    return "{" + json + "}";
}

// Borrows a blank record so that a finished try's lists are worded by the same function as a
// pending one's.
std::string ListsText(const std::array<std::string, 3>& lists) {
    TryRecord record;
    record.lists = lists;
    return TriedListsText(record);
}

std::string LastJson(const Seen& seen) {
    if (!seen.hasLast) return "null";
    const LastTry& last = seen.last;
    // serves has three answers: -1, when nobody asked, becomes null and not false.
    return "{\"lists\":" + ListsJson(last.lists) + ",\"began\":" + JsonString(UtcTime(last.began)) +
           ",\"ended\":" + JsonString(UtcTime(last.ended)) + ",\"outcome\":" + JsonString(last.outcome) +
           ",\"how\":" + JsonString(last.how) + ",\"by\":" + JsonString(last.by) +
           ",\"result\":" + JsonString(last.result) + ",\"serves\":" +
           (last.serves < 0    ? "null"
            : last.serves == 1 ? "true"
                               : "false") +
           "}";
}

std::string LastText(const Seen& seen) {
    if (!seen.hasLast) return "";
    const LastTry& last = seen.last;
    // A confirmed try needs no cause; any other outcome gets how added, as in "put back at TIME,
    // not confirmed within 30 seconds".
    const std::string outcome = last.outcome == "confirmed"
                                    ? "confirmed at " + FullTime(last.ended)
                                    : last.outcome + " at " + FullTime(last.ended) + ", " + last.how;
    return "Last try (" + ListsText(last.lists) + ", begun " + FullTime(last.began) + "): " + Printable(outcome) +
           ", by " + Printable(last.by) + ": " + Printable(last.result) + "\n";
}

const char* StateName(State state) {
    switch (state) {
    case State::None: return "none";
    case State::Pending: return "pending";
    case State::Left: return "left";
    case State::Unknown: return "unknown";
    }
    // Reached only by a value outside the enumeration. The switch has no default, so that a
    // compiler can point out a state added without a name.
    return "unknown";
}

}  // namespace

std::string TryStatusText() {
    const Seen seen = Look();
    const TryRecord& record = seen.record;
    std::string out;
    switch (seen.state) {
    // Leaves at once, without the line of the last try, unlike the other states.
    case State::Unknown: return "Try: unknown: " + Printable(seen.reason) + "\n";
    case State::None: out = "Try: none\n"; break;
    case State::Pending: {
        out = "Try: pending until " + ClockTime(record.deadline) + " (" + std::to_string(SecondsLeft(record)) +
              " seconds left): " + TriedListsText(record) + "\n  begun " + FullTime(record.began) + " by " +
              (record.loginUid < 0 ? std::string("root (no login uid)")
                                   : "login uid " + std::to_string(record.loginUid)) +
              (record.terminal.empty() ? "" : " on " + record.terminal) + "; ";
        out += WaiterRuns(record)
                   ? "its waiting process " + std::to_string(record.waiterPid) + " runs\n"
                   : "its waiting process is gone: the service manager puts the previous settings back at the "
                     "deadline (" +
                         Printable(record.timer) + ")\n";
        out += "  " + NewLoginHint() + "\n";
        break;
    }
    case State::Left:
        out = "Try: a copy left by a try that no longer runs (" + TriedListsText(record) + ", begun " +
              FullTime(record.began) + "): " + TryPath(kSavedCopyName) + " (" + Printable(seen.reason) +
              "); put it back with \"vornsshctl try-restore\" or remove it with \"vornsshctl try-discard\"\n";
        break;
    }
    return out + LastText(seen);
}

std::string TryStatusJson() {
    const Seen seen = Look();
    const TryRecord& record = seen.record;
    std::string json = "{\"state\":" + JsonString(StateName(seen.state));
    // An unknown state ends the object after its reason: neither the lists nor "last" follow, so a
    // reader must look at "state" first.
    if (seen.state == State::Unknown) return json + ",\"reason\":" + JsonString(seen.reason) + "}";
    if (seen.state != State::None) {
        json += ",\"lists\":" + ListsJson(record.lists) + ",\"began\":" + JsonString(UtcTime(record.began)) +
                ",\"loginUid\":" + (record.loginUid < 0 ? "null" : std::to_string(record.loginUid)) +
                ",\"terminal\":" + (record.terminal.empty() ? "null" : JsonString(record.terminal)) +
                ",\"deadline\":" + JsonString(UtcTime(record.deadline)) +
                ",\"secondsLeft\":" + std::to_string(seen.state == State::Pending ? SecondsLeft(record) : 0) +
                ",\"waiting\":" + (WaiterRuns(record) ? "true" : "false") +
                ",\"timer\":" + (record.timer.empty() ? "null" : JsonString(record.timer)) +
                ",\"copy\":" + JsonString(TryPath(kSavedCopyName)) +
                ",\"reason\":" + (seen.reason.empty() ? "null" : JsonString(seen.reason));
    }
    return json + ",\"last\":" + LastJson(seen) + "}";
}

std::string TriedListsJson() {
    const Seen seen = Look();
    // null and not [], since an empty array would claim that no try holds a list.
    if (seen.state == State::Unknown) return "null";
    std::string json;
    if (seen.state != State::None) {
        for (size_t i = 0; i < seen.record.lists.size(); ++i) {
            if (!seen.record.lists[i].empty()) {
                json += (json.empty() ? "" : ",") + JsonString(vornssh::kSettingNames[i].jsonName);
            }
        }
    }
    return "[" + json + "]";
}

std::string TriedListComment(size_t list) {
    const Seen seen = Look();
    // The index is tested before it is used, so a list number past the table gives an empty
    // comment too.
    if (seen.state == State::None || seen.state == State::Unknown || list >= seen.record.lists.size() ||
        seen.record.lists[list].empty()) {
        return "";
    }
    const std::string keyword = vornssh::kSettingNames[list].keyword;
    if (seen.state == State::Pending) {
        return "# " + keyword + " is only being tried until " + ClockTime(seen.record.deadline) +
               " (vornsshctl confirm keeps it)\n";
    }
    return "# " + keyword + " comes from a try that was never confirmed (see vornsshctl status)\n";
}

}  // namespace vornsshctl
