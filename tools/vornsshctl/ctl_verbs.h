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
// The record's lists as JSON members, "ciphers":"...",..., named as the settings table names them.
std::string SettingsJson(const SSH_CONF& conf);
int RunCheck(const Invocation& invocation);
int RunPolicy(const Invocation& invocation);
// Whether a policy of that name exists; false after the usage line naming the ones that do.
bool PolicyIsKnown(const Invocation& invocation, const std::string& name, int& status);
// The lists of the named policy that this daemon supports into conf, for `conf set --policy`;
// false after the failure or usage line, its exit status in status.
bool PolicyLists(const Invocation& invocation, const std::string& name, SSH_CONF& conf, int& status);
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

// Why the library's last daemon control failed, as the service manager said it, after a call
// that returned -1: no bus, no manager on it, or the job's result with the unit's own result and
// where to look next; "" where the wrapper noted nothing (the log lines then say it).
std::string DaemonFailureReason();

// The name of a state that the service-manager wrapper answers.
std::string DaemonStateName(int state);

// Runs program (a full path, never searched) with arguments, standard input from /dev/null,
// standard output and error together; ran is false when it could not be started.
struct ProgramRun {
    bool ran = false;
    int status = -1;  // its exit status; -1 when a signal ended it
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

// What the daemon will use (`sshd -T`), and where each list comes from.
enum class EffectiveFrom { MainFile, Include, Match, Default };
struct EffectiveSource {
    EffectiveFrom from;
    std::string file;  // the file under Include that sets it
};
struct EffectiveList {
    std::string value;
    bool differs = false;  // the main file's line (as the library reads it) is not this, or there is none
    EffectiveSource source{EffectiveFrom::Default, {}};
};
struct Effective {
    bool known = false;
    std::string reason;  // why not known: the daemon is missing, or refuses the configuration
    std::vector<int> ports;
    std::array<EffectiveList, 3> lists{};  // in the order of the settings table
};
// Runs `sshd -T` and compares each list with conf's (the main file's line).
Effective ReadEffective(const SSH_CONF& conf);
// {"port":N,"ciphers":{"value","differs","from"[,"file"]},...}, or null when not known.
std::string EffectiveJson(const Effective& effective);
// Where a list's effective value comes from, in words: "as set", "from FILE (Include)", ...
std::string EffectiveOrigin(const EffectiveList& list);
// The daemon's ports, separated by blanks.
std::string EffectivePorts(const Effective& effective);

// `conf set` without --try: the settings applied, then checked by the daemon (sshd -t); refused,
// the file's bytes from before go back at once (as a try puts them back) and nothing restarts.
int CheckedConfSet(const Invocation& invocation, const SSH_CONF& conf);

// `conf set ... --try SECONDS`: the settings applied, checked and kept only when confirmed.
int TryConfSet(const Invocation& invocation, const SSH_CONF& conf, int seconds);

}  // namespace vornsshctl
