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

// The rule by which the reader and the writer recognise a setting line: split at tabs and
// blanks (nothing else separates; a line end belongs to the word before it), it gives exactly
// two words. line holds no NUL byte.
bool SplitsIntoTwoWords(std::string_view line);
// What separates words; the platform's tokeniser is given the same (kWordDelimiters).
constexpr bool IsWordDelimiter(char c) { return c == ' ' || c == '\t'; }

// Empties words and, when line splits into exactly two words, puts copies of them into it:
// true then.
bool SplitsIntoTwoWords(const char* line, SzListPtr& words);

// Stores key with value in the map: 0 or negative.
int StoreSetting(SzHashPtr& map, const char* key, const char* value);

}  // namespace vornssh
