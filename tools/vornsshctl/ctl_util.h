/* SPDX-License-Identifier: MIT */
// What every verb of vornsshctl shares: the invocation, argument parsing, the one line on
// failure, and output that untrusted text (process titles, registry values) cannot subvert.
#pragma once

#include <syslog.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vornsshctl {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the library (or the daemon's check) reported failure
inline constexpr int kExitUsage = 2;    // unknown command, missing or extra argument, a bad number

inline constexpr char kProgram[] = "vornsshctl";
// The version of every JSON document the program prints: its first member, "version".
inline constexpr int kJsonVersion = 1;

// One run of a verb: the words after the program's name, the verb's own words, and the options.
struct Invocation {
    std::vector<std::string> words;              // every argument as given, for the failure line
    std::vector<std::string> arguments;          // positional arguments after the verb
    std::map<std::string, std::string> options;  // "--port" -> "2222"; flags map to ""
    bool json = false;                           // the verb prints JSON
    bool wantsJson = false;                      // --json was given: a failure is told in JSON too
    std::string verb;                            // the verb's name, once it is known

    bool Has(const std::string& option) const { return options.count(option) != 0; }
    const std::string& Option(const std::string& option) const { return options.at(option); }
};

// How many positional words a verb takes. A verb with a subcommand ("port set N") takes none
// of its own beside it: its words then begin with the subcommand, which counts among them.
struct ArgumentCount {
    size_t least;
    size_t most;
    const char* subcommand = nullptr;  // "set"
    size_t subcommandLeast = 0;
    size_t subcommandMost = 0;
};

// A verb: the text of its --help and of the program's overview, what it accepts, and its run,
// which is called with the platform's error state cleared.
struct Verb {
    const char* name;                       // "conf"
    const char* synopsis;                   // "conf [--json]\n  conf set [--port N] ..."
    const char* summary;                    // one line for the overview
    const char* details;                    // what --help adds
    bool json;                              // whether --json applies
    std::vector<std::string> valueOptions;  // options that take a value ("--port")
    ArgumentCount arguments;                // checked before run is called
    int (*run)(const Invocation&);
    std::vector<std::string> flags = {};  // options that take no value ("--effective")
    // Options without a value of the subcommand ("--no-check" of "conf set"), which, like every
    // option that takes a value, follow the subcommand's word.
    std::vector<std::string> subcommandFlags = {};
    // What --help adds after details that a table of the program gives (the policies).
    std::string (*moreHelp)() = nullptr;
};

// Every verb, in the order of the overview.
const std::vector<Verb>& Verbs();

// Usage errors: one line on standard error naming the command and what is wrong; returns 2.
int UsageError(const Invocation& invocation, const std::string& problem);

// How the system log is opened: with verbose the library's lines also reach standard error as
// they are logged (see ctl_util.cpp); they always reach the system log.
void OpenLog(bool verbose);
// For the scope of calls whose failure is an answer, not the command's failure (the state of a
// daemon without a bus, which status shows): their lines go to the system log alone.
class LogOnlyToSystemLog {
public:
    LogOnlyToSystemLog();
    LogOnlyToSystemLog(const LogOnlyToSystemLog&) = delete;
    LogOnlyToSystemLog& operator=(const LogOnlyToSystemLog&) = delete;
    ~LogOnlyToSystemLog();
};

// For the scope of the program's own questions ahead of a library call that asks them again:
// what they meet, the library's call logs itself.
class Unlogged {
public:
    Unlogged() : mask_(setlogmask(LOG_MASK(LOG_EMERG))) {}
    Unlogged(const Unlogged&) = delete;
    Unlogged& operator=(const Unlogged&) = delete;
    ~Unlogged() { setlogmask(mask_); }

private:
    int mask_;
};

// Commands that change something run as root (the library's files, locks and the daemon are
// root's); false after the one line "must be run as root", with status 1.
bool RunsAsRoot(const Invocation& invocation, int& status);

// Clears the platform's error state before a library call, so that a code found after it is
// the call's own.
void ClearPlatformError();
// The one line after a failed library call that reads or replaces a file: the command, then
// what failed, the file and the system's words as a look at the file finds them ("cannot
// replace /etc/ssh/sshd_config: Read-only file system"), else the meaning of the code the call
// recorded; where the call recorded none, a pointer to the system log. Without path, the file
// is the one that the call's recorded unit and the verb name. Returns 1.
int LibraryFailure(const Invocation& invocation, const char* path = nullptr);
// The one line for a failure the program itself explains. Returns 1.
int Failure(const Invocation& invocation, const std::string& reason);
// What stands in the way of replacing path as the library does (a new file beside it, renamed
// over it), in the system's words ("Read-only file system", "Permission denied", a link that is
// refused); "" where a look finds nothing.
std::string WriteProblem(const char* path);
// What stands in the way of reading path, in the system's words; "" where a look finds nothing.
std::string ReadProblem(const char* path);

// The system's words for an errno value ("Read-only file system"), as every line of the program
// gives them: the project's one wording (vorn::ErrorText), safe from other threads.
std::string SystemWords(int error);

// One line of what a verb did, on standard output.
void Said(const std::string& line);

// A number given as decimal digits only (a port, the seconds of a try), within int; false for
// anything else. The range is the caller's to check (a port's, the library's).
bool ParseDecimal(const std::string& text, int& number);

// The library's port range, before it is asked; false after the usage line.
bool PortIsInRange(const Invocation& invocation, int port, int& status);

// Text as it may reach a terminal: control characters, DEL, C1 controls, Unicode's format
// characters (the bidirectional controls among them) and the line and paragraph separators,
// and bytes that are not UTF-8 are shown byte by byte as \xNN, and a backslash as \\, so a
// process title cannot move the cursor, retitle the window, reorder or break a line of the
// output, or pass for an escape of ours.
std::string Printable(std::string_view text);
// text's lines without their line feeds; a last line without one is a line too, and text that
// ends with a line feed has no empty line after it.
std::vector<std::string_view> TextLines(std::string_view text);
// A JSON string literal, quotes included: quote, backslash, control and format characters
// escaped, bytes that are not UTF-8 replaced by U+FFFD, so that the output always parses and
// shows nothing invisible raw.
std::string JsonString(std::string_view text);

// A list of the daemon's configuration ("aes128-ctr,aes256-ctr") as a JSON array of its names;
// an empty list is []. A "+", "-" or "^" before the list stays on its first name.
std::string JsonList(std::string_view list);

// Writes text to standard output; output that cannot be written (a closed pipe, a terminal
// gone) is dropped, never fatal.
void Print(const std::string& text);

}  // namespace vornsshctl
