// SPDX-License-Identifier: MIT
// The unit a name stands for, from the manager's unit files: the name's own file or link, or,
// where it has none, the one unit file that declares the name as an alias in its [Install]
// section. On Debian "sshd.service" is only the link that enabling "ssh.service" makes, so
// disabling "ssh.service" removes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "systemd_private.h"
#include "vorn/fileio.h"
#include "vorn/unique_fd.h"
#include "vornsystemd.h"

namespace vornsystemd {
namespace {

// Far beyond any unit file; a larger file is not read.
constexpr size_t kUnitFileLimit = 1 << 20;
constexpr char kBlanks[] = " \t\r";

std::string_view Trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(kBlanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(kBlanks) - begin + 1);
}

// The file's text; false for anything but a regular file of a sane size (the path comes from
// the manager, but a FIFO or a device there must not stall or flood the caller).
bool ReadUnitFile(const char* path, std::string* text) {
    const vorn::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (!fd || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (static_cast<unsigned long long>(status.st_size) > kUnitFileLimit) return false;
    return vorn::ReadAll(fd.get(), *text, static_cast<size_t>(status.st_size), kUnitFileLimit);
}

// Whether the [Install] section names alias in an Alias= line, read as the manager reads it:
// sections by their header lines, comments beginning with '#' or ';', names separated by
// blanks, an empty Alias= dropping the names before it.
bool DeclaresAlias(std::string_view text, std::string_view alias) {
    bool install = false;
    bool declared = false;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            install = line == "[Install]";
            continue;
        }
        const size_t equals = line.find('=');
        if (!install || equals == std::string_view::npos || Trim(line.substr(0, equals)) != "Alias") continue;
        std::string_view names = Trim(line.substr(equals + 1));
        if (names.empty()) declared = false;
        while (!names.empty()) {
            const size_t blank = names.find_first_of(kBlanks);
            if (names.substr(0, blank) == alias) declared = true;
            names = Trim(names.substr(blank == std::string_view::npos ? names.size() : blank));
        }
    }
    return declared;
}

struct FreeChars {
    void operator()(char* text) const { std::free(text); }
};
constexpr int kRealUnitNoFile = VORNCSYSTEMD_REAL_UNIT_NONE;
constexpr int kRealUnitOwnFile = VORNCSYSTEMD_REAL_UNIT_OWN;
constexpr int kRealUnitDeclared = VORNCSYSTEMD_REAL_UNIT_DECLARED;

std::string_view BaseName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A link whose target has another name is an alias of that unit (listed under its own name
// too), not a unit of its own; a linked unit file keeps its name.
bool IsAliasLink(const char* path) {
    char target[4096];
    const ssize_t length = readlink(path, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    return BaseName(target) != BaseName(path);
}

// The unit files of the manager that match pattern (ListUnitFilesByPatterns, any state): each
// with its path and state. False after one log line.
struct UnitFileEntry {
    std::string path;
    std::string state;
};
bool ListUnitFiles(sd_bus* bus, const Deadline& deadline, const Request& request, const std::string& pattern,
                   std::vector<UnitFileEntry>* entries) {
    const MessagePtr reply = CallManager(bus, deadline, request, "asas", 0, 1, pattern.c_str());
    if (!reply) return false;
    int r = sd_bus_message_enter_container(reply.get(), 'a', "(ss)");
    const char* path = nullptr;
    const char* state = nullptr;
    while (r > 0 && (r = sd_bus_message_read(reply.get(), "(ss)", &path, &state)) > 0)
        entries->push_back({path, state});
    if (r < 0) {
        VORN_LOG_ERR("%s %s: unexpected answer: %s", request.method, request.unit, vorn::ErrorText(-r).c_str());
        return false;
    }
    return true;
}

// The units among the manager's unit files whose [Install] section declares name as an alias.
// False after one log line.
bool DeclaringUnits(sd_bus* bus, const Deadline& deadline, const Request& request, std::string_view name,
                    std::vector<std::string>* declaring) {
    // An alias names a unit of its own type: only those files are read.
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return true;
    std::vector<UnitFileEntry> files;
    if (!ListUnitFiles(bus, deadline, request, "*" + std::string(name.substr(dot)), &files)) return false;
    std::string text;
    for (const UnitFileEntry& entry : files) {
        const std::string_view file = BaseName(entry.path);
        // An "alias" entry is a link to another unit's file, which is listed itself; a masked
        // unit cannot run; a template declares aliases only for its instances.
        if (entry.state == "alias" || entry.state == "masked") continue;
        if (file == name || file.find('@') != std::string_view::npos || IsAliasLink(entry.path.c_str())) continue;
        if (deadline.RemainingUsec() == 0) {
            VORN_LOG_ERR("%s %s: unit files not read within %lld s", request.method, request.unit,
                         deadline.BudgetSeconds());
            return false;
        }
        if (ReadUnitFile(entry.path.c_str(), &text) && DeclaresAlias(text, name)) declaring->emplace_back(file);
    }
    return true;
}

bool CopyName(const Request& request, const std::string& name, char* unit, size_t size) {
    if (name.size() >= size) {
        VORN_LOG_ERR("%s %s: the unit's name %s does not fit in %zu bytes", request.method, request.unit, name.c_str(),
                     size);
        return false;
    }
    std::memcpy(unit, name.c_str(), name.size() + 1);
    return true;
}

int FindAliasUnit(const char* alias, char* unit, size_t size) noexcept {
    const Request request {"ListUnitFilesByPatterns", alias};
    try {
        if (unit == nullptr || size == 0) {
            VORN_LOG_ERR("%s %s: no room for the unit's name", request.method, alias != nullptr ? alias : "(null)");
            return -1;
        }
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return -1;
        std::vector<std::string> declaring;
        if (!DeclaringUnits(bus.get(), deadline, request, alias, &declaring)) return -1;
        if (declaring.size() != 1) return 0;
        return CopyName(request, declaring.front(), unit, size) ? 1 : -1;
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", request.method, alias);
        return -1;
    }
}

// The unit a link of the unit files names: its final target's file name. "" when it leads
// nowhere, or to /dev/null (the name is masked).
std::string LinkedUnit(const char* path) {
    const std::unique_ptr<char, FreeChars> target(realpath(path, nullptr));
    if (!target || std::strcmp(target.get(), "/dev/null") == 0) return "";
    return std::string(BaseName(target.get()));
}

// The unit that a file or link of that name among the unit files is: an alias link stands for
// the unit its target is; a masked name (a link to /dev/null), a linked unit file and a unit's
// own file are the name's own. False when no file has that name.
bool NameOfOwnFile(const std::vector<UnitFileEntry>& files, std::string_view name, std::string* unit) {
    for (const UnitFileEntry& entry : files) {
        if (BaseName(entry.path) != name) continue;
        *unit = IsAliasLink(entry.path.c_str()) ? LinkedUnit(entry.path.c_str()) : std::string();
        if (unit->empty()) *unit = name;
        return true;
    }
    return false;
}

// Told from the unit files alone: asking the manager for a name that has no file loads a
// stand-in unit under it, which a later reload that brings the name's link merges into the real
// unit, and the stand-in's state ("dead") may then replace the real unit's.
int FindRealUnit(const char* name, char* unit, size_t size) noexcept {
    const Request request {"ListUnitFilesByPatterns", name};
    try {
        if (unit == nullptr || size == 0) {
            VORN_LOG_ERR("%s %s: no room for the unit's name", request.method, name != nullptr ? name : "(null)");
            return -1;
        }
        const Deadline deadline(kQueryBudget);
        const BusPtr bus = OpenSystemBus(request, deadline);
        if (!bus) return -1;
        std::vector<UnitFileEntry> files;
        if (!ListUnitFiles(bus.get(), deadline, request, name, &files)) return -1;
        if (std::string own; NameOfOwnFile(files, name, &own)) {
            return CopyName(request, own, unit, size) ? kRealUnitOwnFile : -1;
        }
        std::vector<std::string> declaring;
        if (!DeclaringUnits(bus.get(), deadline, request, name, &declaring)) return -1;
        if (declaring.size() == 1) return CopyName(request, declaring.front(), unit, size) ? kRealUnitDeclared : -1;
        return CopyName(request, name, unit, size) ? kRealUnitNoFile : -1;
    } catch (...) {
        VORN_LOG_ERR("%s %s: out of memory", request.method, name);
        return -1;
    }
}

}  // namespace
}  // namespace vornsystemd

VORNSYSTEMD_EXPORT int VORNCSystemdAliasUnitGet(const char* alias, char* unit, size_t size) noexcept {
    return vornsystemd::FindAliasUnit(alias, unit, size);
}
VORNSYSTEMD_EXPORT int VORNCSystemdRealUnitGet(const char* name, char* unit, size_t size) noexcept {
    return vornsystemd::FindRealUnit(name, unit, size);
}
