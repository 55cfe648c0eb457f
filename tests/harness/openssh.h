/* SPDX-License-Identifier: MIT */
// OpenSSH's own daemon as a peer of the tests: a host key of the sandbox's own and the daemon's
// check of a configuration file. Everything lands under the sandbox's private "/run".
#pragma once

#include <string>

#include "command.h"

namespace vorntest {

inline constexpr char kSshd[] = "/usr/sbin/sshd";

// Whether OpenSSH's daemon is installed on this machine.
bool HaveSshd();

// An ed25519 host key made once per sandbox (under "/run/vorntest/ssh"); its path.
const std::string& TestHostKey();

// `sshd -t -f configPath -h <test host key>`: status 0 when the daemon accepts the file.
// Makes "/run/sshd", which the check requires, when it is missing.
CommandResult SshdCheck(const std::string& configPath);

}  // namespace vorntest
