/* SPDX-License-Identifier: MIT */
// What the library and vornsshctl share, and all that the tool takes from the library besides
// its public functions: the fixed names, the settings table, the process scan, the registry's
// input rules and the put-back of the daemon configuration under the rewrite's lock. Built into
// the internal static library vornssh_shared; never exported from the library, never installed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorncore.h"
#include "vornssh.h"

namespace vornssh {

inline constexpr char kReferenceFile[] = "/usr/vorn/etc/sshd.reference";
inline constexpr char kSettingsFile[] = "/etc/vorninfo.conf";
inline constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
// The daemon's unit, as the service manager knows it.
inline constexpr char kDaemonUnit[] = "sshd.service";
// The clients that need the daemon, in the order the daemon control looks for them; any other
// key in the reference file does not count.
inline constexpr const char* kDaemonClients[] = {"sftpd", "shell", "rsync"};
// A client's value as the signalling reads it: longer values take part in matching cut to 127
// characters.
inline constexpr int kClientValueSize = 128;
// The listening ports a setting may name.
inline constexpr int kPortMin = 1;
inline constexpr int kPortMax = 65535;

// The record's three settings, in the order in which both the reader and the writer take
// them: the record's field, the keyword as the writer puts it into the file, the lower-case
// form under which the reader finds it, vornsshctl's option for it and its name in
// vornsshctl's JSON.
struct SettingName {
    char (SSH_CONF::*field)[sizeof(SSH_CONF::ciphers)];
    const char* keyword;
    const char* key;
    const char* option;
    const char* jsonName;
};
inline constexpr SettingName kSettingNames[] = {
    {&SSH_CONF::ciphers, "Ciphers", "ciphers", "--ciphers", "ciphers"},
    {&SSH_CONF::kexAlgorithms, "KexAlgorithms", "kexalgorithms", "--kex", "kexAlgorithms"},
    {&SSH_CONF::macs, "MACs", "macs", "--macs", "macs"},
};

// The library's system-wide locks (the core's lock words), the one place their ids are written:
// every program that takes turns with the library takes the same ids. Each is taken exclusively
// and retried for up to kLockWait seconds; the registry's, the rewrite's of the daemon
// configuration (never the registry's) and the daemon control's.
inline constexpr int kLockWait = 5;
constexpr int LockWord(int id) { return VLIBC_LOCK_WORD(id, VLIBC_LOCK_EX | VLIBC_LOCK_NB); }
inline constexpr int kRegistryLock = LockWord(0x400000);
inline constexpr int kConfLock = LockWord(0x400001);
inline constexpr int kControlLock = LockWord(0x400002);
// The word that releases lock, without its operation bits (VLIBCFileUnlock ignores them).
constexpr int UnlockWord(int lock) { return VLIBC_LOCK_WORD(static_cast<unsigned>(lock) >> 8, 0); }

struct SzHashFree {
    void operator()(SzHash* map) const { VLIBCSzHashFree(map); }
};
struct SzListFree {
    void operator()(SzList* list) const { VLIBCSzListFree(list); }
};
using SzHashPtr = std::unique_ptr<SzHash, SzHashFree>;
using SzListPtr = std::unique_ptr<SzList, SzListFree>;

// Runs a platform call that takes the address of an owned map or list and may replace it,
// keeping the owner on whatever the call leaves there.
template <typename T, typename Deleter, typename Call>
int CallWithOwnedAddress(std::unique_ptr<T, Deleter>& owner, Call&& call) {
    T* raw = owner.release();
    const int result = call(&raw);
    owner.reset(raw);
    return result;
}

// A daemon process of the caller's PID namespace that serves a client, as the scan found it. A
// process whose namespace cannot be read is never one.
struct ClientProcess {
    int folder;      // its own /proc/N folder, open for the visit
    int procFolder;  // /proc
    pid_t pid;       // as /proc numbers it
    const char* title;
    int line;  // which of the client's lines, in the file's order, it serves (the first whose value it holds)
};
using ClientProcessVisitor = void (*)(void* context, const ClientProcess& process);

// Blank values, and values that lie within the words the daemon itself puts into titles
// ("sshd: ", "[priv]", "@notty", "pts/1", ...), would reach sessions of every client.
bool MatchesEveryDaemon(const char* value);

// How a visit of one registered client's daemon processes went.
enum class ClientScan {
    Done,                 // /proc walked to its end
    NotRegistered,        // no reference file, or no line of the key
    Unreadable,           // the reference file cannot be read (error state set)
    MatchesEveryDaemon,   // a value of the key would reach every session of every client: it took no part
    NoProcessTable,       // /proc cannot be listed (logged)
    OwnNamespaceUnknown,  // the caller's own PID namespace cannot be read (logged): nothing visited
    ProcessesHidden,      // /proc hides other users' processes from the caller (logged): the visible ones were visited
};
// Visits exactly the processes that a kill or reload of key reaches: the values of every line
// of the key in the reference file, each refused when MatchesEveryDaemon (the others are still
// scanned for, and the answer is MatchesEveryDaemon), each process visited once. Logs nothing
// but the scan's own lines: the caller decides what a refusal means to it.
ClientScan ScanProcessesOfClient(const char* key, ClientProcessVisitor visit, void* context);

// A reference-file key names one line "key=\"value\"": it must not be able to break or forge one,
// and a value must not reach every daemon process.
bool IsSafeReferenceKey(const char* key);
bool IsSafeReferenceValue(const char* value);
// Why the rules above refuse a key or a value, in words that follow it ("holds a blank",
// "occurs in every daemon process's title"), or null when they accept it.
const char* ReferenceKeyRefusal(const char* key);
const char* ReferenceValueRefusal(const char* value);

// Why a settings list may not become the second word of a line of the daemon's configuration
// ("holds a blank", "holds '#'"), or null when it may. list holds no NUL within its length.
const char* SettingListRefusal(std::string_view list);

// The rule by which the library's reader and rewrite recognise a setting line: split at tabs and
// blanks (nothing else separates; a line end belongs to the word before it), it gives exactly
// two words. line holds no NUL byte.
bool SplitsIntoTwoWords(std::string_view line);
// What separates words; the platform's tokeniser is given the same.
constexpr bool IsWordDelimiter(char c) { return c == ' ' || c == '\t'; }

// What the library's rewrite (VORNServiceSSHConfSet) makes of old with conf's lists: the lists set
// on top, one line each in the table's order, then every line of old but the two-word lines of
// those keywords, exactly as spelt. false for a file holding a NUL byte, which the rewrite refuses.
// For a look at a change before it is made; the record's lists must be NUL-ended.
bool RewrittenConfig(std::string_view old, const SSH_CONF& conf, std::string& out);

// How a rewrite of some lists is taken back from the file as it is now, when something else
// changed the file after the rewrite.
struct ListUndo {
    std::string bytes;                   // the file as it is now, with those lists as before
    std::vector<const char*> putBack;    // keywords of the lists put back, in the table's order
    std::vector<const char*> keptNewer;  // lists set anew after the rewrite: their new line stays
};
// Takes the library's rewrite of before into rewritten (new lines on top, every two-word line of
// those keywords, exactly as spelt, dropped) back out of now: each list's line goes, and the
// lines it dropped come back where they stood, among the lines around them as now holds them;
// every other line of now stays byte for byte. A list whose rewritten line now lacks was set
// anew after the rewrite and keeps its new line. false when rewritten is not such a rewrite of
// before (or the files are too far apart to be matched line by line).
bool UndoListRewrite(std::string_view before, std::string_view rewritten, std::string_view now, ListUndo& undo);

// What a revert of a try did.
enum class RevertKind {
    Failed,        // nothing is (or maybe not durably) back
    Whole,         // the file held what the try wrote: before is back byte for byte
    Lists,         // the file changed since: only the try's lists are back (ListUndo)
    Unrecognised,  // the file changed since, and the try's rewrite could not be told apart: before is back whole
};
struct RevertResult {
    RevertKind kind = RevertKind::Failed;
    ListUndo undo;  // Lists: what was put back and what was kept
};

// Reverts the daemon configuration from rewritten (what a try's rewrite produced) to before,
// under the rewrite's lock, as PutBackDaemonConfig writes: before goes back whole when the file
// still holds exactly rewritten (or is gone); otherwise only the rewritten lists are undone
// (UndoListRewrite) and the result written with the present file's owner and mode. false when
// nothing is (durably) back; refusal as with PutBackDaemonConfig.
bool RevertDaemonConfig(std::string_view before, std::string_view rewritten, const struct stat& old,
                        RevertResult& result, std::string& refusal);

// Puts bytes back as the daemon configuration in one rename, as the rewrite replaces it: beside
// it (beside its final target when it is a link, which stays a link), with old's owner and mode,
// flushed, renamed, the folder flushed. Under the rewrite's lock, so that no rewrite runs in
// between; when the lock cannot be had the bytes go back all the same, since a configuration
// that locks everyone out is worse. false when they are not (or maybe not durably) back;
// refusal then names a link that was refused, for the caller's own log line.
bool PutBackDaemonConfig(std::string_view bytes, const struct stat& old, std::string& refusal);

}  // namespace vornssh
