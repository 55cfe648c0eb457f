/* SPDX-License-Identifier: MIT */
// Where a writer that replaces a file by rename puts the new file. Configuration management often
// makes a configuration file a symbolic link; renaming over the link would make it a plain file
// and leave the link's target stale. So a name that leads through links is resolved once, here,
// and the new file goes beside the final target, in the target's folder; the link stays.
//
// A link is followed only where no other user can change where it leads: the folder holding it,
// every folder above that one, and the final target's folder with every folder above it must be
// root's and writable by nobody else (as the lock folder is checked). Otherwise whoever may write
// to such a folder could point the link at any file and have a root caller replace it. A way
// that has passed such a folder stays untrusted, also where ".." leads back out of it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

struct WriteTarget {
    std::string folder;   // the folder the new file goes into
    std::string base;     // the file's name in it
    std::string path;     // folder/base
    bool linked = false;  // a link was followed on the way
};

namespace write_target_detail {

// As the kernel limits a path's resolution.
inline constexpr int kMaxLinks = 40;

inline bool Trusted(const struct stat& folder) {
    return S_ISDIR(folder.st_mode) && folder.st_uid == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

inline std::string Describe(const std::string& folder, const struct stat& info) {
    char text[96];
    (void)std::snprintf(text, sizeof text, " (uid %u, mode %04o)", static_cast<unsigned>(info.st_uid),
                        static_cast<unsigned>(info.st_mode & 07777));
    return folder + text;
}

// The folders resolved so far, from "/" down, each with whether it and every folder above it
// are trusted (and, if not, which one is the first that is not).
class Chain {
public:
    bool Start() {
        folders_.clear();
        struct stat root {};
        if (::lstat("/", &root) != 0) return false;
        folders_.push_back({"", Trusted(root), Trusted(root) ? std::string() : Describe("/", root)});
        return true;
    }
    void Enter(std::string_view name, const struct stat& info) {
        const Folder& parent = folders_.back();
        const std::string path = parent.path + "/" + std::string(name);
        const bool trusted = parent.trusted && Trusted(info);
        folders_.push_back(
            {path, trusted, parent.trusted ? (trusted ? std::string() : Describe(path, info)) : parent.firstUntrusted});
    }
    // ".." gives no trust back: whoever may change a folder the walk passed may swap what lies
    // below it for a link of their own, and so choose where the way out of it leads.
    void Leave() {
        const Folder left = folders_.back();
        if (folders_.size() > 1) folders_.pop_back();
        Folder& parent = folders_.back();
        if (parent.trusted && !left.trusted) {
            parent.trusted = false;
            parent.firstUntrusted = left.firstUntrusted;
        }
    }
    const std::string& Path() const { return folders_.back().path; }
    std::string Shown() const { return folders_.back().path.empty() ? "/" : folders_.back().path; }
    bool IsTrusted() const { return folders_.back().trusted; }
    const std::string& FirstUntrusted() const { return folders_.back().firstUntrusted; }

private:
    struct Folder {
        std::string path;  // "" for "/"
        bool trusted;
        std::string firstUntrusted;
    };
    std::vector<Folder> folders_;
};

inline void PushComponents(std::string_view text, std::vector<std::string>& pending) {
    // pending is a stack: its last element is the next component.
    std::vector<std::string> parts;
    for (size_t at = 0; at <= text.size();) {
        const size_t slash = text.find('/', at);
        const size_t end = slash == std::string_view::npos ? text.size() : slash;
        if (end > at) parts.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) pending.push_back(*part);
}

// Resolves path into target: see ResolveWriteTarget.
// One walk as the kernel resolves a path, kept whole so that each folder check stands beside the
// step it guards.
// NOLINTNEXTLINE(readability-function-cognitive-complexity,readability-function-size)
inline bool Resolve(const char* path, WriteTarget& target, std::string& why) {
    why.clear();
    target = WriteTarget();
    const std::string given(path);
    if (given.empty()) {
        errno = ENOENT;
        return false;
    }
    std::vector<std::string> pending;
    PushComponents(given, pending);
    Chain chain;
    if (!chain.Start()) return false;
    if (given.front() != '/') {
        // A relative name is resolved from the working folder, which is taken as it is.
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return false;
        std::vector<std::string> folders;
        PushComponents(cwd, folders);
        for (auto name = folders.rbegin(); name != folders.rend(); ++name) {
            struct stat info {};
            if (::lstat((chain.Path() + "/" + *name).c_str(), &info) != 0) return false;
            chain.Enter(*name, info);
        }
    }
    int links = 0;
    std::string lastLink;
    std::string finalName;  // empty while the walk has not reached a file's name
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        if (name == ".") continue;
        if (name == "..") {
            chain.Leave();
            continue;
        }
        const std::string candidate = chain.Path() + "/" + name;
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) != 0) {
            if (errno != ENOENT || !pending.empty()) return false;
            finalName = name;  // missing: written as a missing file is
            break;
        }
        if (S_ISLNK(info.st_mode)) {
            if (!chain.IsTrusted()) {
                why = "Link " + candidate + " lies in " + chain.FirstUntrusted() + ", which another user may change";
                errno = EPERM;
                return false;
            }
            if (++links > kMaxLinks) {
                why = "Link " + given + " leads through more than " + std::to_string(kMaxLinks) + " links";
                errno = EPERM;
                return false;
            }
            std::string text(static_cast<size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1, '\0');
            const ssize_t length = ::readlink(candidate.c_str(), text.data(), text.size());
            if (length < 0) return false;
            if (length == 0 || static_cast<size_t>(length) == text.size()) {
                errno = length == 0 ? ENOENT : ENAMETOOLONG;
                return false;
            }
            text.resize(static_cast<size_t>(length));
            if (text.front() == '/' && !chain.Start()) return false;
            PushComponents(text, pending);
            lastLink = candidate;
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            chain.Enter(name, info);
            continue;
        }
        if (!pending.empty()) {
            errno = ENOTDIR;
            return false;
        }
        finalName = name;
        break;
    }
    // Ending at a folder ("/etc/ssh/", a link to a folder): no file to replace.
    if (finalName.empty()) {
        errno = EISDIR;
        return false;
    }
    if (links == 0) {
        // Taken as written, as every writer did before it followed links.
        const size_t slash = given.rfind('/');
        target.folder = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
        target.base = slash == std::string::npos ? given : given.substr(slash + 1);
        target.path = given;
        return true;
    }
    if (!chain.IsTrusted()) {
        why = "Link " + lastLink + " leads into " + chain.FirstUntrusted() + ", which another user may change";
        errno = EPERM;
        return false;
    }
    target.folder = chain.Shown();
    target.base = finalName;
    target.path = chain.Path() + "/" + finalName;
    target.linked = true;
    return true;
}

}  // namespace write_target_detail

// Resolves path into target. A path that leads through no link is taken as it is (its folder as
// written): nothing is checked, as before links were followed. A path that leads through links
// ends at its final target, every link and the final folder checked as above; a final target
// that does not exist (a dangling link) is written as a missing file would be, at the target.
// false with why empty: a system error, errno set (ENOENT when a folder on the way is missing,
// ENOMEM without memory). false with why set: refused, errno EPERM; why names the link and the
// folder, for the caller's own log line.
inline bool ResolveWriteTarget(const char* path, WriteTarget& target, std::string& why) noexcept {
    try {
        return write_target_detail::Resolve(path, target, why);
    } catch (...) {  // std::string and std::vector throw nothing but bad_alloc and length_error
        why.clear();
        errno = ENOMEM;
        return false;
    }
}

}  // namespace vorn
