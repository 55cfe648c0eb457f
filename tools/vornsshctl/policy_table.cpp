// SPDX-License-Identifier: MIT
#include "policy_table.h"

#include <string>

namespace vornsshctl {

// Every policy keeps out what either OpenSSH or ssh-audit judges broken or weak: CBC modes and
// 3DES, SHA-1 and MD5 MACs, 64-bit tags (umac-64), SHA-1 key exchange, 1024-bit groups, the NIST
// curves (ssh-audit fails them) and group exchange (the daemon's moduli file decides its sizes).
// The sntrup761 hybrid under its @openssh.com name alone, which every OpenSSH from 8.5 offers and
// every ssh-audit knows.
const std::vector<Policy>& Policies() {
    static const std::vector<Policy> policies = {
        {
            .name = "modern",
            .summary = "current clients only: post-quantum hybrids and X25519, AEAD ciphers, encrypt-then-MAC",
            .extends = nullptr,
            .added = {{
                {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com"},
                {kHybridKex[0], kHybridKex[1], "curve25519-sha256", "curve25519-sha256@libssh.org"},
                {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com"},
            }},
            .warnings = false,
            // Debian 12's ssh-audit 2.5.0 judges the hybrid as OpenSSH 8.5 brought it.
            .allowedWarnings = {{"sntrup761x25519-sha512@openssh.com", "using experimental algorithm"}},
        },
        {
            .name = "compatible",
            .summary = "also older clients: adds AES-CTR, groups of 2048 bits and more, SHA-2 MACs",
            .extends = "modern",
            .added = {{
                {"aes256-ctr", "aes192-ctr", "aes128-ctr"},
                {"diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512", "diffie-hellman-group14-sha256"},
                {"hmac-sha2-512", "hmac-sha2-256"},
            }},
            .warnings = true,
            .allowedWarnings = {},
        },
    };
    return policies;
}

const Policy* FindPolicy(std::string_view name) {
    for (const Policy& policy : Policies()) {
        if (name == policy.name) return &policy;
    }
    return nullptr;
}

std::array<std::vector<std::string_view>, 3> AdmittedAlgorithms(const Policy& policy) {
    std::array<std::vector<std::string_view>, 3> lists;
    if (const Policy* base = policy.extends != nullptr ? FindPolicy(policy.extends) : nullptr) {
        lists = AdmittedAlgorithms(*base);
    }
    for (size_t list = 0; list < lists.size(); ++list) {
        lists[list].insert(lists[list].end(), policy.added[list].begin(), policy.added[list].end());
    }
    return lists;
}

std::string_view PolicyNameList() {
    static const std::string names = [] {
        std::string joined;
        for (const Policy& policy : Policies()) joined += (joined.empty() ? "" : ", ") + std::string(policy.name);
        return joined;
    }();
    return names;
}

}  // namespace vornsshctl
