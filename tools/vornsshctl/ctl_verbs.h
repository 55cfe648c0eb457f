/* SPDX-License-Identifier: MIT */
// The verbs of vornsshctl, one unit each (or one unit a group), and what several of them read.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <vector>

#include "ctl_util.h"
#include "vornssh.h"

namespace vornsshctl {

int RunStatus(const Invocation& invocation);
int RunList(const Invocation& invocation);
int RunIsRegistered(const Invocation& invocation);
int RunRegister(const Invocation& invocation);
int RunUnregister(const Invocation& invocation);
int RunSessions(const Invocation& invocation);
int RunKill(const Invocation& invocation);
int RunReload(const Invocation& invocation);
int RunPort(const Invocation& invocation);
int RunStart(const Invocation& invocation);
int RunStop(const Invocation& invocation);
int RunRestart(const Invocation& invocation);
int RunConf(const Invocation& invocation);
// The options of `conf set` that take a value, the lists' from the settings table.
std::vector<std::string> ConfValueOptions();
// The record's lists as JSON members, "ciphers":["...",...],..., named as the settings table names
// them, each an array of its names.
std::string SettingsJson(const SSH_CONF& conf);
int RunCheck(const Invocation& invocation);
int RunPolicy(const Invocation& invocation);
// The policies, one a line with what each is for, for policy's --help.
std::string PolicyHelp();
// Whether a policy of that name exists; false after the usage line naming the ones that do.
bool PolicyIsKnown(const Invocation& invocation, const std::string& name, int& status);
// The lists of the named policy that this daemon supports into conf, for `conf set --policy`;
// false after the failure or usage line, its exit status in status.
bool PolicyLists(const Invocation& invocation, const std::string& name, SSH_CONF& conf, int& status);
// The algorithms this daemon offers, per list in the order of the settings table, as OpenSSH's
// client of the daemon's release names them (ssh -Q); false, with why, where it cannot answer for
// the daemon (no client, another release).
using OfferedLists = std::array<std::vector<std::string>, 3>;
bool OfferedAlgorithms(OfferedLists& offered, std::string& why);
// The query of ssh -Q that names a list's algorithms ("cipher", "kex", "mac").
const char* OfferedQuery(size_t list);
int RunConfirm(const Invocation& invocation);
int RunTryRestore(const Invocation& invocation);
int RunTryDiscard(const Invocation& invocation);
int RunTryExpire(const Invocation& invocation);

// A registered client, as the reference file holds it.
struct Client {
    std::string key;
    std::string value;
};
// The registered clients in the order of their first lines (none without a file), each key with
// every line it has, in the file's order; false, with the error state set, when the file
// cannot be read.
bool ReadClients(std::vector<Client>& clients);

// A daemon process that a kill or reload of its client reaches.
struct Session {
    pid_t pid;
    std::string key;
    std::string title;
    int line;  // which of the key's lines it serves, as in ReadClients
};
enum class SessionScan { Found, NotRegistered, Unreadable, SignalsNothing, NoProcessTable };
// Appends the processes that a kill or reload of key would reach, decided by the library's own
// scan.
SessionScan FindSessions(const std::string& key, std::vector<Session>& sessions);
// The processes a change of key's client would signal, for a verb that changes it; false after
// the failure line (not registered, no registry, no process table, and unless signalsNothingDoes,
// a value that would reach every daemon process and so signals none).
bool ScanForChange(const Invocation& invocation, const std::string& key, std::vector<Session>& sessions, int& status,
                   bool signalsNothingDoes = false);
// Whether sessions spare the caller's own session (or --force was given); false after the
// failure line that says what would end it. what: "sending signal 9".
bool SparesOwnSession(const Invocation& invocation, const std::vector<Session>& sessions, const std::string& what,
                      int& status);
// A change of the port ends the shell client's sessions: whether they spare the caller's own
// (or --force was given); false after the failure line. ended: the sessions that will end.
bool PortChangeSparesOwnSession(const Invocation& invocation, std::vector<Session>& ended, int& status);
// What a port change did, in one line: the stored port, the sessions it ended, and which port the
// daemon listens on (sshd -T), which the stored one does not change.
std::string PortChangeText(int port, size_t ended);
// "1 session", "3 sessions".
std::string SessionCount(size_t count);
// "\"KEY\" is not registered", as every verb that takes a key says it.
std::string NotRegistered(const std::string& key);
// What a failed scan of the processes says.
inline constexpr char kNoProcessTable[] = "cannot list the processes in /proc (the reason is in the system log)";

// The caller's ancestors, its parent first, as /proc numbers them: a daemon process among them is
// one of the caller's own session.
const std::vector<pid_t>& CallerAncestry();
bool IsOwnSession(pid_t pid);
// Whether the caller came in through an SSH session: one of its ancestors is a daemon process
// that is not the listener (its title begins "sshd:" or "sshd-session:").
bool CallerInSshSession();

// Why the library's last daemon control failed, as the service manager said it, after a call
// that returned -1: no bus, no manager on it, or the job's result with the unit's own result and
// where to look next; "" where the wrapper noted nothing (the log lines then say it).
std::string DaemonFailureReason();

// The name of a state that the service-manager wrapper answers.
std::string DaemonStateName(int state);

// A socket that starts the daemon's unit, and its state: while it listens, a connection starts
// the daemon.
struct SocketStatus {
    std::string unit;
    int state;
};
// The daemon's unit as the manager tells it: the unit behind the name, told as the library tells
// it, and its state, main process and sockets; with full, also whether it is enabled and since
// when it is active. No answer is kept as the state, with why.
struct DaemonUnit {
    int found = -1;    // VORNCSystemdRealUnitGet's answer: -1 for no answer
    std::string name;  // the real unit ("ssh.service"), or the daemon's name where none answers
    int state = -1;    // VORNCSYSTEMD_STATE_NO_ANSWER until the manager answers
    std::string why;   // no answer: why, where the wrapper noted it
    unsigned int mainPid = 0;
    std::vector<SocketStatus> sockets;
    std::string fileState;    // full: "enabled", "disabled", ...; "" when unknown
    unsigned long since = 0;  // full: seconds since the epoch when it became active; 0: never, or unknown
    unsigned long sinceMicroseconds = 0;
};
// Asks quietly: what the questions meet goes to the system log only.
DaemonUnit ReadDaemonUnit(bool full);

// Runs program (a full path, never searched) with arguments, standard input from /dev/null,
// standard output and error together; ran is false when it could not be started.
struct ProgramRun {
    bool ran = false;
    int status = -1;  // its exit status; -1 when a signal ended it or it printed without end
    std::string output;
};
ProgramRun RunProgram(const char* program, const std::vector<std::string>& arguments);

// The daemon's own check of its configuration.
inline constexpr char kSshdProgram[] = "/usr/sbin/sshd";
struct DaemonCheck {
    bool ran = false;       // false: the daemon is not installed, or could not be run
    bool accepted = false;  // `sshd -t` exited 0
    std::string output;     // what it said
};
// Runs `sshd MODE` ("-t": the check; "-T": the check that prints the effective configuration), of
// /etc/ssh/sshd_config or of file.
DaemonCheck RunDaemonCheck(const char* mode = "-t", const char* file = nullptr);
// What the daemon said, line by line, each line made printable (its line ends as they are).
std::string DaemonCheckText(const std::string& output);
// The daemon's words, made printable, on standard error.
void ShowDaemonWords(const std::string& output);

// What the daemon will use (`sshd -T`), and where each list comes from.
enum class EffectiveFrom { MainFile, Include, Match, Default };
struct EffectiveSource {
    EffectiveFrom from;
    std::string file;  // the file under Include that sets it
};
struct EffectiveList {
    std::string value;
    bool differs = false;  // the main file's line (as the library reads it) is not this, or there is none
    EffectiveSource source {EffectiveFrom::Default, {}};
};
struct Effective {
    bool known = false;
    std::string reason;  // why not known: the daemon is missing, or refuses the configuration
    std::vector<int> ports;
    std::array<EffectiveList, 3> lists {};  // in the order of the settings table
};
// Runs `sshd -T` and compares each list with conf's (the main file's line).
Effective ReadEffective(const SSH_CONF& conf);
// {"port":N,"ports":[N...],"ciphers":{"value":[...],"differs","from"[,"file"]},...}, or null when
// not known.
std::string EffectiveJson(const Effective& effective);
// Where a list's effective value comes from, in words: "as set", "from FILE (Include)", ...
std::string EffectiveOrigin(const EffectiveList& list);
// The daemon's ports, separated by blanks.
std::string EffectivePorts(const Effective& effective);
// The daemon's ports as a JSON array.
std::string PortsJson(const Effective& effective);

// `conf set` without --try: the settings applied, then checked by the daemon (sshd -t); refused,
// the file's bytes from before go back at once (as a try puts them back) and nothing restarts.
int CheckedConfSet(const Invocation& invocation, const SSH_CONF& conf);

// `conf set ... --try SECONDS`: the settings applied, checked and kept only when confirmed.
int TryConfSet(const Invocation& invocation, const SSH_CONF& conf, int seconds);

}  // namespace vornsshctl
