/* SPDX-License-Identifier: MIT */
// Reading a whole file, writing all of a buffer, and replacing a file durably: the one way every
// writer of the build does it. None of it logs or records an error: each caller reports a
// failure in its own words and codes. Never installed; linked into each library statically and
// hidden there.
#pragma once

#include <sys/stat.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// No limit on what ReadAll takes.
inline constexpr size_t kNoReadLimit = SIZE_MAX;

// Reads fd from where it stands to its end into content (replacing what it held): the one read
// loop of the build. sizeHint, the size fstat gave, sizes the buffer so that a file read whole
// takes one allocation. More than limit bytes (a file, pipe or device that does not end where it
// should) are refused with EFBIG once the byte past the limit has been read. false with errno set
// on a read error, ENOMEM without memory; content is then empty. Never throws.
bool ReadAll(int fd, std::string& content, size_t sizeHint = 0, size_t limit = kNoReadLimit) noexcept;

// Writes every byte of the parts, in order, in as few gathered writes as the kernel takes; a
// write interrupted or cut short goes on where it stopped. false with errno set.
bool WriteAll(int fd, std::span<const iovec> parts) noexcept;
bool WriteAll(int fd, std::string_view data) noexcept;

// The step at which a replace stopped. After Rename and before it, the old file is as it was and
// the temporary file is gone; at FlushFolder the new content is in place, but the rename may not
// survive a power cut.
enum class ReplaceStep {
    Done,
    Create,       // the temporary file cannot be made
    Write,        // writing, owning, setting the mode, flushing or closing it failed
    Rename,       // renaming it over the old file failed
    FlushFolder,  // flushing the folder after the rename failed
};

// Replaces the file name in folder with the parts, in one rename: a new file name.XXXXXX (six
// letters or digits) beside it, given old's owner and permission bits, written, flushed, closed
// and renamed over name, then the folder flushed (a file system that cannot flush a folder,
// EINVAL, counts as flushed). folder is a descriptor of the folder (O_PATH suffices: the flush
// opens the folder anew through it). On every failure the temporary file this call made is
// removed, and no other; errno tells why.
ReplaceStep ReplaceFile(int folder, const char* name, const struct stat& old, std::span<const iovec> parts) noexcept;

}  // namespace vorn
