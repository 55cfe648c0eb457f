// SPDX-License-Identifier: MIT
#include "vorn/fileio.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "vorn/unique_fd.h"

namespace vorn {
namespace {

// As many parts as one writev takes here; more go in further calls.
constexpr size_t kPartsPerWrite = 64;

// Six letters or digits, as mkstemp makes them.
constexpr char kNameLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kNameSuffix = 6;
constexpr int kNameTries = 100;

uint64_t RandomWord() noexcept {
    uint64_t word = 0;
    if (getrandom(&word, sizeof word, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof word)) return word;
    // Without entropy yet (early boot): distinct enough for names created with O_EXCL.
    static std::atomic<uint64_t> counter {0};
    timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail: a clock Linux always has, a valid address
    word = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
           (static_cast<uint64_t>(getpid()) << 40) ^ counter.fetch_add(0x9E3779B97F4A7C15ull);
    return word;
}

// Creates name.XXXXXX in folder (mode 0600, never through a link) and puts its name into temp.
UniqueFd CreateBeside(int folder, const char* name, char (&temp)[NAME_MAX + 1]) noexcept {
    const size_t length = std::strlen(name);
    if (length + 1 + kNameSuffix > NAME_MAX) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    std::memcpy(temp, name, length);
    temp[length] = '.';
    temp[length + 1 + kNameSuffix] = '\0';
    for (int attempt = 0; attempt < kNameTries; ++attempt) {
        uint64_t word = RandomWord();
        for (size_t i = 0; i < kNameSuffix; ++i, word /= sizeof kNameLetters - 1) {
            temp[length + 1 + i] = kNameLetters[word % (sizeof kNameLetters - 1)];
        }
        UniqueFd fd(openat(folder, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd || errno != EEXIST) return fd;
    }
    return UniqueFd();  // errno EEXIST
}

// The owner first: a change of owner may clear set-id bits that the mode then puts back. A
// new file that is already the old one's owner's (root's, as a rule) keeps its owner untouched.
bool TakeOwnership(int fd, const struct stat& old) noexcept {
    struct stat fresh {};
    if (fstat(fd, &fresh) != 0) return false;
    if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) && fchown(fd, old.st_uid, old.st_gid) != 0) {
        return false;
    }
    return fchmod(fd, old.st_mode & 07777) == 0;
}

bool FlushFolder(int folder) noexcept {
    const UniqueFd readable(openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return readable && (fsync(readable.get()) == 0 || errno == EINVAL);
}

}  // namespace

bool ReadAll(int fd, std::string& content, size_t sizeHint, size_t limit) noexcept {
    const auto fail = [&content](int error) {
        content.clear();
        errno = error;
        return false;
    };
    try {
        // One byte more than the size, and than the limit: the end of the file then shows in the
        // first read, and a byte past the limit without reading on.
        const size_t most = limit == kNoReadLimit ? limit : limit + 1;
        content.resize(std::min(sizeHint > 0 ? sizeHint + 1 : size_t {4096}, most));
        size_t length = 0;
        for (;;) {
            if (length == content.size()) {
                if (length == most) return fail(EFBIG);
                content.resize(std::min(content.size() * 2, most));
            }
            const ssize_t got = read(fd, content.data() + length, content.size() - length);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                return fail(errno);
            }
            length += static_cast<size_t>(got);
        }
        content.resize(length);
        return true;
    } catch (...) {  // std::string throws nothing but bad_alloc and length_error
        return fail(ENOMEM);
    }
}

bool WriteAll(int fd, std::span<const iovec> parts) noexcept {
    iovec batch[kPartsPerWrite];
    while (!parts.empty()) {
        size_t count = std::min(parts.size(), kPartsPerWrite);
        std::copy_n(parts.begin(), count, batch);
        parts = parts.subspan(count);
        iovec* part = batch;
        while (count > 0) {
            if (part->iov_len == 0) {
                ++part;
                --count;
                continue;
            }
            const ssize_t put = writev(fd, part, static_cast<int>(count));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) return false;
            if (put == 0) {
                errno = EIO;
                return false;
            }
            // A write may end within a part: go on from there.
            auto done = static_cast<size_t>(put);
            while (count > 0 && done >= part->iov_len) {
                done -= part->iov_len;
                ++part;
                --count;
            }
            if (count > 0) {
                part->iov_base = static_cast<char*>(part->iov_base) + done;
                part->iov_len -= done;
            }
        }
    }
    return true;
}

bool WriteAll(int fd, std::string_view data) noexcept {
    const iovec part {const_cast<char*>(data.data()), data.size()};
    return WriteAll(fd, std::span<const iovec>(&part, 1));
}

ReplaceStep ReplaceFile(int folder, const char* name, const struct stat& old, std::span<const iovec> parts) noexcept {
    char temp[NAME_MAX + 1] = {};
    UniqueFd fd = CreateBeside(folder, name, temp);
    if (!fd) return ReplaceStep::Create;
    const auto fail = [folder, &temp](ReplaceStep step) {
        const int error = errno;
        unlinkat(folder, temp, 0);
        errno = error;
        return step;
    };
    if (!WriteAll(fd.get(), parts) || !TakeOwnership(fd.get(), old) || fsync(fd.get()) != 0 ||
        close(fd.release()) != 0) {
        return fail(ReplaceStep::Write);
    }
    if (renameat(folder, temp, folder, name) != 0) return fail(ReplaceStep::Rename);
    return FlushFolder(folder) ? ReplaceStep::Done : ReplaceStep::FlushFolder;
}

}  // namespace vorn
