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
    // Built on the first call, inside main's try block, so running out of memory here still ends
    // in the one failure line. Each entry fills Verb's fields by position, so a field added to
    // Verb anywhere but at the end shifts the values below; flags comes last and may be left out.
    // Counts under a subcommand include the subcommand itself: "port set N" is 2 words, hence 2,
    // 2, while "conf set" takes everything else as options, hence 1, 1.
    static const std::vector<Verb> verbs = {
        {"status",
         "status [--json]",
         "the registry with each client's sessions, the port, the daemon and its settings",
         "Shows on one screen the registered clients and the daemon processes of each that a kill or\n"
         "reload would reach, the port setting, the state of sshd.service and the cipher, key-exchange\n"
         "and MAC settings. --json prints one object:\n"
         "  {\"clients\":[{\"key\",\"value\",\"signalsNothing\",\"sessions\":[{\"pid\",\"title\"}]}],\n"
         "   \"port\",\"daemon\":{\"unit\",\"state\"},\"settings\":{\"ciphers\",\"kexAlgorithms\",\"macs\"}}\n",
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
         "conf [--json]\n       vornsshctl conf set [--port N] [--ciphers LIST] [--kex LIST] [--macs LIST] "
         "[--no-check]\n"
         "       vornsshctl conf set [--ciphers LIST] [--kex LIST] [--macs LIST] --try SECONDS\n"
         "       vornsshctl conf set --policy NAME [--port N] [--no-check | --try SECONDS]",
         "shows or changes the port and the daemon's cipher, key-exchange and MAC lists",
         "\"conf\" prints the settings as configuration lines (Port, Ciphers, KexAlgorithms, MACs);\n"
         "--json prints {\"port\", \"ciphers\", \"kexAlgorithms\", \"macs\"}.\n"
         "\"conf set\" rewrites /etc/ssh/sshd_config with the given lists on top; a list not given keeps\n"
         "its lines as they are. Without --port the stored port is kept. The daemon checks the new file\n"
         "(sshd -t); when it refuses it, the file's old bytes go back at once, its words are shown and the\n"
         "exit status is 1. The daemon is not restarted. --no-check writes without the check (where\n"
         "OpenSSH's daemon is not installed, conf set refuses without it).\n"
         "--try SECONDS keeps a copy of the file, applies the lists, has the daemon check them\n"
         "(sshd -t; refused: the copy goes back at once), restarts the daemon and waits: Enter here,\n"
         "or \"vornsshctl confirm\" from another session, keeps the change; otherwise the copy goes\n"
         "back, the daemon restarts again and the exit status is 1. The wait survives the loss of its\n"
         "terminal; an interrupt puts the copy back at once. Only input typed after the prompt counts.\n"
         "While the copy of a try that was killed is there, no try starts (see try-restore, try-discard).\n"
         "--policy NAME sets all three lists from a named policy (see \"vornsshctl policy\"), kept to the\n"
         "algorithms this daemon supports, then goes on as with lists given by name; a list that would\n"
         "be left empty is refused and nothing is written.\n",
         true,
         ConfValueOptions(),
         {0, 0, "set", 1, 1},
         RunConf,
         {"--no-check"}},
        {"confirm",
         "confirm",
         "keeps the change that a \"conf set --try\" waits with",
         "Run it as root from a new login: it proves that logins work with the new settings.\n",
         false,
         {},
         {0, 0},
         RunConfirm},
        {"try-restore",
         "try-restore",
         "puts back the configuration that a killed \"conf set --try\" had kept",
         "A try that was killed (signal 9, the out-of-memory killer) leaves its copy of the configuration\n"
         "from before it in /run/vornsshctl/sshd_config.before, and no new try starts while it is there.\n"
         "This puts the copy back as /etc/ssh/sshd_config, as a try puts it back (one rename, the file's\n"
         "owner and mode, under the rewrite's lock), restarts the daemon if it runs and removes the copy.\n"
         "Refused while a try is waiting.\n",
         false,
         {},
         {0, 0},
         RunTryRestore},
        {"try-discard",
         "try-discard",
         "removes the copy that a killed \"conf set --try\" had kept",
         "Keeps /etc/ssh/sshd_config as the killed try left it and removes its copy\n"
         "/run/vornsshctl/sshd_config.before, so that a new try may start. Refused while a try is waiting.\n",
         false,
         {},
         {0, 0},
         RunTryDiscard},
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
    // The table lives until the program ends and is not changed after it is built, so the pointers
    // that FindVerb hands out stay valid while Dispatch uses them.
    return verbs;
}

namespace {

// Gathers the whole text from the table first and prints it once, so a verb added to Verbs()
// appears here without any change.
void PrintOverview() {
    std::string out = std::string("Usage: ") + kProgram +
                      " [--help] [--version] COMMAND [ARGUMENTS]\n\n"
                      "Manages the system's SSH daemon through libvornssh: its client registry, listening port,\n"
                      "unit and cipher settings. Commands:\n";
    for (const Verb& verb : Verbs()) {
        // Two spaces, the name padded to 15 columns and one more space put each summary at column
        // 19. With the line feed and the terminating zero, a summary of up to 236 characters fits;
        // snprintf would cut a longer one and its line feed with it, joining the next verb to the
        // same line.
        char line[256];
        (void)std::snprintf(line, sizeof line, "  %-15s %s\n", verb.name, verb.summary);
        out += line;
    }
    out += std::string("\n\"") + kProgram +
           " COMMAND --help\" describes one. Exit status: 0 success, 1 failure, 2 usage error.\n";
    Print(out);
}

// The table's texts must suit this frame. The summary gets its full stop here, so entries carry
// none, and details must end with their own line feed. Further lines of a synopsis repeat the
// program's name behind seven spaces, the width of "Usage: ".
void PrintVerbHelp(const Verb& verb) {
    // Empty details also drop the blank line before them, so the help of a verb such as kill ends
    // after its summary.
    Print(std::string("Usage: ") + kProgram + " " + verb.synopsis + "\n\n" + verb.summary + ".\n" +
          (verb.details[0] != '\0' ? std::string("\n") + verb.details : std::string()));
}

// The name must match exactly, with no abbreviations and no change of case. Returns nullptr for an
// unknown name, which each caller tests before using the verb.
const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : Verbs()) {
        if (name == verb.name) return &verb;
    }
    return nullptr;
}

// Compares the whole word, so "--port=22" is not taken for "--port" and ends as an unknown option;
// the value has to be the next word.
bool TakesValue(const Verb& verb, const std::string& option) {
    for (const std::string& name : verb.valueOptions) {
        if (name == option) return true;
    }
    return false;
}

// The verb's positional words against its count (and its subcommand); false after the usage line.
bool ExpectArguments(const Verb& verb, const Invocation& invocation, int& status) {
    // These are only the positional words that Dispatch collected; options and their values are
    // already taken out, so they never count here.
    const std::vector<std::string>& words = invocation.arguments;
    size_t least = verb.arguments.least;
    size_t most = verb.arguments.most;
    // Without any words the verb's plain form is meant and its own counts stay: "port" alone
    // passes with 0, 0. As soon as there is a word, it must be the subcommand, so "port 22" is
    // refused as an unknown port command.
    if (verb.arguments.subcommand != nullptr && !words.empty()) {
        if (words[0] != verb.arguments.subcommand) {
            status = UsageError(invocation,
                                std::string("unknown ") + verb.name + " command \"" + Printable(words[0]) + "\"");
            return false;
        }
        // The subcommand stays in words and is counted. For "port set 2222" the size is 2 against
        // 2, 2; for "port set" it is 1, a missing argument.
        least = verb.arguments.subcommandLeast;
        most = verb.arguments.subcommandMost;
    }
    if (words.size() < least) {
        status = UsageError(invocation, "missing argument");
    } else if (words.size() > most) {
        // The index most is that of the first word too many, and it exists because size is greater
        // than most. For "status x", most is 0 and words[0], "x", is named.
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
    // Only noted in the loop and acted on after it, so a wrong option anywhere on the line is
    // reported even when --help stands there too.
    bool help = false;
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& word = rest[i];
        // Lets a positional word begin with a dash, as in "kill -- -x". The "--" itself is dropped
        // and the words after it are copied unread. Directly after an option that takes a value,
        // "--" does not get here: it is that option's value.
        if (word == "--") {
            invocation.arguments.insert(invocation.arguments.end(), rest.begin() + static_cast<long>(i) + 1,
                                        rest.end());
            break;
        }
        // An empty word and a lone "-" are positional. The size is tested first, so word[0] is
        // read only where it exists.
        if (word.size() < 2 || word[0] != '-') {
            invocation.arguments.push_back(word);
        } else if (word == "--help" || word == "-h") {
            help = true;
        } else if (word == "--json" && verb.json) {
            // Giving --json twice does no harm. For a verb whose json is false the word falls
            // through to the unknown option below.
            invocation.json = true;
        } else if (std::find(verb.flags.begin(), verb.flags.end(), word) != verb.flags.end()) {
            if (invocation.Has(word)) return UsageError(invocation, word + " is given twice");
            // Only the presence of the key matters for a flag; the verb asks with Has.
            invocation.options[word] = "";
        } else if (TakesValue(verb, word)) {
            // Must come before the value is read, since rest[i + 1] does not exist for the last
            // word.
            if (i + 1 == rest.size()) return UsageError(invocation, word + " needs a value");
            if (invocation.Has(word)) return UsageError(invocation, word + " is given twice");
            // Takes the next word whatever it looks like, even "--help", and moves i past it so
            // that the loop does not read it again as an option.
            invocation.options[word] = rest[++i];
        } else {
            // UsageError makes the command line printable but puts the problem text out as it is,
            // so whatever the user typed goes through Printable here.
            return UsageError(invocation, "unknown option \"" + Printable(word) + "\"");
        }
    }
    // Comes before the count is checked, so "kill --help" works without a KEY, and the verb is not
    // run.
    if (help) {
        PrintVerbHelp(verb);
        return kExitOk;
    }
    if (int status = kExitOk; !ExpectArguments(verb, invocation, status)) return status;
    // LibraryFailure takes any code other than 0 as recorded by the failed call, so nothing may
    // set the error state between this line and run.
    ClearPlatformError();
    return verb.run(invocation);
}

}  // namespace
}  // namespace vornsshctl

namespace {

// Picks the verb or the program's own answer and returns the exit status. Dispatch fills the
// invocation's arguments, options and json, while words stays as typed, because the failure line
// is built from it.
int Run(vornsshctl::Invocation& invocation) {
    using namespace vornsshctl;
    int status = kExitUsage;
    // The global option --json may stand before the command too: it counts as given after it.
    size_t first = 0;
    while (first + 1 < invocation.words.size() && invocation.words[first] == "--json") ++first;
    // The loop above stops at the last word at the latest, so words[first] exists. For "--json
    // list" first is 1; a lone "--json" leaves it 0 and is handled below as a command name.
    if (first > 0) {
        if (const Verb* verb = FindVerb(invocation.words[first])) {
            std::vector<std::string> rest(invocation.words.begin() + static_cast<long>(first) + 1,
                                          invocation.words.end());
            // The leading words go in front of the rest, not behind it: after a "--" they would
            // count as positional. "--json sessions web" becomes "--json web" for the verb
            // sessions, and a verb without JSON output refuses the option as usual.
            rest.insert(rest.begin(), invocation.words.begin(), invocation.words.begin() + static_cast<long>(first));
            return Dispatch(*verb, invocation, rest);
        }
    }
    // Tested first because the branches after it read words[0].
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
            // Reached by an unknown command name as well as by more than one word after help.
            status = UsageError(invocation, "help takes one command name");
        }
    } else if (invocation.words[0] == "--version") {
        if (invocation.words.size() == 1) {
            // Both macros must be string literals, since they are joined with the text beside them
            // at compile time.
            Print(std::string(kProgram) + " " VORNSSH_VERSION " (libvornssh.so." VORNSSH_SOVERSION ")\n");
            status = kExitOk;
        } else {
            status = UsageError(invocation, "--version takes no argument");
        }
    } else if (const Verb* verb = FindVerb(invocation.words[0])) {
        // With nothing after the verb the two iterators are equal and the list is empty.
        status =
            Dispatch(*verb, invocation, std::vector<std::string>(invocation.words.begin() + 1, invocation.words.end()));
    } else {
        status = UsageError(invocation, "unknown command \"" + Printable(invocation.words[0]) + "\"");
    }
    return status;
}

}  // namespace

// Opens the log before anything can report, runs the command, then flushes standard output while
// the exit status can still change.
int main(int argc, char** argv) {
    using namespace vornsshctl;
    OpenLog();
    Invocation invocation;
    int status = kExitFailure;
    try {
        // Starts at 1 to leave out the program's path; messages use kProgram instead.
        for (int i = 1; i < argc; ++i) invocation.words.emplace_back(argv[i]);
        status = Run(invocation);
    } catch (...) {
        // Only memory can run out here; the one line says so, never an exception's text.
        status = Failure(invocation, "out of memory");
    }
    // Output that never arrived (a full disk, a closed pipe) is a failure, not a success.
    if (std::fflush(stdout) != 0 && status == kExitOk) {
        // Only a status of 0 is replaced, so a usage error keeps its 2 even when the output could
        // not be written.
        status = Failure(invocation, std::string("cannot write the output: ") + std::strerror(errno));
    }
    closelog();
    return status;
}
