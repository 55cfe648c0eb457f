// SPDX-License-Identifier: MIT
// Key=value files: reading entries, and rewriting a key's lines atomically.
#include "core_private.h"
#include "vorn/fileio.h"
#include "vorn/key_rules.h"
#include "vorn/log.h"
#include "vorn/write_target.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr char kInfoPath[] = "/etc/vorninfo.conf";
constexpr char kInfoLineFormat[] = "%s=\"%s\"\n";
// How long a writer waits for another writer of the same file before it gives up.
constexpr int kWriterWaitSeconds = 5;

struct Entry {
    std::string_view key;
    std::string_view value;
};

// line may carry its line end.
std::optional<Entry> ParseEntry(std::string_view line) noexcept {
    while (!line.empty() && vorncore::IsSpace(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#') return std::nullopt;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    Entry entry {vorncore::TrimSpace(line.substr(0, equals)),
                 vorncore::TrimSpace(line.substr(equals + 1))};  // the trim takes "\r\n" too
    if (entry.value.size() >= 2 && entry.value.front() == '"' && entry.value.back() == '"') {
        entry.value.remove_prefix(1);
        entry.value.remove_suffix(1);
    }
    return entry;
}

bool HasLineBreak(std::string_view text) noexcept { return text.find_first_of("\r\n") != std::string_view::npos; }

// Renders lineFormat with "%s" -> key, then value, and "%%" -> '%'; the result is one line
// ending in '\n' (added when the format has none). False for any other conversion, a count
// of "%s" other than two, or a format that would make more than one line.
bool RenderLine(std::string_view format, std::string_view key, std::string_view value, std::string& line) {
    line.clear();
    line.reserve(format.size() + key.size() + value.size() + 1);
    int strings = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            line += format[i];
            continue;
        }
        if (++i == format.size()) return false;
        if (format[i] == '%') {
            line += '%';
        } else if (format[i] == 's' && strings < 2) {
            line += strings++ == 0 ? key : value;
        } else {
            return false;
        }
    }
    if (strings != 2) return false;
    std::string_view body = line;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
    if (HasLineBreak(body)) return false;
    if (line.back() != '\n') line += '\n';
    return true;
}

// Replaces key's lines in content by newLine (null: removes them). Returns false when
// nothing would change.
bool Edit(std::string_view content, std::string_view key, const std::string* newLine, std::string& out) {
    out.clear();
    out.reserve(content.size() + (newLine != nullptr ? newLine->size() + 1 : 0));
    bool written = false;
    bool changed = false;
    for (size_t pos = 0; pos < content.size();) {
        const size_t end = content.find('\n', pos);
        const size_t next = end == std::string_view::npos ? content.size() : end + 1;
        const std::string_view line = content.substr(pos, next - pos);
        pos = next;
        const auto entry = ParseEntry(line);
        if (!entry || entry->key != key) {
            out += line;
        } else if (newLine != nullptr && !written) {
            out += *newLine;
            written = true;
            changed = changed || line != *newLine;
        } else {
            changed = true;  // a later duplicate, or a removal
        }
    }
    if (newLine != nullptr && !written) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += *newLine;
        changed = true;
    }
    return changed;
}

// Writers of one file take turns through a lock file of its own, never through a lock on the
// file itself: anyone who may read the file could hold that one and stall every writer. The
// name comes from the file's folder (device and inode, so that every spelling of the path
// meets at the same lock) and its base name.
std::string WriterLockName(const struct stat& folder, std::string_view base) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    const auto mix = [&hash](const void* data, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            hash ^= static_cast<const unsigned char*>(data)[i];
            hash *= 1099511628211ull;
        }
    };
    mix(&folder.st_dev, sizeof folder.st_dev);
    mix(&folder.st_ino, sizeof folder.st_ino);
    mix(base.data(), base.size());
    char name[96];
    // NOLINTBEGIN(bugprone-suspicious-stringview-data-usage): the precision bounds the read; no NUL is needed.
    (void)std::snprintf(name, sizeof name, "%.*s.%016llx.lock", static_cast<int>(std::min<size_t>(base.size(), 64)),
                        base.data(), static_cast<unsigned long long>(hash));
    // NOLINTEND(bugprone-suspicious-stringview-data-usage)
    return name;
}

// Writes content to a new file beside the old one with the old file's mode and owner, and renames
// it over it. The old file is untouched on every failure.
int Replace(int folder, const char* name, const struct stat& old, std::string_view content) {
    const iovec part {const_cast<char*>(content.data()), content.size()};
    switch (vorn::ReplaceFile(folder, name, old, std::span<const iovec>(&part, 1))) {
    case vorn::ReplaceStep::Done: return 0;
    case vorn::ReplaceStep::Rename: VORNCORE_FAIL(VLIBC_ERR_RENAME); return -1;
    case vorn::ReplaceStep::Create:
    case vorn::ReplaceStep::Write:
    case vorn::ReplaceStep::FlushFolder: break;
    }
    VORNCORE_FAIL(VLIBC_ERR_WRITE);
    return -1;
}

// The shared body of SetKeyValue, RemoveKey and INFOSetKeyValue: newLine null removes. A file
// that is a link is rewritten at its final target, which keeps the link (see vorn/write_target.h).
int Rewrite(const char* path, std::string_view key, const std::string* newLine) {
    const bool create = newLine != nullptr;
    vorn::WriteTarget target;
    std::string refusal;
    if (!vorn::ResolveWriteTarget(path, target, refusal)) {
        if (!refusal.empty()) {
            VORN_LOG_ERR("%s; refusing it.", refusal.c_str());
            VORNCORE_FAIL(VLIBC_ERR_WRITE);
            errno = EPERM;
            return -1;
        }
        if (!create && errno == ENOENT) return 0;  // no folder, no file, nothing to remove
        VORNCORE_FAIL(VLIBC_ERR_READ);
        return -1;
    }
    vorn::UniqueFd folder(::open(target.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderInfo;
    if (!folder || ::fstat(folder.get(), &folderInfo) != 0) {
        if (!create && errno == ENOENT) return 0;  // no folder, no file, nothing to remove
        VORNCORE_FAIL(VLIBC_ERR_READ);
        return -1;
    }
    const vorncore::LockFile lock = vorncore::OpenLockFile(WriterLockName(folderInfo, target.base).c_str());
    if (!lock || !vorncore::AcquireWithin(lock.get(), LOCK_EX, kWriterWaitSeconds)) {
        VORNCORE_FAIL(VLIBC_ERR_LOCK);
        return -1;
    }
    // Opened only now: the file read is the one the last writer left. The name was resolved
    // once: a link that appeared there since is not followed.
    vorn::UniqueFd fd(
        ::openat(folder.get(), target.base.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0644));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        if (!create && errno == ENOENT) return 0;
        VORNCORE_FAIL(VLIBC_ERR_READ);
        return -1;
    }
    std::string content;
    if (!vorn::ReadAll(fd.get(), content, info.st_size > 0 ? static_cast<size_t>(info.st_size) : 0)) {
        VORNCORE_FAIL(VLIBC_ERR_READ);
        return -1;
    }
    std::string edited;
    if (!Edit(content, key, newLine, edited)) return 0;
    // The lock is held until the new file is in place.
    return Replace(folder.get(), target.base.c_str(), info, edited);
}

int SetKeyValue(const char* path, const char* key, const char* value, const char* lineFormat) noexcept {
    if (path == nullptr || key == nullptr || value == nullptr || lineFormat == nullptr || !vorn::IsSafeKey(key) ||
        HasLineBreak(value)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    try {
        std::string line;
        if (!RenderLine(lineFormat, key, value, line)) {
            VORNCORE_FAIL_ARG();
            return -1;
        }
        return Rewrite(path, key, &line);
    } catch (...) {  // std::string throws nothing but bad_alloc and length_error here
        VORNCORE_FAIL_NOMEM();
        return -1;
    }
}

// The file at path, open for reading; without it, absent holds what a reader of one key
// answers: 0 for a file that does not exist (VLIBC_ERR_NOTFOUND), -1 for one it cannot read.
vorn::UniqueFile OpenForReading(const char* path, int& absent) {
    vorn::UniqueFile file(std::fopen(path, "re"));
    if (!file && errno == ENOENT) {
        VORNCORE_FAIL(VLIBC_ERR_NOTFOUND);
        absent = 0;
    } else if (!file) {
        VORNCORE_FAIL(VLIBC_ERR_READ);
        absent = -1;
    }
    return file;
}

}  // namespace

extern "C" {

VLIBC_API int VLIBCFileGetKeyValue(const char* path, const char* key, char* buf, int size, int flags) noexcept {
    if (buf != nullptr && size >= 1) buf[0] = '\0';
    if (path == nullptr || key == nullptr || buf == nullptr || size < 1 || flags != 0) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    int absent = 0;
    const vorn::UniqueFile file = OpenForReading(path, absent);
    if (!file) return absent;
    const std::string_view wanted(key);
    const int found = vorncore::ForEachLine(file.get(), [&](std::string_view line) {
        const auto entry = ParseEntry(line);
        if (!entry || entry->key != wanted) return 0;
        const size_t copied = std::min(entry->value.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buf, entry->value.data(), copied);
        buf[copied] = '\0';
        return 1;
    });
    if (found != 0) return found;
    VORNCORE_FAIL(VLIBC_ERR_NOTFOUND);
    return 0;
}

VLIBC_API int VLIBCFileGetKeyValues(const char* path, const char* key, SzList** values) noexcept {
    if (path == nullptr || key == nullptr || values == nullptr || !vorncore::ListUsable(*values)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    int absent = 0;
    const vorn::UniqueFile file = OpenForReading(path, absent);
    if (!file) return absent;
    vorncore::ListAppendScope scope(*values);
    const std::string_view wanted(key);
    const int read = vorncore::ForEachLine(file.get(), [&](std::string_view line) {
        const auto entry = ParseEntry(line);
        if (!entry || entry->key != wanted) return 0;
        return vorncore::ListAppend(*values, entry->value) == 0 ? 0 : -1;
    });
    if (read < 0) return -1;
    const int found = scope.Commit();
    if (found == 0) VORNCORE_FAIL(VLIBC_ERR_NOTFOUND);
    return found;
}

VLIBC_API int VLIBCFileSetKeyValue(const char* path, const char* key, const char* value,
                                   const char* lineFormat) noexcept {
    return SetKeyValue(path, key, value, lineFormat);
}

VLIBC_API int VLIBCFileRemoveKey(const char* path, const char* key) noexcept {
    if (path == nullptr || key == nullptr || !vorn::IsSafeKey(key)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    try {
        return Rewrite(path, key, nullptr);
    } catch (...) {
        VORNCORE_FAIL_NOMEM();
        return -1;
    }
}

VLIBC_API int VLIBCFileGetPair(const char* path, SzHash** map) noexcept {
    if (path == nullptr || map == nullptr || *map == nullptr) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    vorn::UniqueFile file(std::fopen(path, "re"));
    if (!file) {
        if (errno == ENOENT) return 0;
        VORNCORE_FAIL(VLIBC_ERR_READ);
        return -1;
    }
    try {
        SzHash& self = **map;
        // A key at or past this position came from an earlier line of this file; for the
        // keys the map held before, taken tells which ones this file has set already.
        const size_t before = self.entries.size();
        std::vector<bool> taken;
        int keys = 0;
        const int read = vorncore::ForEachLine(file.get(), [&](std::string_view line) {
            const auto entry = ParseEntry(line);
            if (!entry) return 0;
            if (auto found = self.index.find(entry->key); found != self.index.end()) {
                const size_t position = found->second;
                if (position >= before) return 0;
                if (taken.empty()) taken.resize(before);
                if (taken[position]) return 0;
                taken[position] = true;
            }
            vorncore::HashSet(self, entry->key, entry->value);
            ++keys;
            return 0;
        });
        if (read < 0) return -1;
        return keys;
    } catch (...) {
        VORNCORE_FAIL_NOMEM();
        return -1;
    }
}

VLIBC_API int VLIBCINFOSetKeyValue(const char* key, const char* value) noexcept {
    return SetKeyValue(kInfoPath, key, value, kInfoLineFormat);
}

}  // extern "C"
