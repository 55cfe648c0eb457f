// SPDX-License-Identifier: MIT
// Plain file helpers.
#include "core_private.h"
#include "vorn/log.h"
#include "vorn/write_target.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

int vorncore::LineReadEnd(FILE* file) noexcept {
    if (errno == ENOMEM) {
        VORNCORE_FAIL(VLIBC_ERR_NOMEM);
        return -1;
    }
    if (std::ferror(file)) {
        VORNCORE_FAIL(VLIBC_ERR_READ);
        return -1;
    }
    return 0;
}

extern "C" {

VLIBC_API int VLIBCFileExist(const char* path) noexcept {
    if (path == nullptr) {
        VORNCORE_FAIL_ARG();
        return 0;
    }
    struct stat info;
    return ::stat(path, &info) == 0 ? 1 : 0;
}

VLIBC_API int VLIBCFileTouch(const char* path) noexcept {
    if (path == nullptr) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    // A link is followed only as the writers follow it (vorn/write_target.h): opened with
    // O_CREAT as it comes, a link that another user can redirect would have a root caller
    // create a file of the user's choosing (an empty /etc/nologin locks out every login).
    vorn::WriteTarget target;
    std::string refusal;
    if (!vorn::ResolveWriteTarget(path, target, refusal)) {
        if (!refusal.empty()) VORN_LOG_ERR("%s; refusing it.", refusal.c_str());
        VORNCORE_FAIL(VLIBC_ERR_WRITE);
        return -1;
    }
    // No O_TRUNC: an existing file keeps its content.
    vorn::UniqueFd fd(::open(target.path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        VORNCORE_FAIL(VLIBC_ERR_WRITE);
        return -1;
    }
    if (::close(fd.release()) != 0) {
        VORNCORE_FAIL(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}

VLIBC_API int VLIBCFileReadLines(const char* path, SzList** list) noexcept {
    if (path == nullptr || list == nullptr || !vorncore::ListUsable(*list)) {
        VORNCORE_FAIL_ARG();
        return -1;
    }
    vorn::UniqueFile file(std::fopen(path, "re"));
    if (!file) {
        VORNCORE_FAIL(VLIBC_ERR_READ);
        return -1;
    }
    vorncore::ListAppendScope scope(*list);
    const auto append = [list](std::string_view line) { return vorncore::ListAppend(*list, line); };
    if (vorncore::ForEachLine(file.get(), append) < 0) return -1;
    return scope.Commit();
}

VLIBC_API FILE* VLIBCFileTempFileOpen(char* nameTemplate) noexcept {
    static constexpr char kSuffix[] = "XXXXXX";
    if (nameTemplate == nullptr) {
        VORNCORE_FAIL_ARG();
        return nullptr;
    }
    const size_t length = std::strlen(nameTemplate);
    if (length < sizeof kSuffix - 1 ||
        std::memcmp(nameTemplate + length - (sizeof kSuffix - 1), kSuffix, sizeof kSuffix - 1) != 0) {
        VORNCORE_FAIL_ARG();
        return nullptr;
    }
    vorn::UniqueFd fd(::mkostemp(nameTemplate, O_CLOEXEC));
    if (!fd) {
        VORNCORE_FAIL(VLIBC_ERR_WRITE);
        return nullptr;
    }
    FILE* stream = ::fdopen(fd.get(), "w");
    if (stream == nullptr) {
        const int saved = errno;
        fd.reset();
        ::unlink(nameTemplate);
        errno = saved;
        VORNCORE_FAIL(errno == ENOMEM ? VLIBC_ERR_NOMEM : VLIBC_ERR_WRITE);
        return nullptr;
    }
    fd.release();  // the stream owns it now
    return stream;
}

}  // extern "C"
