// SPDX-License-Identifier: MIT
#include "ctl_policies.h"

#include <string>

namespace vornsshctl {
namespace {

// Both policies keep out what either OpenSSH or ssh-audit judges broken or weak: CBC modes and
// 3DES, SHA-1 and MD5 MACs, 64-bit tags (umac-64), SHA-1 key exchange, 1024-bit groups, the NIST
// curves (ssh-audit fails them) and group exchange (the daemon's moduli file decides its sizes).
// The post-quantum hybrids come first where the daemon has them; the sntrup761 hybrid under its
// @openssh.com name alone, which every OpenSSH from 8.5 offers and every ssh-audit knows.
constexpr std::string_view kModernCiphers[] = {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com",
                                               "aes128-gcm@openssh.com"};
constexpr std::string_view kModernKex[] = {"mlkem768x25519-sha256", "sntrup761x25519-sha512@openssh.com",
                                           "curve25519-sha256", "curve25519-sha256@libssh.org"};
constexpr std::string_view kModernMacs[] = {"hmac-sha2-512-etm@openssh.com", "hmac-sha2-256-etm@openssh.com"};
constexpr std::string_view kOlderCiphers[] = {"aes256-ctr", "aes192-ctr", "aes128-ctr"};
constexpr std::string_view kOlderKex[] = {"diffie-hellman-group16-sha512", "diffie-hellman-group18-sha512",
                                          "diffie-hellman-group14-sha256"};
constexpr std::string_view kOlderMacs[] = {"hmac-sha2-512", "hmac-sha2-256"};

template <size_t... Sizes>
std::vector<std::string_view> Joined(const std::string_view (&... parts)[Sizes]) {
    std::vector<std::string_view> names;
    (names.insert(names.end(), std::begin(parts), std::end(parts)), ...);
    return names;
}

}  // namespace

const std::vector<Policy>& Policies() {
    static const std::vector<Policy> policies = {
        {"modern",
         "current clients only: post-quantum hybrid and X25519 key exchange, AEAD ciphers, "
         "encrypt-then-MAC SHA-2",
         {Joined(kModernCiphers), Joined(kModernKex), Joined(kModernMacs)}},
        {"compatible",
         "also older clients: adds AES-CTR, finite-field groups of 2048 bits and more, SHA-2 MACs "
         "without encrypt-then-MAC",
         {Joined(kModernCiphers, kOlderCiphers), Joined(kModernKex, kOlderKex), Joined(kModernMacs, kOlderMacs)}},
    };
    return policies;
}

const Policy* FindPolicy(std::string_view name) {
    for (const Policy& policy : Policies()) {
        if (name == policy.name) return &policy;
    }
    return nullptr;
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
