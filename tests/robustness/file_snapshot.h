/* SPDX-License-Identifier: MIT */
// Every file of the folders the library writes, as it stands: a call that must write nothing
// leaves the same snapshot behind, down to inodes and change times.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vorntest {

// path -> type, mode, owner, inode, change time and content of each entry (of a folder: its
// mode and owner).
using Snapshot = std::map<std::string, std::string>;

// The folders' entries (not recursively), and the settings file with its siblings in "/etc".
Snapshot TakeSnapshot(const std::vector<std::string>& folders = {"/etc/ssh", "/usr/vorn/etc"});

// The entries that differ between two snapshots, for a failure message; "" when none do.
std::string Differences(const Snapshot& before, const Snapshot& after);

}  // namespace vorntest
