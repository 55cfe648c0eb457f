#include "sshd_unit.h"

#include <sys/stat.h>

#include "openssh.h"
#include "sandbox.h"

namespace vorntest {

std::string SshdUnitFile(const std::string& arguments) {
    mkdir("/run/sshd", 0755);  // the daemon's privilege separation folder
    const std::string folder = kSshdUnitFolder;
    const std::string config = folder + "/sshd_config";
    WriteFile(config, "Port " + std::to_string(kSshdUnitPort) + "\nListenAddress 127.0.0.1\nHostKey " + TestHostKey() +
                          "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                          "AuthorizedKeysFile " + folder + "/authorized_keys\n");
    // Logging to standard error, not to the sandbox's log: that one is the tests'.
    return "[Unit]\nDescription=OpenSSH server of the test\nStartLimitIntervalSec=0\n"
           "[Service]\nType=notify\nExecStart=/usr/sbin/sshd -D -e -f " + config + arguments +
           "\nExecReload=/bin/kill -HUP $MAINPID\nKillMode=process\n"
           "[Install]\nWantedBy=default.target\n";
}

}  // namespace vorntest
