/* SPDX-License-Identifier: MIT */
// The named policies of `conf set --policy` and `policy`: one table, from which the verb, the
// option, its check and the completion (through `vornsshctl policy`) all take their names and
// lists. vornsshctl(1) gives each choice its reason and source.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace vornsshctl {

struct Policy {
    const char* name;
    const char* summary;
    // Per list, in the order of the settings table (Ciphers, KexAlgorithms, MACs): the
    // algorithms the policy admits, in the daemon's order of preference.
    std::array<std::vector<std::string_view>, 3> lists;
};

// Every policy, in the order `policy` lists them.
const std::vector<Policy>& Policies();

// The policy of that name; nullptr for none.
const Policy* FindPolicy(std::string_view name);

// The names, joined by ", ", for the line that refuses an unknown one.
std::string_view PolicyNameList();

}  // namespace vornsshctl
