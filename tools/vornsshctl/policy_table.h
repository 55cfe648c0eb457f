/* SPDX-License-Identifier: MIT */
// The named policies of `conf set --policy` and `policy`: one table, from which the verb, the
// option and its check, the verb's help, the completion (through `vornsshctl policy`) and the
// tests (the names, vornsshctl(1)'s lists, the hybrids first, what ssh-audit may say of each) all
// take their names and lists. vornsshctl(1), POLICIES, gives each choice its reason and source.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

namespace vornsshctl {

// The post-quantum hybrid key exchanges, best first: every policy puts those the daemon has at
// the head of its key exchange.
inline constexpr std::string_view kHybridKex[] = {"mlkem768x25519-sha256", "sntrup761x25519-sha512@openssh.com"};

// A warning of ssh-audit's (its text after "[warn]") about one algorithm, which the reasons of a
// policy that otherwise draws none allow (vornsshctl(1), POLICIES, says why).
struct AllowedWarning {
    std::string_view algorithm;
    std::string_view text;
};

struct Policy {
    const char* name;
    const char* summary;  // one line, for the verb's help
    // The policy whose lists come first in this one's, or nullptr.
    const char* extends;
    // Per list, in the order of the settings table (Ciphers, KexAlgorithms, MACs): the algorithms
    // the policy admits after those of the policy it extends, in the daemon's order of preference.
    std::array<std::vector<std::string_view>, 3> added;
    // Whether ssh-audit may warn of its algorithms (it may fail none of any policy); where not,
    // the warnings it may give all the same.
    bool warnings;
    std::vector<AllowedWarning> allowedWarnings;
};

// Every policy, in the order `policy` lists them; one that extends another follows it.
const std::vector<Policy>& Policies();

// The policy of that name; nullptr for none.
const Policy* FindPolicy(std::string_view name);

// Every algorithm the policy admits, per list: those of the policy it extends, then its own.
std::array<std::vector<std::string_view>, 3> AdmittedAlgorithms(const Policy& policy);

// The names, joined by ", ", for the line that refuses an unknown one.
std::string_view PolicyNameList();

}  // namespace vornsshctl
