// SPDX-License-Identifier: MIT
// The try's words to the machine's logins: the notice file and the line on every terminal.
#include "try_notice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <set>
#include <span>

#include "ctl_util.h"
#include "vorn/fileio.h"
#include "vorn/unique_fd.h"

namespace vornsshctl {
namespace {

constexpr char kRunFolder[] = "/run";

// A terminal's name from a login record: a plain name under /dev ("pts/3", "tty1"), never a
// path that leads elsewhere.
bool IsTerminalName(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
    for (const char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.';
        if (!plain) return false;
    }
    return true;
}

// The terminals of the logins in the login records, each once.
std::set<std::string> LoggedInTerminals() {
    std::set<std::string> terminals;
    const vorn::UniqueFd fd(open(UTMP_FILE, O_RDONLY | O_CLOEXEC));
    std::string records;
    if (!fd || !vorn::ReadAll(fd.get(), records)) return terminals;
    for (size_t at = 0; at + sizeof(utmp) <= records.size(); at += sizeof(utmp)) {
        utmp entry {};
        std::memcpy(&entry, records.data() + at, sizeof entry);
        if (entry.ut_type != USER_PROCESS) continue;
        const std::string name(entry.ut_line, strnlen(entry.ut_line, sizeof entry.ut_line));
        if (IsTerminalName(name)) terminals.insert(name);
    }
    return terminals;
}

}  // namespace

void ShowNotice(const std::string& text) {
    const vorn::UniqueFd folder(open(kRunFolder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat owner {};
    owner.st_mode = S_IFREG | 0644;
    const std::string line = Printable(text) + "\n";
    const iovec part {const_cast<char*>(line.data()), line.size()};
    // A notice that cannot be written costs the logins a hint, and nothing else.
    if (folder) (void)vorn::ReplaceFile(folder.get(), std::strrchr(kNoticePath, '/') + 1, owner, std::span(&part, 1));
}

void RemoveNotice() { unlink(kNoticePath); }

void TellEveryTerminal(const std::string& line) {
    const std::string message = "\r\n" + Printable(line) + "\r\n";
    for (const std::string& name : LoggedInTerminals()) {
        const vorn::UniqueFd terminal(
            open(("/dev/" + name).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        struct stat info {};
        if (!terminal || fstat(terminal.get(), &info) != 0 || !S_ISCHR(info.st_mode) || isatty(terminal.get()) != 1) {
            continue;
        }
        // A terminal that takes none of it now is passed over.
        (void)!write(terminal.get(), message.data(), message.size());
    }
}

}  // namespace vornsshctl
