/* SPDX-License-Identifier: MIT */
// OpenSSH's daemon as a unit of a test's own service manager, as Debian's unit runs it: on
// 127.0.0.1, with a configuration and host key of the sandbox's own.
#pragma once

#include <string>

namespace vorntest {

inline constexpr int kSshdUnitPort = 2200;  // in the test's own network namespace
inline constexpr char kSshdUnitFolder[] = "/run/vorntest/sshd";

// The unit file's text; writes the daemon's configuration (and makes the folders it needs)
// first. `arguments` go on the daemon's command line.
std::string SshdUnitFile(const std::string& arguments = "");

// The same daemon reading "/etc/ssh/sshd_config" (the sandbox's), as the machine's daemon does,
// so that what the library writes there is what the daemon runs with: the file becomes the
// test's settings followed by stockConfig (whose later lines the daemon's first-wins rule
// overrides where both speak).
std::string SystemConfigSshdUnitFile(const std::string& stockConfig);

}  // namespace vorntest
