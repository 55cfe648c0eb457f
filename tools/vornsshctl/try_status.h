/* SPDX-License-Identifier: MIT */
// What status and conf show of a try: one waiting, a copy one left behind, how the last one ended.
#pragma once

#include <string>

namespace vornsshctl {

// status's lines of the try ("Try: ..."), each ending with a line feed.
std::string TryStatusText();
// status's "try" member's value: {"state":"none"|"pending"|"left"|"unknown", ...}.
std::string TryStatusJson();

// The lists that only a try holds (waiting for its confirmation, or left by one never confirmed):
// their JSON names as an array for conf --json ([] none, null when only root may know), and for
// conf's text a comment below each such list's line ("" for a list no try holds).
std::string TriedListsJson();
std::string TriedListComment(size_t list);

}  // namespace vornsshctl
