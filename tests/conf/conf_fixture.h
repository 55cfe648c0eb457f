/* SPDX-License-Identifier: MIT */
// What the settings tests share: the daemon configuration put back before every test, records
// built from texts, the folder's listing and OpenSSH's own view of a configuration.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "library_fixture.h"
#include "openssh.h"
#include "vornssh.h"
#include "vornssh_shared.h"

namespace vorntest {

inline constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
inline constexpr char kSshFolder[] = "/etc/ssh";
inline constexpr char kDropInFolder[] = "/etc/ssh/sshd_config.d";

// The rewrite's lock, as another process would take and release it.
using vornssh::kConfLock;
inline constexpr int kConfUnlock = vornssh::UnlockWord(kConfLock);

// Algorithm names that OpenSSH 9 knows, so that every file the tests write is one it accepts.
inline constexpr char kCiphers[] = "aes256-gcm@openssh.com,aes128-ctr";
inline constexpr char kKex[] = "curve25519-sha256,diffie-hellman-group16-sha512";
inline constexpr char kMacs[] = "hmac-sha2-512-etm@openssh.com,hmac-sha2-256";

// A file of tests/conf/fixtures.
std::string Fixture(const std::string& name);

SSH_CONF Record(int port, const std::string& ciphers = "", const std::string& kex = "", const std::string& macs = "");

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& folder);

ino_t InodeOf(const std::string& path);

// OpenSSH's effective "ciphers", "kexalgorithms" and "macs" for a configuration file
// (`sshd -T -f path`); empty when the daemon refuses the file (the output is in `refusal`).
std::map<std::string, std::string> DaemonEffectiveSettings(const std::string& path, std::string* refusal = nullptr);

// The daemon's own check (`sshd -t`) accepts the file.
void ExpectDaemonAccepts(const std::string& path = kSshdConfig);

// Every test starts with the library's files as a fresh system has them, no daemon
// configuration, no drop-in files and nothing but the machine's files in "/etc/ssh".
class ConfTest : public LibraryTest {
protected:
    void SetUp() override;
    // The folder as SetUp left it, with the configuration file in it.
    std::vector<std::string> FolderWithConfig() const;

private:
    std::vector<std::string> machineEntries_;
};

}  // namespace vorntest
