// SPDX-License-Identifier: MIT
#include "conf_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <sstream>

namespace vorntest {

namespace fs = std::filesystem;

// Puts "/etc/ssh" into a known state before a test and supplies what the settings tests compare:
// stored texts, filled records, folder listings, inodes and the daemon's own reading of a file.
// SetUp removes the configuration and remembers the names that stay; FolderWithConfig builds on
// that list, so it needs SetUp to have run. The daemon helpers run a command and judge by its exit
// status and output.
std::string Fixture(const std::string& name) {
    const std::string path = std::string(CONF_FIXTURE_DIR) + "/" + name;
    if (!PathExists(path)) throw std::runtime_error("no fixture " + path);
    return ReadFile(path);
}

SSH_CONF Record(int port, const std::string& ciphers, const std::string& kex, const std::string& macs) {
    SSH_CONF conf {};
    conf.port = port;
    ciphers.copy(conf.ciphers, sizeof conf.ciphers - 1);
    kex.copy(conf.kexAlgorithms, sizeof conf.kexAlgorithms - 1);
    macs.copy(conf.macs, sizeof conf.macs - 1);
    return conf;
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Follows a symbolic link to its target, and yields 0 when stat fails.
ino_t InodeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::map<std::string, std::string> DaemonEffectiveSettings(const std::string& path, std::string* refusal) {
    mkdir("/run/sshd", 0755);
    const CommandResult result = RunCommand({kSshd, "-T", "-f", path, "-h", TestHostKey()});
    std::map<std::string, std::string> settings;
    if (result.status != 0) {
        if (refusal != nullptr) *refusal = result.output;
        return settings;
    }
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first blank only: "ciphers a,b" is stored as "a,b" under "ciphers".
        const size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string keyword = line.substr(0, blank);
        if (keyword == "ciphers" || keyword == "kexalgorithms" || keyword == "macs") {
            settings[keyword] = line.substr(blank + 1);
        }
    }
    return settings;
}

void ExpectDaemonAccepts(const std::string& path) {
    ASSERT_TRUE(HaveSshd()) << "OpenSSH's daemon is missing: scripts/setup.sh installs it";
    const CommandResult check = SshdCheck(path);
    EXPECT_EQ(check.status, 0) << "sshd -t refuses " << path << ":\n" << check.output << "\n" << ReadFile(path);
}

void ConfTest::SetUp() {
    LibraryTest::SetUp();
    std::error_code ec;
    for (const std::string& name : Entries(kSshFolder)) {
        // A leftover such as "sshd_config.x" goes, but the drop-in folder itself stays and is only
        // emptied below.
        if (name == "sshd_config" || (name.starts_with("sshd_config.") && name != "sshd_config.d")) {
            fs::remove_all(std::string(kSshFolder) + "/" + name, ec);
        }
    }
    if (PathExists(kDropInFolder)) {
        for (const std::string& name : Entries(kDropInFolder))
            fs::remove_all(std::string(kDropInFolder) + "/" + name, ec);
    }
    // Listed after the removals, so that the configuration's name is not in it and
    // FolderWithConfig adds it just once.
    machineEntries_ = Entries(kSshFolder);
}

std::vector<std::string> ConfTest::FolderWithConfig() const {
    std::vector<std::string> names = machineEntries_;
    names.push_back("sshd_config");
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vorntest
