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
    // One table drives the whole command line: FindVerb looks words up in it, PrintOverview lists
    // it, and Dispatch takes each verb's options, word counts and function from it, so a new verb
    // needs an entry and no other change here. The entries are positional: name, synopsis,
    // summary, details, whether --json applies, options with a value, word counts, function, then
    // flags, the subcommand's flags and extra help, which may be left out. The counts after a
    // subcommand's name include that name: {0, 0, "set", 2, 2} takes "port" alone or "port set
    // 22".
    static const std::vector<Verb> verbs = {
        {"status",
         "status [--json]",
         "the daemon, the port, the registry with each client's sessions and the settings",
         "Shows on one screen the daemon's unit (its real name, its state, whether it is enabled, its\n"
         "main process and since when it runs, a restart pending, a configuration the daemon refuses,\n"
         "a service manager that does not answer), a try of the settings (one waiting for its\n"
         "confirmation, a copy one left behind, how the last one ended), the stored port beside the\n"
         "daemon's own, the registered clients and the daemon processes of each that a kill or reload\n"
         "would reach (your own session marked), the cipher, key-exchange and MAC settings, and in short\n"
         "what the daemon will use (sshd -T). --json prints one object; see vornsshctl(1), JSON.\n",
         true,
         {},
         {0, 0},
         RunStatus},
        {"list",
         "list [--json]",
         "the registered clients",
         "Prints one client a line: its key, a tab, its value. --json prints\n"
         "{\"version\", \"clients\":[{\"key\", \"value\"}]}.\n",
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
         "unregister KEY [--force]",
         "ends the client's daemon processes, then removes it",
         "Refused when one of those processes serves your own session (it would end), unless --force.\n",
         false,
         {},
         {1, 1},
         RunUnregister,
         {"--force"}},
        {"sessions",
         "sessions [KEY] [--json]",
         "the daemon processes that a kill or reload would reach",
         "Lists, for KEY or for every client, the daemon processes that a kill or reload of the client\n"
         "reaches, exactly as the library decides: the listener and processes of other PID namespaces\n"
         "are left out. One process a line: pid, key and title separated by tabs, and a fourth field\n"
         "\"(your session)\" for a process of your own session. --json prints\n"
         "{\"version\", \"sessions\":[{\"pid\", \"key\", \"title\", \"own\"}]}.\n",
         true,
         {},
         {0, 1},
         RunSessions},
        {"kill",
         "kill KEY [--force]",
         "sends signal 9 to the client's daemon processes",
         "Says how many were signalled. Refused when one of them serves your own session, unless --force.\n",
         false,
         {},
         {1, 1},
         RunKill,
         {"--force"}},
        {"reload",
         "reload KEY [--force]",
         "sends signal 1 (hang-up) to the client's daemon processes",
         "Says how many were signalled. Refused when one of them serves your own session, unless --force.\n",
         false,
         {},
         {1, 1},
         RunReload,
         {"--force"}},
        {"port",
         "port\n       vornsshctl port set N [--force]",
         "shows or changes the listening port setting",
         "\"port\" prints the port number alone on its line. \"port set N\" stores N (1 to 65535) as\n"
         "ssh_port in /etc/vorninfo.conf; a change ends the \"shell\" client's sessions (refused when one\n"
         "of them is your own, unless --force). Turning the setting into the daemon's listening port is\n"
         "the platform's job, not this program's: the line says which port the daemon listens on.\n",
         false,
         {},
         {0, 0, "set", 2, 2},
         RunPort,
         {},
         {"--force"}},
        {"start",
         "start [--force]",
         "starts and enables sshd.service when a client needs it (restarts it when it runs)",
         "Before it starts or restarts the daemon, has it check its configuration (sshd -t): when the\n"
         "daemon refuses it, nothing is done and the exit status is 1, unless --force.\n",
         false,
         {},
         {0, 0},
         RunStart,
         {"--force"}},
        {"stop",
         "stop [--force]",
         "stops and disables sshd.service unless a client still needs it (then restarts it)",
         "A restart is checked first as for start. A stop of the daemon that your own session came in\n"
         "through (no new login would be possible) is refused, unless --force.\n",
         false,
         {},
         {0, 0},
         RunStop,
         {"--force"}},
        {"restart",
         "restart [--force]",
         "restarts sshd.service if it runs",
         "The restart is checked first as for start.\n",
         false,
         {},
         {0, 0},
         RunRestart,
         {"--force"}},
        {"conf",
         "conf [--effective] [--json]\n       vornsshctl conf set [--port N] [--ciphers LIST] [--kex LIST] [--macs "
         "LIST] "
         "[--no-check] [--force] [--dry-run]\n"
         "       vornsshctl conf set [--ciphers LIST] [--kex LIST] [--macs LIST] --try SECONDS [--dry-run]\n"
         "       vornsshctl conf set --policy NAME [--port N] [--no-check | --try SECONDS] [--dry-run]",
         "shows or changes the port and the daemon's cipher, key-exchange and MAC lists",
         "\"conf\" prints the settings as configuration lines (Port, Ciphers, KexAlgorithms, MACs), with a\n"
         "comment below a list that only a try holds; --json prints {\"version\", \"port\", \"ciphers\",\n"
         "\"kexAlgorithms\", \"macs\", \"tried\"}, each list an array, \"tried\" the names of the lists a\n"
         "try holds ([] none, null when only root may know).\n"
         "--effective adds what the daemon will use (sshd -T): below each line a comment\n"
         "\"# effective KEYWORD VALUE\", and where the value is not the main file's line, where it comes\n"
         "from (a file under Include, a Match all block, the daemon's default). \"# effective Port\"\n"
         "names the daemon's own ports. With --json the object gains \"effective\":{\"port\", \"ports\",\n"
         "\"ciphers\":{\"value\", \"differs\", \"from\", \"file\"}, \"kexAlgorithms\", \"macs\"}. Where the\n"
         "daemon is not installed or refuses its configuration, the exit status is 1.\n"
         "\"conf set\" rewrites /etc/ssh/sshd_config with the given lists on top; a list not given keeps\n"
         "its lines as they are. Without --port the stored port is kept. Each name of a list must be one\n"
         "this daemon's OpenSSH offers (ssh -Q; a +, - or ^ before the list is the daemon's own):\n"
         "unknown names, empty names and a trailing comma are refused before anything is written (exit\n"
         "status 2). The daemon checks the new file (sshd -t); when it refuses it, the file's old bytes go\n"
         "back at once, its words are shown and the exit status is 1. The daemon is not restarted. The\n"
         "line says which lists changed. --no-check writes without either check (where OpenSSH's daemon is\n"
         "not installed, conf set refuses without it). A --port that ends your own \"shell\" session is\n"
         "refused, unless --force. On a terminal each list given (and the port) is shown as it is and as\n"
         "it will be first; --dry-run shows that, and sshd -t's verdict on the file as it would be, and\n"
         "writes nothing.\n"
         "--try SECONDS keeps a record, a copy of the file and its deadline in /var/lib/vornsshctl,\n"
         "applies the lists, has the daemon check them (sshd -t; refused: the copy goes back at once),\n"
         "has the service manager put the copy back a second after the deadline whatever becomes of\n"
         "this process, restarts the daemon and waits. Only \"vornsshctl confirm\" from a new login\n"
         "through the restarted daemon keeps the change (an Enter here only on a terminal of no SSH\n"
         "session); otherwise the copy goes back, the daemon serves again as before (started again if it\n"
         "ran) and the exit status is 1. The wait survives the loss of its terminal; an interrupt puts\n"
         "the copy back at once, and the exit status is then 128 plus the signal's number (130 for\n"
         "Ctrl-C). A try still pending at boot goes back before the daemon starts.\n"
         "Every terminal is told when a try begins and goes back, every login while it waits.\n"
         "While another try's record is there, no try starts (see status, try-restore, try-discard).\n"
         "--policy NAME sets all three lists from a named policy (see \"vornsshctl policy\"), kept to the\n"
         "algorithms this daemon supports, then goes on as with lists given by name; a list that would\n"
         "be left empty is refused and nothing is written.\n",
         true,
         ConfValueOptions(),
         {0, 0, "set", 1, 1},
         RunConf,
         {"--effective"},
         {"--no-check", "--force", "--dry-run"}},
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
         "Without NAME prints the policies' names, one a line (--json: {\"version\", \"policies\"}, an\n"
         "array of names). With NAME prints the Ciphers, KexAlgorithms and MACs lines that the policy gives\n"
         "on this machine: its algorithms that this daemon supports, as OpenSSH's client of the same\n"
         "release names them (ssh -Q). --json prints {\"version\", \"name\", \"ciphers\", \"kexAlgorithms\",\n"
         "\"macs\"}, each list an array. Exit status 1 when a list would be empty or the client is not of\n"
         "the daemon's release, 2 for an unknown name.\n",
         true,
         {},
         {0, 1},
         RunPolicy,
         {},
         {},
         PolicyHelp},
        {"check",
         "check",
         "the daemon's own check of its configuration (sshd -t)",
         "Runs /usr/sbin/sshd -t and prints its verdict; exit status 1 when it refuses the file. Only root\n"
         "can ask: the daemon reads its host keys.\n",
         false,
         {},
         {0, 0},
         RunCheck},
    };
    // The table is built on the first call and lives until the program ends, so the pointers that
    // FindVerb hands out stay valid.
    return verbs;
}

namespace {

// The command lines follow the table's order, so moving an entry moves its line in the overview.
void PrintOverview() {
    std::string out = std::string("Usage: ") + kProgram +
                      " [--help] [--version] [--json] [--verbose] COMMAND [ARGUMENTS]\n\n"
                      "Manages the system's SSH daemon through libvornssh: its client registry, listening port,\n"
                      "unit and cipher settings. Commands:\n";
    for (const Verb& verb : Verbs()) {
        // Name and summary share one buffer of 256 bytes, and snprintf cuts what does not fit, the
        // line end first. With a name of at most 15 characters, 18 go to the column and 2 to the
        // line end and the closing zero, which leaves 236 for the summary.
        char line[256];
        (void)std::snprintf(line, sizeof line, "  %-15s %s\n", verb.name, verb.summary);
        out += line;
    }
    out += std::string("\n\"") + kProgram +
           " COMMAND --help\" describes one. --json: the reading commands print JSON, and a failure prints\n"
           "{\"version\", \"error\"} too. --verbose: the libraries' own lines reach standard error as well.\n"
           "Exit status: 0 success, 1 failure, 2 usage error.\n";
    Print(out);
}

// A second line of a synopsis brings its own indent of seven spaces and the program's name, to
// stand below the first one after "Usage: ". details may be empty, which also drops its blank
// line, but never null, since its first character is read. moreHelp is called only here, when the
// help is shown, and only for a verb that has one.
void PrintVerbHelp(const Verb& verb) {
    Print(std::string("Usage: ") + kProgram + " " + verb.synopsis + "\n\n" + verb.summary + ".\n" +
          (verb.details[0] != '\0' ? std::string("\n") + verb.details : std::string()) +
          (verb.moreHelp != nullptr ? verb.moreHelp() : std::string()));
}

// Names match whole and case for case, with no abbreviations: "try" finds none of the try- verbs.
// An unknown name gives nullptr, which Run turns into its usage error.
const Verb* FindVerb(const std::string& name) {
    for (const Verb& verb : Verbs()) {
        if (name == verb.name) return &verb;
    }
    return nullptr;
}

// The option has to equal a name exactly, so a value is taken only as the next word: "--port=22"
// does not match "--port" and ends in Dispatch as an unknown option.
bool TakesValue(const Verb& verb, const std::string& option) {
    for (const std::string& name : verb.valueOptions) {
        if (name == option) return true;
    }
    return false;
}

// The names of a verb's positional words, from its synopsis ("register KEY VALUE": KEY, VALUE; for
// "port set N" the line of the subcommand: set, N), so that a missing one is named.
std::vector<std::string> ArgumentNames(const Verb& verb, bool subcommand) {
    // For "port set", the search for " set" in the synopsis finds " set N [--force]", and the
    // result is set and N. Without the subcommand the text is taken from its start, "register KEY
    // VALUE" giving KEY and VALUE.
    std::string_view synopsis = verb.synopsis;
    if (subcommand) {
        const size_t at = synopsis.find(std::string(" ") + verb.arguments.subcommand);
        // A subcommand that the synopsis does not show leaves an empty text, so only its own name
        // is returned.
        synopsis = at == std::string_view::npos ? std::string_view() : synopsis.substr(at);
    }
    // Only the first line counts: the lines after it show other forms of the command, and the N of
    // "port set N" must not become a word of plain "port".
    synopsis = synopsis.substr(0, synopsis.find('\n'));
    std::vector<std::string> names;
    // Goes first so that the positions in names match those in the words given, where the
    // subcommand's name is word 0.
    if (subcommand) names.emplace_back(verb.arguments.subcommand);
    for (size_t at = 0; at < synopsis.size();) {
        const size_t end = std::min(synopsis.find(' ', at), synopsis.size());
        const std::string_view word = synopsis.substr(at, end - at);
        // Only words wholly in capitals are names, so "[KEY]" and "[--json]" are passed over as
        // optional. The test for an empty word is needed because all_of is true for an empty
        // range, and the blank at the start of a subcommand's text yields such a word.
        if (!word.empty() && std::all_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
            names.emplace_back(word);
        }
        // Steps over the blank; after the last word this goes past the end of the text, which ends
        // the loop.
        at = end + 1;
    }
    return names;
}

// The verb's positional words against its count (and its subcommand); false after the usage line.
bool ExpectArguments(const Verb& verb, const Invocation& invocation, int& status) {
    const std::vector<std::string>& words = invocation.arguments;
    size_t least = verb.arguments.least;
    size_t most = verb.arguments.most;
    // A verb with a subcommand but no words is judged by its own counts, so plain "port" and
    // "conf" pass with 0.
    const bool subcommand = verb.arguments.subcommand != nullptr && !words.empty();
    if (subcommand) {
        // Once such a verb has a word, the first must be the subcommand, so "port 22" is answered
        // with an unknown port command rather than with an unexpected argument.
        if (words[0] != verb.arguments.subcommand) {
            status = UsageError(invocation,
                                std::string("unknown ") + verb.name + " command \"" + Printable(words[0]) + "\"");
            return false;
        }
        least = verb.arguments.subcommandLeast;
        most = verb.arguments.subcommandMost;
    }
    if (words.size() < least) {
        // The number of words given is also the index of the first one missing: "register alice"
        // has 1, and names[1] is VALUE. The general message covers a synopsis that names fewer
        // words than the counts ask for.
        const std::vector<std::string> names = ArgumentNames(verb, subcommand);
        status = UsageError(invocation, words.size() < names.size() ? "missing " + names[words.size()]
                                                                    : std::string("missing argument"));
    } else if (words.size() > most) {
        // words[most] is the first word too many, and exists because there are more than most: for
        // "port set 22 23" it is word 2, "23".
        status = UsageError(invocation, "unexpected argument \"" + Printable(words[most]) + "\"");
    } else {
        return true;
    }
    return false;
}

// Whether word is an option of the verb's subcommand ("conf set"), which must follow it.
bool BelongsToSubcommand(const Verb& verb, const std::string& word) {
    // Every option with a value counts as the subcommand's here; in the table only conf has such
    // options, and its synopsis shows them after "set".
    return std::find(verb.subcommandFlags.begin(), verb.subcommandFlags.end(), word) != verb.subcommandFlags.end() ||
           TakesValue(verb, word);
}

// Everything after the verb: positional words, the verb's options (with their values), --json,
// --verbose and --help, in any order, except that the options of a subcommand follow it; "--"
// ends the options. The verb runs once its words fit its count, with the error state cleared, so
// that a code found after its first library call is that call's.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one pass over the words, each kind a branch.
int Dispatch(const Verb& verb, Invocation& invocation, const std::vector<std::string>& rest) {
    invocation.verb = verb.name;
    bool help = false;
    const char* subcommand = verb.arguments.subcommand;
    const auto subcommandFollows = [&](size_t from) {
        // Looks through the raw words from that position on. The position may be one past the last
        // word, which gives an empty range and false.
        return subcommand != nullptr &&
               std::find(rest.begin() + static_cast<long>(from), rest.end(), std::string(subcommand)) != rest.end();
    };
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& word = rest[i];
        if (word == "--") {
            // What follows is copied unread, so a word with a leading dash can be an argument:
            // "register -- -k v" gives -k and v.
            invocation.arguments.insert(invocation.arguments.end(), rest.begin() + static_cast<long>(i) + 1,
                                        rest.end());
            break;
        }
        if (word.size() < 2 || word[0] != '-') {
            // An empty word and a lone "-" count as arguments, not as options.
            invocation.arguments.push_back(word);
        } else if (word == "--help" || word == "-h") {
            // Only noted, so the rest is still read and an unknown option beside --help stays a
            // usage error.
            help = true;
        } else if (word == "--verbose") {
            continue;  // taken before the verb was found
        } else if (word == "--json") {
            // Also catches a --json given before the command, since Run puts it among these words.
            if (!verb.json)
                return UsageError(invocation, std::string("--json does not apply to \"") + verb.name + "\"");
            invocation.json = true;
        } else if (BelongsToSubcommand(verb, word) && invocation.arguments.empty() && subcommandFollows(i + 1)) {
            // Reached for "conf --dry-run set": no argument has been read yet and "set" still
            // follows. Where no subcommand follows, the option goes on to the branches below.
            return UsageError(invocation, word + " stands before \"" + subcommand + "\"; the options of \"" +
                                              verb.name + " " + subcommand + "\" follow it");
        } else if (std::find(verb.flags.begin(), verb.flags.end(), word) != verb.flags.end() ||
                   std::find(verb.subcommandFlags.begin(), verb.subcommandFlags.end(), word) !=
                       verb.subcommandFlags.end()) {
            if (invocation.Has(word)) return UsageError(invocation, word + " is given twice");
            // A flag is stored with an empty value; its presence is what counts, so it is asked
            // for with Has.
            invocation.options[word] = "";
        } else if (TakesValue(verb, word)) {
            if (i + 1 == rest.size()) return UsageError(invocation, word + " needs a value");
            if (invocation.Has(word)) return UsageError(invocation, word + " is given twice");
            // Takes the next word whatever it looks like, as a list may begin with the daemon's
            // own "-", and moves past it so that the loop does not read it again as an option.
            invocation.options[word] = rest[++i];
        } else {
            return UsageError(invocation, "unknown option \"" + Printable(word) + "\"");
        }
    }
    // Answered before the words are counted, so "kill --help" needs no KEY, and before the verb
    // can do anything.
    if (help) {
        PrintVerbHelp(verb);
        return kExitOk;
    }
    // status is written only when the words do not fit and then holds the usage error's exit
    // status.
    if (int status = kExitOk; !ExpectArguments(verb, invocation, status)) return status;
    ClearPlatformError();
    // The verb's return value becomes the program's exit status, unless main finds that a success
    // could not be written out.
    return verb.run(invocation);
}

}  // namespace
}  // namespace vornsshctl

namespace {

// The options that may stand before the command. --help and --version are not among them: in that
// place Run treats them as commands.
bool IsGlobalOption(const std::string& word) { return word == "--json" || word == "--verbose"; }

// The first word after the global options decides the branch. The help words and --version are
// tested before FindVerb, so an entry of the table named help would never be reached.
int Run(vornsshctl::Invocation& invocation) {
    using namespace vornsshctl;
    int status = kExitUsage;
    // The global options may stand before the command too: they count as given after it.
    size_t first = 0;
    while (first < invocation.words.size() && IsGlobalOption(invocation.words[first])) ++first;
    // For "--json --verbose list" first is 2: globals holds the two options and words starts at
    // list.
    const std::vector<std::string> globals(invocation.words.begin(),
                                           invocation.words.begin() + static_cast<long>(first));
    const std::vector<std::string> words(invocation.words.begin() + static_cast<long>(first), invocation.words.end());
    if (words.empty()) {
        status = UsageError(invocation, "no command given");
    } else if (words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
        if (words.size() == 1) {
            PrintOverview();
            status = kExitOk;
        } else if (const Verb* verb = words.size() == 2 ? FindVerb(words[1]) : nullptr) {
            // "help kill" and "--help kill" arrive here and print what "kill --help" does.
            PrintVerbHelp(*verb);
            status = kExitOk;
        } else {
            // Both too many words and a name that no verb has end here.
            status = UsageError(invocation, "help takes one command name");
        }
    } else if (words[0] == "--version") {
        if (words.size() == 1) {
            // The version macros must be string literals: the compiler joins them with the text
            // around them.
            Print(std::string(kProgram) + " " VORNSSH_VERSION " (libvornssh.so." VORNSSH_SOVERSION ")\n");
            status = kExitOk;
        } else {
            status = UsageError(invocation, "--version takes no argument");
        }
    } else if (const Verb* verb = FindVerb(words[0])) {
        std::vector<std::string> rest(words.begin() + 1, words.end());
        // Put in front, not at the end, so that a "--" among the user's words cannot turn them
        // into arguments. Dispatch then judges them as if typed after the command: "--json kill
        // KEY" is refused like "kill KEY --json".
        rest.insert(rest.begin(), globals.begin(), globals.end());
        status = Dispatch(*verb, invocation, rest);
    } else if (words[0].size() > 1 && words[0][0] == '-') {
        // A lone "-" is too short for this branch and is reported as an unknown command.
        status = UsageError(invocation, "unknown option \"" + Printable(words[0]) + "\"");
    } else {
        status = UsageError(invocation, "unknown command \"" + Printable(words[0]) + "\"");
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vornsshctl;
    // Declared outside the try block because the handler and the check of the output still need
    // it.
    Invocation invocation;
    int status = kExitFailure;
    try {
        // The program's own name is left out; with no words at all Run answers with a usage error.
        for (int i = 1; i < argc; ++i) invocation.words.emplace_back(argv[i]);
        // Known before any library call: where the libraries' lines go, and whether a failure is
        // told in JSON too.
        const auto end = std::find(invocation.words.begin(), invocation.words.end(), "--");
        // end is the first "--" or the end of the words, so a "--verbose" meant as an argument
        // after it does not count; find returns end when nothing matched.
        OpenLog(std::find(invocation.words.begin(), end, "--verbose") != end);
        invocation.wantsJson = std::find(invocation.words.begin(), end, "--json") != end;
        status = Run(invocation);
    } catch (...) {
        // Only memory can run out here; the one line says so, never an exception's text.
        status = Failure(invocation, "out of memory");
    }
    // Output that never arrived (a full disk, a closed pipe) is a failure, not a success.
    if (std::fflush(stdout) != 0 && status == kExitOk) {
        // Only a success is overruled: a command that already failed keeps its own exit status.
        status = Failure(invocation, std::string("cannot write the output: ") + SystemWords(errno));
    }
    closelog();
    return status;
}
