/* SPDX-License-Identifier: MIT */
// OpenSSH's daemon as a unit of a test's own service manager, as Debian's unit runs it: on
// 127.0.0.1, with a configuration and host key of the sandbox's own.
#pragma once

#include <string>
#include <vector>

#include "command.h"

namespace vorntest {

inline constexpr int kSshdUnitPort = 2200;  // in the test's own network namespace
inline constexpr char kSshdUnitFolder[] = "/run/vorntest/sshd";
// The key with which the tests log in to that daemon as root.
inline constexpr char kClientKey[] = "/run/vorntest/sshd/client_ed25519";

// The unit file's text; writes the daemon's configuration (and makes the folders it needs)
// first. `arguments` go on the daemon's command line.
std::string SshdUnitFile(const std::string& arguments = "");

// The same daemon reading "/etc/ssh/sshd_config" (the sandbox's), as the machine's daemon does,
// so that what the library writes there is what the daemon runs with: the file becomes the
// test's settings followed by stockConfig (whose later lines the daemon's first-wins rule
// overrides where both speak).
std::string SystemConfigSshdUnitFile(const std::string& stockConfig);

// Makes the client key where it is missing (after SshdUnitFile, which makes its folder) and lets
// it log in as root: ssh-keygen's run, status 0 when the key is there.
CommandResult AuthorizeClientKey();

// OpenSSH's client (program) with the client key, to that daemon as root: its words up to the
// host, options last before it; the remote command follows.
std::vector<std::string> SshToTestDaemon(const std::vector<std::string>& options = {},
                                         const std::string& program = "ssh");

}  // namespace vorntest
