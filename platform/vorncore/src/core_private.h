/* SPDX-License-Identifier: MIT */
// Internals shared by the units of libvorncore; nothing here is exported.
#pragma once

#include "vorn/unique_fd.h"
#include "vorncore.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// Records an error against the unit and line that detect it. The macro expands in the
// calling unit so that __FILE_NAME__ names that unit, not this header.
#define VORNCORE_FAIL(code) VLIBCErrSetEx((code), __FILE_NAME__, __LINE__)
// An argument error also leaves EINVAL in errno, so that errno tells every failure.
#define VORNCORE_FAIL_ARG()   (errno = EINVAL, VORNCORE_FAIL(VLIBC_ERR_ARG))
#define VORNCORE_FAIL_NOMEM() (errno = ENOMEM, VORNCORE_FAIL(VLIBC_ERR_NOMEM))

// The entries live in a deque because growing it never moves the existing elements: the
// index can then refer to the stored keys instead of holding second copies of them.
struct SzHash {
    std::deque<std::pair<std::string, std::string>> entries;  // in insertion order
    std::unordered_map<std::string_view, size_t> index;       // key -> position in entries
};

namespace vorncore {

// Closes a descriptor of a lock file, which the fork handler then forgets; errno is kept.
void CloseLockFile(int fd) noexcept;

// A lock file's descriptor, listed for the fork handler while it is open: a child made by
// fork(2) closes its copy at once, so that it never shares a hold of its parent's.
class LockFile {
public:
    LockFile() noexcept = default;
    explicit LockFile(int fd) noexcept : fd_(fd) {}
    LockFile(LockFile&& other) noexcept : fd_(other.release()) {}
    LockFile& operator=(LockFile&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) CloseLockFile(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;
    ~LockFile() {
        if (fd_ >= 0) CloseLockFile(fd_);
    }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over, still listed: its owner closes it with CloseLockFile.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Opens the lock file name in the lock folder "/run/vorn/lock", after checking that root owns
// that folder and its parent and that nobody else may write to them. Only a root caller makes
// what is missing (the folders, and the file with mode 0600); what it made and then refuses is
// removed. An invalid descriptor, with errno set, when it cannot; every failure is logged with
// the path and the system's words.
LockFile OpenLockFile(const char* name) noexcept;
// Tries operation (LOCK_SH or LOCK_EX) every ~10 ms until it is granted or waitSeconds have
// passed (at least one try); false with errno set when it was not granted.
bool AcquireWithin(int fd, int operation, int waitSeconds) noexcept;

// Sets key to value, replacing an existing key's value in place. Throws std::bad_alloc or
// std::length_error and then leaves the map as it was.
void HashSet(SzHash& map, std::string_view key, std::string_view value);

// The buffer getline(3) grows; freed once the reader is done.
struct LineBuffer {
    LineBuffer() noexcept = default;
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    ~LineBuffer() { std::free(data); }

    char* data = nullptr;
    size_t capacity = 0;
};

// After getline(3) gave up on file: 0 at its end, or -1 with the read error recorded.
int LineReadEnd(FILE* file) noexcept;

// Hands every line of file, line end included, to onLine until it returns non-zero, and
// returns that; 0 when the file was read to its end; -1 when reading failed (recorded).
template <typename OnLine>
int ForEachLine(FILE* file, OnLine&& onLine) {
    LineBuffer line;
    ssize_t length;
    errno = 0;
    while ((length = ::getline(&line.data, &line.capacity, file)) >= 0) {
        if (const int stop = onLine(std::string_view(line.data, static_cast<size_t>(length)))) return stop;
    }
    return LineReadEnd(file);
}

// ASCII white space as isspace(3) has it in the C locale, without the locale lookup.
constexpr bool IsSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::string_view TrimSpace(std::string_view text) noexcept {
    while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    return text;
}

// True when the list's fields are consistent enough to append to.
bool ListUsable(const SzList* list) noexcept;
// Appends a NUL-terminated copy of item. 0, or -1 with VLIBC_ERR_NOMEM recorded.
int ListAppend(SzList* list, std::string_view item) noexcept;
// Frees the items past the first count ones.
void ListTruncate(SzList* list, int32_t count) noexcept;

// Undoes the appends of a call that fails half way, so that a failed call leaves the
// caller's list as it was.
class ListAppendScope {
public:
    explicit ListAppendScope(SzList* list) noexcept : list_(list), mark_(list->nItem) {}
    ListAppendScope(const ListAppendScope&) = delete;
    ListAppendScope& operator=(const ListAppendScope&) = delete;
    ~ListAppendScope() {
        if (!committed_) ListTruncate(list_, mark_);
    }
    // The number of items appended since the scope began; they stay.
    int Commit() noexcept {
        committed_ = true;
        return list_->nItem - mark_;
    }

private:
    SzList* list_;
    int32_t mark_;
    bool committed_ = false;
};

}  // namespace vorncore
