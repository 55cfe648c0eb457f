// SPDX-License-Identifier: MIT
#include "sshd_unit.h"

#include <sys/stat.h>

#include <filesystem>

#include "openssh.h"
#include "sandbox.h"

namespace vorntest {

namespace {

// The daemon's settings in the test: its own port, address and host key.
std::string TestSettings() {
    mkdir("/run/sshd", 0755);  // the daemon's privilege separation folder
    const std::string folder = kSshdUnitFolder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // for the keys a test puts beside it
    return "Port " + std::to_string(kSshdUnitPort) + "\nListenAddress 127.0.0.1\nHostKey " + TestHostKey() +
           "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
           "AuthorizedKeysFile " +
           folder + "/authorized_keys\n";
}

std::string UnitFile(const std::string& config, const std::string& arguments) {
    // Logging to standard error, not to the sandbox's log: that one is the tests'.
    return "[Unit]\nDescription=OpenSSH server of the test\nStartLimitIntervalSec=0\n"
           "[Service]\nType=notify\nExecStart=/usr/sbin/sshd -D -e -f " +
           config + arguments +
           "\nExecReload=/bin/kill -HUP $MAINPID\nKillMode=process\n"
           "[Install]\nWantedBy=default.target\n";
}

}  // namespace

std::string SshdUnitFile(const std::string& arguments) {
    const std::string config = std::string(kSshdUnitFolder) + "/sshd_config";
    WriteFile(config, TestSettings());
    return UnitFile(config, arguments);
}

std::string SystemConfigSshdUnitFile(const std::string& stockConfig) {
    const std::string config = "/etc/ssh/sshd_config";
    WriteFile(config, TestSettings() + stockConfig);
    return UnitFile(config, "");
}

CommandResult AuthorizeClientKey() {
    CommandResult made;
    made.status = 0;
    if (!PathExists(kClientKey)) made = RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", kClientKey});
    if (made.status == 0) {
        WriteFile(std::string(kSshdUnitFolder) + "/authorized_keys", ReadFile(std::string(kClientKey) + ".pub"), 0600);
    }
    return made;
}

std::vector<std::string> SshToTestDaemon(const std::vector<std::string>& options, const std::string& program) {
    std::vector<std::string> argv = {program,
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     kClientKey,
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "LogLevel=ERROR",
                                     "-p",
                                     std::to_string(kSshdUnitPort)};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.emplace_back("root@127.0.0.1");
    return argv;
}

}  // namespace vorntest
