// SPDX-License-Identifier: MIT
#include "openssh.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace vorntest {

// Tells whether sshd can be executed, makes one host key with ssh-keygen on first use, and has
// sshd test a configuration file with that key.
bool HaveSshd() { return access(kSshd, X_OK) == 0; }

const std::string& TestHostKey() {
    static const std::string key = [] {
        const std::string folder = "/run/vorntest/ssh";
        std::filesystem::create_directories(folder);
        const std::string path = folder + "/host_ed25519";
        // A readable key left by an earlier process in the same sandbox is used again; ssh-keygen
        // would otherwise ask before overwriting it.
        if (access(path.c_str(), R_OK) != 0) {
            const CommandResult made = RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path});
            if (made.status != 0) throw std::runtime_error("ssh-keygen failed: " + made.output);
        }
        return path;
    }();
    return key;
}

CommandResult SshdCheck(const std::string& configPath) {
    mkdir("/run/sshd", 0755);
    return RunCommand({kSshd, "-t", "-f", configPath, "-h", TestHostKey()});
}

}  // namespace vorntest
