// SPDX-License-Identifier: MIT
#include "file_snapshot.h"

#include <sys/stat.h>

#include <filesystem>

#include "sandbox.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;

// Turns the state of files into text, so that two moments compare by plain string equality.
// TakeSnapshot maps each path to what Describe says of it, and Differences walks both maps to name
// the removed, changed and added paths. lstat describes a symbolic link itself, not its target,
// and a path it cannot read becomes the value "missing", so a folder absent both times counts as
// equal.
std::string Describe(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "missing";
    // A folder's own times change with every file made and removed in it, a temporary one too.
    if (S_ISDIR(st.st_mode)) return "folder mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid);
    std::string text = "mode " + std::to_string(st.st_mode) + " owner " + std::to_string(st.st_uid) + ":" +
                       std::to_string(st.st_gid) + " inode " + std::to_string(st.st_ino) + " changed " +
                       std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISREG(st.st_mode)) text += " content " + ReadFile(path);
    return text;
}

}  // namespace

Snapshot TakeSnapshot(const std::vector<std::string>& folders) {
    Snapshot snapshot;
    std::error_code ec;
    for (const std::string& folder : folders) {
        snapshot[folder] = Describe(folder);
        // With the error code, a folder that cannot be opened gives no entries instead of an
        // exception.
        for (const auto& entry : fs::directory_iterator(folder, ec)) snapshot[entry.path()] = Describe(entry.path());
    }
    for (const auto& entry : fs::directory_iterator("/etc", ec)) {
        if (entry.path().filename().string().starts_with("vorninfo.conf"))
            snapshot[entry.path()] = Describe(entry.path());
    }
    return snapshot;
}

std::string Differences(const Snapshot& before, const Snapshot& after) {
    std::string differences;
    for (const auto& [path, was] : before) {
        const auto now = after.find(path);
        if (now == after.end()) {
            differences += "\n  removed " + path;
        } else if (now->second != was) {
            // The whole texts were compared, but only 200 characters of each are shown, so a
            // difference deep in the content may lie beyond the cut.
            differences += "\n  changed " + path + ": " + was.substr(0, 200) + " -> " + now->second.substr(0, 200);
        }
    }
    for (const auto& [path, now] : after) {
        if (!before.contains(path)) differences += "\n  added " + path + ": " + now.substr(0, 200);
    }
    return differences;
}

}  // namespace vorntest
