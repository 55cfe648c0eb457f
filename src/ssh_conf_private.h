/* SPDX-License-Identifier: MIT */
// What the settings reader and writer share: the daemon configuration's fixed names, the rule
// by which both split a line into words, and the calls that hand a container's address over.
#pragma once

#include <memory>
#include <string_view>

#include "ssh_private.h"
#include "vornssh.h"

namespace vornssh {

inline constexpr char kSshdConfigFolder[] = "/etc/ssh";
inline constexpr int kConfContainerSize = 1024;
inline constexpr char kWordDelimiters[] = "\t ";

// A two-word "match" line begins the conditional blocks, where the reader stops.
inline constexpr char kMatchKey[] = "match";

// The line rule itself (SplitsIntoTwoWords, IsWordDelimiter) is shared with vornsshctl's
// put-back (vornssh_shared.h).

// Empties words and, when line splits into exactly two words, puts copies of them into it:
// true then.
bool SplitsIntoTwoWords(const char* line, SzListPtr& words);

// Stores key with value in the map: 0 or negative.
int StoreSetting(SzHashPtr& map, const char* key, const char* value);

}  // namespace vornssh
