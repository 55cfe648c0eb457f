// SPDX-License-Identifier: MIT
// vornsshctl: the administrator's command line for libvornssh. Parses the command, runs one
// verb, and leaves the exit status to it: 0 success, 1 failure, 2 a usage error.
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ctl_verbs.h"

#ifndef VORNSSH_VERSION
#error "the build names the library's version"
#endif

namespace vornsshctl {

// NOLINTNEXTLINE(readability-function-size): a table, one entry a verb.
const std::vector<Verb>& Verbs() {
    static const std::vector<Verb> verbs = {
        {"status",
         "status [--json]",
         "the registry with each client's sessions, the port, the daemon and its settings",
         "Shows on one screen the registered clients and the daemon processes of each that a kill or\n"
         "reload would reach, the port setting, the state of sshd.service and the cipher, key-exchange\n"
         "and MAC settings, then in short what the daemon will use (sshd -T): its ports and where each\n"
         "list comes from (see conf --effective). --json prints one object:\n"
         "  {\"clients\":[{\"key\",\"value\",\"signalsNothing\",\"sessions\":[{\"pid\",\"title\"}]}],\n"
         "   \"port\",\"daemon\":{\"unit\",\"state\"},\"settings\":{\"ciphers\",\"kexAlgorithms\",\"macs\"},\n"
         "   \"effective\" (as conf --effective --json, or null),\"effectiveError\" (null, or why)}\n",
         true,
         {},
         {0, 0},
         RunStatus},
        {"list",
         "list [--json]",
         "the registered clients",
         "Prints one client a line: its key, a tab, its value. --json prints an array of\n"
         "{\"key\", \"value\"} objects.\n",
         true,
         {},
         {0, 0},
         RunList},
        {"is-registered",
         "is-registered KEY",
         "exit status 0 when KEY is registered, 1 when not",
         "Prints nothing; the exit status answers.\n",
         false,
         {},
         {1, 1},
         RunIsRegistered},
        {"register",
         "register KEY VALUE",
         "registers a client, or gives it a new value",
         "VALUE is text that the titles of the client's daemon processes hold (\"alice\" for\n"
         "\"sshd: alice@pts/0\"). Keys holding =, \", #, white space or control characters, and values\n"
         "that every daemon title would hold, are refused.\n",
         false,
         {},
         {2, 2},
         RunRegister},
        {"unregister",
         "unregister KEY",
         "ends the client's daemon processes, then removes it",
         "",
         false,
         {},
         {1, 1},
         RunUnregister},
        {"sessions",
         "sessions [KEY] [--json]",
         "the daemon processes that a kill or reload would reach",
         "Lists, for KEY or for every client, the daemon processes that a kill or reload of the client\n"
         "reaches, exactly as the library decides: the listener and processes of other PID namespaces\n"
         "are left out. One process a line: pid, key and title separated by tabs. --json prints an\n"
         "array of {\"pid\", \"key\", \"title\"} objects.\n",
         true,
         {},
         {0, 1},
         RunSessions},
        {"kill", "kill KEY", "sends signal 9 to the client's daemon processes", "", false, {}, {1, 1}, RunKill},
        {"reload",
         "reload KEY",
         "sends signal 1 (hang-up) to the client's daemon processes",
         "",
         false,
         {},
         {1, 1},
         RunReload},
        {"port",
         "port\n       vornsshctl port set N",
         "shows or changes the listening port setting",
         "\"port\" prints the port number alone on its line. \"port set N\" stores N (1 to 65535) as\n"
         "ssh_port in /etc/vorninfo.conf; a change ends the \"shell\" client's sessions. Turning the\n"
         "setting into the daemon's listening port is the platform's job, not this program's.\n",
         false,
         {},
         {0, 0, "set", 2, 2},
         RunPort},
        {"start",
         "start",
         "starts and enables sshd.service when a client needs it (restarts it when it runs)",
         "",
         false,
         {},
         {0, 0},
         RunStart},
        {"stop",
         "stop",
         "stops and disables sshd.service unless a client still needs it (then restarts it)",
         "",
         false,
         {},
         {0, 0},
         RunStop},
        {"restart", "restart", "restarts sshd.service if it runs", "", false, {}, {0, 0}, RunRestart},
        {"conf",
         "conf [--effective] [--json]\n       vornsshctl conf set [--port N] [--ciphers LIST] [--kex LIST] [--macs "
         "LIST] "
         "[--no-check] [--dry-run]\n"
         "       vornsshctl conf set [--ciphers LIST] [--kex LIST] [--macs LIST] --try SECONDS [--dry-run]\n"
         "       vornsshctl conf set --policy NAME [--port N] [--no-check | --try SECONDS] [--dry-run]",
         "shows or changes the port and the daemon's cipher, key-exchange and MAC lists",
         "\"conf\" prints the settings as configuration lines (Port, Ciphers, KexAlgorithms, MACs), with a\n"
         "comment below a list that only a try holds; --json prints {\"port\", \"ciphers\", \"kexAlgorithms\",\n"
         "\"macs\", \"tried\"}, \"tried\" the lists a try holds ([] none, null when only root may know).\n"
         "--effective adds what the daemon will use (sshd -T): below each line a comment\n"
         "\"# effective KEYWORD VALUE\", and where the value is not the main file's line, where it comes\n"
         "from (a file under Include, a Match all block, the daemon's default). \"# effective Port\"\n"
         "names the daemon's own ports. With --json the object gains \"effective\":{\"port\",\n"
         "\"ciphers\":{\"value\", \"differs\", \"from\", \"file\"}, \"kexAlgorithms\", \"macs\"}. Where the\n"
         "daemon is not installed or refuses its configuration, the exit status is 1.\n"
         "\"conf set\" rewrites /etc/ssh/sshd_config with the given lists on top; a list not given keeps\n"
         "its lines as they are. Without --port the stored port is kept. The daemon checks the new file\n"
         "(sshd -t); when it refuses it, the file's old bytes go back at once, its words are shown and the\n"
         "exit status is 1. The daemon is not restarted. --no-check writes without the check (where\n"
         "OpenSSH's daemon is not installed, conf set refuses without it). On a terminal each list given\n"
         "(and the port) is shown as it is and as it will be first; --dry-run shows that, and sshd -t's\n"
         "verdict on the file as it would be, and writes nothing.\n"
         "--try SECONDS keeps a record, a copy of the file and its deadline in /var/lib/vornsshctl,\n"
         "applies the lists, has the daemon check them (sshd -t; refused: the copy goes back at once),\n"
         "has the service manager put the copy back a second after the deadline whatever becomes of\n"
         "this process, restarts the daemon and waits. Only \"vornsshctl confirm\" from a new login\n"
         "through the restarted daemon keeps the change (an Enter here only on a terminal of no SSH\n"
         "session); otherwise the copy goes back, the daemon serves again as before (started again if it\n"
         "ran) and the exit status is 1. The wait survives the loss of its terminal; an interrupt puts\n"
         "the copy back at once. A try still pending at boot goes back before the daemon starts.\n"
         "Every terminal is told when a try begins and goes back, every login while it waits.\n"
         "While another try's record is there, no try starts (see status, try-restore, try-discard).\n"
         "--policy NAME sets all three lists from a named policy (see \"vornsshctl policy\"), kept to the\n"
         "algorithms this daemon supports, then goes on as with lists given by name; a list that would\n"
         "be left empty is refused and nothing is written.\n",
         true,
         ConfValueOptions(),
         {0, 0, "set", 1, 1},
         RunConf,
         {"--no-check", "--effective", "--dry-run"}},
        {"confirm",
         "confirm",
         "keeps the change that a \"conf set --try\" waits with",
         "Run it as root from a new login (ssh HOST vornsshctl confirm): it counts only from an SSH session\n"
         "that the restarted daemon's main process began after the try's restart, which proves that new\n"
         "logins work with the new settings. A session from before the restart, a process of no SSH\n"
         "session and anyone but root are refused with the reason.\n",
         false,
         {},
         {0, 0},
         RunConfirm},
        {"try-restore",
         "try-restore",
         "puts back now the configuration that a \"conf set --try\" kept",
         "Puts back now the copy of the configuration that a try keeps in /var/lib/vornsshctl/sshd_config.before:\n"
         "of a try whose process was killed, or one whose put-back failed. As a try puts it back (one\n"
         "rename, the file's owner and mode, under the rewrite's lock), the daemon serving again as before,\n"
         "and removes the copy. Refused while the try's own process still waits.\n",
         false,
         {},
         {0, 0},
         RunTryRestore},
        {"try-discard",
         "try-discard",
         "removes the copy that a \"conf set --try\" left behind",
         "Keeps /etc/ssh/sshd_config as a try whose put-back failed left it and removes its copy\n"
         "/var/lib/vornsshctl/sshd_config.before, so that a new try may start. Refused while a try is\n"
         "pending: only a new login's confirmation keeps a try's change.\n",
         false,
         {},
         {0, 0},
         RunTryDiscard},
        {"try-expire",
         "try-expire ID\n       vornsshctl try-expire --boot",
         "what the service manager runs to put back a try that nobody confirmed",
         "try-expire ID ends the try of that id (from its deadline's timer, vornsshctl-try-ID.timer): its\n"
         "copy goes back and the daemon serves again as before. --boot (the unit vornsshctl-try-boot.service,\n"
         "before the daemon starts) puts back a try of an earlier boot, the daemon left to start. Nothing to\n"
         "do is no failure.\n",
         false,
         {},
         {0, 1},
         RunTryExpire,
         {"--boot"}},
        {"policy",
         "policy [NAME] [--json]",
         "the named policies of \"conf set --policy\" and the lists each gives here",
         "Without NAME prints the policies' names, one a line (--json: an array of names). With NAME\n"
         "prints the Ciphers, KexAlgorithms and MACs lines that the policy gives on this machine: its\n"
         "algorithms that this daemon supports, as OpenSSH's client of the same release names them\n"
         "(ssh -Q). --json prints {\"name\", \"ciphers\", \"kexAlgorithms\", \"macs\"}. Exit status 1 when a\n"
         "list would be empty or the client is not of the daemon's release, 2 for an unknown name.\n",
         true,
         {},
         {0, 1},
         RunPolicy},
        {"check",
         "check",
         "the daemon's own check of its configuration (sshd -t)",
         "Runs /usr/sbin/sshd -t and prints its verdict; exit status 1 when it refuses the file.\n",
         false,
         {},
         {0, 0},
         RunCheck},
    };
    return verbs;
}

namespace {

void PrintOverview() {
    std::string out = std::string("Usage: ") + kProgram +
                      " [--help] [--version] COMMAND [ARGUMENTS]\n\n"
                      "Manages the system's SSH daemon through libvornssh: its client registry, listening port,\n"
                      "unit and cipher settings. Commands:\n";
    for (const Verb& verb : Verbs()) {
        char line[256];
        (void)std::snprintf(line, sizeof line, "  %-15s %s\n", verb.name, verb.summary);
        out += line;
    }
    out += std::string("\n\"") + kProgram +
           " COMMAND --help\" describes one. Exit status: 0 success, 1 failure, 2 usage error.\n";
    Print(out);
}

void PrintVerbHelp(const Verb& verb) {
    Print(std::string("Usage: ") + kProgram + " " + verb.synopsis + "\n\n" + verb.summary + ".\n" +
          (verb.details[0] != '\0' ? std::string("\n") + verb.details : std::string()));
}

const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : Verbs()) {
        if (name == verb.name) return &verb;
    }
    return nullptr;
}

bool TakesValue(const Verb& verb, const std::string& option) {
    for (const std::string& name : verb.valueOptions) {
        if (name == option) return true;
    }
    return false;
}

// The verb's positional words against its count (and its subcommand); false after the usage line.
bool ExpectArguments(const Verb& verb, const Invocation& invocation, int& status) {
    const std::vector<std::string>& words = invocation.arguments;
    size_t least = verb.arguments.least;
    size_t most = verb.arguments.most;
    if (verb.arguments.subcommand != nullptr && !words.empty()) {
        if (words[0] != verb.arguments.subcommand) {
            status = UsageError(invocation,
                                std::string("unknown ") + verb.name + " command \"" + Printable(words[0]) + "\"");
            return false;
        }
        least = verb.arguments.subcommandLeast;
        most = verb.arguments.subcommandMost;
    }
    if (words.size() < least) {
        status = UsageError(invocation, "missing argument");
    } else if (words.size() > most) {
        status = UsageError(invocation, "unexpected argument \"" + Printable(words[most]) + "\"");
    } else {
        return true;
    }
    return false;
}

// Everything after the verb: positional words, the verb's options (with their values), --json
// and --help, in any order; "--" ends the options. The verb runs once its words fit its count,
// with the error state cleared, so that a code found after its first library call is that call's.
int Dispatch(const Verb& verb, Invocation& invocation, const std::vector<std::string>& rest) {
    bool help = false;
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& word = rest[i];
        if (word == "--") {
            invocation.arguments.insert(invocation.arguments.end(), rest.begin() + static_cast<long>(i) + 1,
                                        rest.end());
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            invocation.arguments.push_back(word);
        } else if (word == "--help" || word == "-h") {
            help = true;
        } else if (word == "--json" && verb.json) {
            invocation.json = true;
        } else if (std::find(verb.flags.begin(), verb.flags.end(), word) != verb.flags.end()) {
            if (invocation.Has(word)) return UsageError(invocation, word + " is given twice");
            invocation.options[word] = "";
        } else if (TakesValue(verb, word)) {
            if (i + 1 == rest.size()) return UsageError(invocation, word + " needs a value");
            if (invocation.Has(word)) return UsageError(invocation, word + " is given twice");
            invocation.options[word] = rest[++i];
        } else {
            return UsageError(invocation, "unknown option \"" + Printable(word) + "\"");
        }
    }
    if (help) {
        PrintVerbHelp(verb);
        return kExitOk;
    }
    if (int status = kExitOk; !ExpectArguments(verb, invocation, status)) return status;
    ClearPlatformError();
    return verb.run(invocation);
}

}  // namespace
}  // namespace vornsshctl

namespace {

int Run(vornsshctl::Invocation& invocation) {
    using namespace vornsshctl;
    int status = kExitUsage;
    // The global option --json may stand before the command too: it counts as given after it.
    size_t first = 0;
    while (first + 1 < invocation.words.size() && invocation.words[first] == "--json") ++first;
    if (first > 0) {
        if (const Verb* verb = FindVerb(invocation.words[first])) {
            std::vector<std::string> rest(invocation.words.begin() + static_cast<long>(first) + 1,
                                          invocation.words.end());
            rest.insert(rest.begin(), invocation.words.begin(), invocation.words.begin() + static_cast<long>(first));
            return Dispatch(*verb, invocation, rest);
        }
    }
    if (invocation.words.empty()) {
        status = UsageError(invocation, "no command given");
    } else if (invocation.words[0] == "--help" || invocation.words[0] == "-h" || invocation.words[0] == "help") {
        if (invocation.words.size() == 1) {
            PrintOverview();
            status = kExitOk;
        } else if (const Verb* verb = invocation.words.size() == 2 ? FindVerb(invocation.words[1]) : nullptr) {
            PrintVerbHelp(*verb);
            status = kExitOk;
        } else {
            status = UsageError(invocation, "help takes one command name");
        }
    } else if (invocation.words[0] == "--version") {
        if (invocation.words.size() == 1) {
            Print(std::string(kProgram) + " " VORNSSH_VERSION " (libvornssh.so." VORNSSH_SOVERSION ")\n");
            status = kExitOk;
        } else {
            status = UsageError(invocation, "--version takes no argument");
        }
    } else if (const Verb* verb = FindVerb(invocation.words[0])) {
        status =
            Dispatch(*verb, invocation, std::vector<std::string>(invocation.words.begin() + 1, invocation.words.end()));
    } else {
        status = UsageError(invocation, "unknown command \"" + Printable(invocation.words[0]) + "\"");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vornsshctl;
    OpenLog();
    Invocation invocation;
    int status = kExitFailure;
    try {
        for (int i = 1; i < argc; ++i) invocation.words.emplace_back(argv[i]);
        status = Run(invocation);
    } catch (...) {
        // Only memory can run out here; the one line says so, never an exception's text.
        status = Failure(invocation, "out of memory");
    }
    // Output that never arrived (a full disk, a closed pipe) is a failure, not a success.
    if (std::fflush(stdout) != 0 && status == kExitOk) {
        status = Failure(invocation, std::string("cannot write the output: ") + std::strerror(errno));
    }
    closelog();
    return status;
}
