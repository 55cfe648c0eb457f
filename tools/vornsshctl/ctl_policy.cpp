// SPDX-License-Identifier: MIT
// policy, and the lists of conf set --policy: a named policy restricted to the algorithms that
// this daemon supports, as OpenSSH itself names them (`ssh -Q`), never guessed from a version.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "ctl_verbs.h"
#include "policy_table.h"
#include "vornssh_shared.h"

namespace vornsshctl {
namespace {

// Turns a named policy into the algorithm lists that the installed daemon can serve. PolicyLists
// checks the name, has OfferedAlgorithms collect what is supported once ReleaseMismatch finds
// client and daemon alike, keeps the names common to both sides and writes them into the settings.
// RunPolicy prints that result, or just the policy names when called without an argument. Lists
// are paired by index throughout, so the queries, the offered and admitted lists and the settings
// table must keep one order.
constexpr char kSshProgram[] = "/usr/bin/ssh";
// What `ssh -Q` calls each list, in the order of the settings table.
constexpr const char* kQueries[] = {"cipher", "kex", "mac"};
// Guards the count only: a setting added without its query stops the build, but a swapped order
// would pass.
static_assert(std::size(kQueries) == std::size(vornssh::kSettingNames));

// Trailing blanks and carriage returns go, and empty lines are dropped, because the names are
// later compared for exact equality.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::string_view line : TextLines(text)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
    }
    return lines;
}

// The release an OpenSSH program names, "OpenSSH_9.2p1 Debian-2+deb12u10" of the line
// "OpenSSH_9.2p1 Debian-2+deb12u10, OpenSSL 3.0.19 27 Jan 2026"; "" where it names none.
std::string ReleaseOf(const ProgramRun& run) {
    for (const std::string& line : Lines(run.output)) {
        // rfind from position 0 tests the prefix only. In a line without a comma find gives npos,
        // and substr then keeps the whole line.
        if (line.rfind("OpenSSH_", 0) == 0) return line.substr(0, line.find(','));
    }
    return "";
}

// The client answers for the daemon only when both are of one release (and one build of it);
// "" when it does, else why not.
std::string ReleaseMismatch() {
    if (access(kSshdProgram, X_OK) != 0) return std::string("OpenSSH's daemon (") + kSshdProgram + ") is not installed";
    if (access(kSshProgram, X_OK) != 0) {
        return std::string("OpenSSH's client (") + kSshProgram +
               ") is not installed: it names the algorithms the daemon supports";
    }
    const std::string client = ReleaseOf(RunProgram(kSshProgram, {"-V"}));
    // Not const, as the usage line may replace it below.
    std::string daemon = ReleaseOf(RunProgram(kSshdProgram, {"-V"}));
    if (daemon != client) {
        // Daemons before OpenSSH 10 name only the upstream version ("OpenSSH_9.2") on -V; the
        // usage line that an unknown option brings names the whole release, as ssh -V does.
        daemon = ReleaseOf(RunProgram(kSshdProgram, {"-?"}));
    }
    // Has to come before the comparison: two empty releases are equal and would otherwise pass as
    // a match. If both are empty, the client is the one named.
    if (client.empty() || daemon.empty()) {
        return std::string("cannot tell the OpenSSH release of ") + (client.empty() ? kSshProgram : kSshdProgram);
    }
    if (client != daemon) {
        return "ssh is " + Printable(client) + " but sshd is " + Printable(daemon) +
               ": the client cannot name the daemon's algorithms";
    }
    return "";
}

std::string Joined(const std::vector<std::string_view>& names) {
    std::string joined;
    for (const std::string_view name : names) joined += (joined.empty() ? "" : ",") + std::string(name);
    return joined;
}

}  // namespace

bool PolicyIsKnown(const Invocation& invocation, const std::string& name, int& status) {
    if (FindPolicy(name) != nullptr) return true;
    status = UsageError(
        invocation, "unknown policy \"" + Printable(name) + "\" (the policies: " + std::string(PolicyNameList()) + ")");
    return false;
}

// On success why is empty. After a failed query offered may hold the earlier lists, so it is of
// use only when true is returned.
bool OfferedAlgorithms(OfferedLists& offered, std::string& why) {
    why = ReleaseMismatch();
    if (!why.empty()) return false;
    for (size_t list = 0; list < std::size(kQueries); ++list) {
        const ProgramRun query = RunProgram(kSshProgram, {"-Q", kQueries[list]});
        // A program that ran but ended with an error counts as failed too, so its output is not
        // taken for a list.
        if (!query.ran || query.status != 0) {
            why = std::string("ssh -Q ") + kQueries[list] + " failed";
            return false;
        }
        offered[list] = Lines(query.output);
    }
    return true;
}

// The index is not checked; it must be below the number of queries.
const char* OfferedQuery(size_t list) { return kQueries[list]; }

// Lists are written to conf one at a time, so a failure at a later list leaves the earlier fields
// filled. Callers use conf only after true; RunPolicy returns at once otherwise.
bool PolicyLists(const Invocation& invocation, const std::string& name, SSH_CONF& conf, int& status) {
    // This check is what makes the dereference of FindPolicy's result below valid.
    if (!PolicyIsKnown(invocation, name, status)) return false;
    OfferedLists offered;
    if (std::string why; !OfferedAlgorithms(offered, why)) {
        status = Failure(invocation, why);
        return false;
    }
    const Policy& policy = *FindPolicy(name);
    const auto admitted = AdmittedAlgorithms(policy);
    for (size_t list = 0; list < std::size(kQueries); ++list) {
        const std::vector<std::string>& supported = offered[list];
        std::vector<std::string_view> kept;
        // Walking the admitted names keeps the policy's order of preference, whatever order ssh -Q
        // prints. Admitted a, b, c with supported c, a gives a, c.
        for (const std::string_view algorithm : admitted[list]) {
            if (std::find(supported.begin(), supported.end(), algorithm) != supported.end()) kept.push_back(algorithm);
        }
        const vornssh::SettingName& setting = vornssh::kSettingNames[list];
        // An empty list is refused rather than written.
        if (kept.empty()) {
            status = Failure(invocation, "policy \"" + std::string(policy.name) + "\" leaves " + setting.keyword +
                                             " empty: this daemon supports none of " + Joined(admitted[list]));
            return false;
        }
        const std::string value = Joined(kept);
        // The value needs one more byte for its NUL, so a length equal to the buffer's is already
        // too long. The size of ciphers stands for every list, so the other fields must not be
        // smaller.
        if (value.size() >= sizeof conf.ciphers) {
            status = Failure(invocation, "policy \"" + std::string(policy.name) + "\" gives a " + setting.keyword +
                                             " list longer than 1023 characters");
            return false;
        }
        std::memcpy(conf.*setting.field, value.c_str(), value.size() + 1);
    }
    return true;
}

std::string PolicyHelp() {
    size_t width = 0;
    for (const Policy& policy : Policies()) width = std::max(width, std::strlen(policy.name));
    std::string help = "\nThe policies (vornsshctl(1), POLICIES, gives each algorithm's reason):\n";
    for (const Policy& policy : Policies()) {
        // Pads the summaries into one column, two blanks after the longest name: with names of 6
        // and 10 letters the shorter gets 10 + 2 - 6 = 6 blanks, the longer 2.
        help += "  " + std::string(policy.name) + std::string(width + 2 - std::strlen(policy.name), ' ') +
                policy.summary + "\n";
    }
    return help;
}

int RunPolicy(const Invocation& invocation) {
    // Listing the names runs no OpenSSH program, so it works where neither client nor daemon is
    // installed.
    if (invocation.arguments.empty()) {
        std::string out;
        for (const Policy& policy : Policies()) {
            out +=
                invocation.json ? (out.empty() ? "" : ",") + JsonString(policy.name) : policy.name + std::string("\n");
        }
        Print(invocation.json ? "{\"version\":" + std::to_string(kJsonVersion) + ",\"policies\":[" + out + "]}\n"
                              : out);
        return kExitOk;
    }
    const std::string& name = invocation.arguments[0];
    SSH_CONF conf {};
    // Failure or usage error has already been reported by PolicyLists; only its status is passed
    // on.
    if (int status = kExitOk; !PolicyLists(invocation, name, conf, status)) return status;
    if (invocation.json) {
        Print("{\"version\":" + std::to_string(kJsonVersion) + ",\"name\":" + JsonString(name) + "," +
              SettingsJson(conf) + "}\n");
        return kExitOk;
    }
    std::string out;
    // Prints one line per setting, its keyword, a blank and the value.
    for (const vornssh::SettingName& setting : vornssh::kSettingNames) {
        out += std::string(setting.keyword) + " " + Printable(conf.*setting.field) + "\n";
    }
    Print(out);
    return kExitOk;
}

}  // namespace vornsshctl
