// SPDX-License-Identifier: MIT
// Writers killed with signal 9 at random moments: a child rewrites the daemon configuration,
// the registry and the port in a loop and is killed over and over, while this process reads
// the files. Each file is always one complete version, the only debris is a killed writer's
// temporary file, and no call ever removes a file it did not create.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "library_fixture.h"
#include "vorncore.h"
#include "vornssh.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;

constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
constexpr int kKills = 400;
constexpr char kRegistryKey[] = "kill-test";
const char* const kValues[] = {"sshd: carol", "sshd: dave@pts/1", "sshd: erin"};
constexpr int kPorts[] = {2222, 2223, 2232, 2233};

struct Settings {
    int port;
    const char* ciphers;
    const char* kex;
    const char* macs;
};
constexpr Settings kRecords[] = {
    {2222, "aes128-ctr", "curve25519-sha256", "hmac-sha2-256"},
    {2223, "aes256-gcm@openssh.com,aes256-ctr", "diffie-hellman-group16-sha512", "hmac-sha2-512-etm@openssh.com"},
};

// Large enough that a kill often lands while the new file is being written. It states none of
// the three lists, so a rewrite keeps every line of it below the new ones.
std::string OriginalConfig() {
    std::string config = "Port 22\n";
    for (int i = 0; config.size() < 256 * 1024; ++i)
        config += "# line " + std::to_string(i) + " of the original file\n";
    return config + "Subsystem sftp /usr/lib/openssh/sftp-server\n";
}

// The user's own files of the temporary files' shape, one in each folder the library writes.
const char* const kUserFiles[] = {"/etc/ssh/sshd_config.backup", "/usr/vorn/etc/sshd.reference.backup",
                                  "/etc/vorninfo.conf.backup"};

// The writer's loop, for the given number of rounds (0: for ever). Each call's outcome goes
// down the pipe as one byte.
[[noreturn]] void Writer(int report, unsigned rounds = 0) {
    // The writer's log lines (a port change cannot end the unregistered "shell" client's
    // sessions) go nowhere: this process is forked again and again while they would arrive,
    // and a fork while the log receiver holds a lock of the sanitizers' allocator, which has no
    // fork handlers, would copy that lock into the next writer.
    if (unshare(CLONE_NEWNS) != 0 || mount("/dev/null", "/dev/log", nullptr, MS_BIND, nullptr) != 0) _exit(2);
    SSH_CONF records[2];
    for (int r = 0; r < 2; ++r) {
        std::memset(&records[r], 0, sizeof records[r]);
        records[r].port = kRecords[r].port;
        std::strcpy(records[r].ciphers, kRecords[r].ciphers);
        std::strcpy(records[r].kexAlgorithms, kRecords[r].kex);
        std::strcpy(records[r].macs, kRecords[r].macs);
    }
    for (unsigned i = static_cast<unsigned>(getpid()), done = 0; rounds == 0 || done < rounds; ++i, ++done) {
        const int results[] = {VORNServiceSSHConfSet(&records[i % 2]),
                               VORNServiceSSHRegister(kRegistryKey, kValues[i % 3]),
                               VORNServiceSSHPortSet(kPorts[2 + i % 2])};
        for (const int result : results) {
            const char outcome = result == 0 ? 'o' : 'f';
            if (write(report, &outcome, 1) != 1) _exit(1);
        }
    }
    _exit(0);
}

class KillTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/etc/ssh")) {
            if (entry.path().filename().string().starts_with("sshd_config.") &&
                entry.path().filename() != "sshd_config.d") {
                fs::remove_all(entry.path(), ec);
            }
        }
        original_ = OriginalConfig();
        WriteFile(kSshdConfig, original_);
        WriteFile(kSettings, "hostname=\"box\"\n");
        for (const char* path : kUserFiles)
            WriteFile(path, std::string("# the administrator's copy of ") + path + "\n");
        machineSsh_ = Names("/etc/ssh");
    }
    void TearDown() override {
        for (const char* path : kUserFiles) std::remove(path);
    }

    static std::set<std::string> Names(const std::string& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
        return names;
    }

    // Every complete version each file may hold; "" is also the empty reference file that a
    // registration makes before it writes its entry.
    bool IsCompleteVersion(const std::string& path, const std::string& content) const {
        if (path == kSshdConfig) {
            if (content == original_) return true;
            for (const Settings& s : kRecords) {
                if (content == std::string("Ciphers ") + s.ciphers + "\nKexAlgorithms " + s.kex + "\nMACs " + s.macs +
                                   "\n" + original_) {
                    return true;
                }
            }
            return false;
        }
        if (path == kReference) {
            if (content.empty()) return true;
            for (const char* value : kValues) {
                if (content == std::string(kRegistryKey) + "=\"" + value + "\"\n") return true;
            }
            return false;
        }
        if (content == "hostname=\"box\"\n") return true;
        for (const int port : kPorts) {
            if (content == "hostname=\"box\"\nssh_port=\"" + std::to_string(port) + "\"\n") return true;
        }
        return false;
    }

    // Checks every file once; false after the first failure.
    bool CheckFiles(const char* when) {
        for (const std::string path : {kSshdConfig, kReference, kSettings}) {
            if (path == kReference && !PathExists(path)) continue;  // not registered yet
            const std::string content = ReadFile(path);
            if (!IsCompleteVersion(path, content)) {
                ADD_FAILURE() << when << ": " << path << " holds no complete version (" << content.size()
                              << " bytes):\n"
                              << content.substr(0, 300);
                return false;
            }
        }
        return true;
    }

    // The entries beside the library's files that no version explains: each must be a
    // temporary file of the library's shape, and none may ever go away again.
    bool CheckDebris() {
        static const std::regex temporary(R"((sshd_config|sshd\.reference|vorninfo\.conf)\.[A-Za-z0-9]{6})");
        std::set<std::string> found;
        for (const std::string folder : {"/etc/ssh", "/usr/vorn/etc", "/etc"}) {
            for (const std::string& name : Names(folder)) {
                const std::string path = folder + "/" + name;
                if (folder == "/etc" && !name.starts_with("vorninfo.conf")) continue;
                if (folder == "/etc/ssh" && machineSsh_.contains(name)) continue;
                if (path == kSshdConfig || path == kReference || path == kSettings) continue;
                if (std::find(std::begin(kUserFiles), std::end(kUserFiles), path) != std::end(kUserFiles)) continue;
                if (!std::regex_match(name, temporary)) {
                    ADD_FAILURE() << "unexpected entry " << path;
                    return false;
                }
                found.insert(path);
            }
        }
        for (const std::string& path : debris_) {
            if (!found.contains(path)) {
                ADD_FAILURE() << "a later call removed " << path << ", which it did not create";
                return false;
            }
        }
        for (const char* path : kUserFiles) {
            if (ReadFile(path) != std::string("# the administrator's copy of ") + path + "\n") {
                ADD_FAILURE() << "the user's " << path << " was changed or removed";
                return false;
            }
        }
        debris_ = found;
        return true;
    }

    std::string original_;
    std::set<std::string> machineSsh_;
    std::set<std::string> debris_;
};

TEST_F(KillTest, EveryFileIsAlwaysOneCompleteVersion) {
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);

    // How long a writer takes from its start to the end of its third round, here (valgrind
    // and the sanitizers make it many times longer): the kills land anywhere within that.
    const auto calibrationStart = std::chrono::steady_clock::now();
    const pid_t calibration = fork();
    ASSERT_GE(calibration, 0);
    if (calibration == 0) {
        fcntl(report[1], F_SETFL, 0);
        Writer(report[1], 3);
    }
    std::vector<char> drained;
    const auto calibrationDeadline = calibrationStart + std::chrono::seconds(60);
    for (int status = 0;;) {
        ASSERT_LT(std::chrono::steady_clock::now(), calibrationDeadline) << "the calibration writer hangs";
        char outcomes[256];
        const ssize_t n = read(report[0], outcomes, sizeof outcomes);
        if (n > 0) drained.insert(drained.end(), outcomes, outcomes + n);
        if (waitpid(calibration, &status, WNOHANG) == calibration) {
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the calibration writer: " << status;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    char rest[256];
    for (ssize_t n; (n = read(report[0], rest, sizeof rest)) > 0;) drained.insert(drained.end(), rest, rest + n);
    ASSERT_EQ(drained, std::vector<char>(9, 'o')) << "the calibration writer's calls";
    const auto threeRounds =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - calibrationStart);
    ASSERT_TRUE(CheckFiles("after the calibration") && CheckDebris());
    // Mostly anywhere in the loop; sometimes right after the start, where the first calls are.
    std::uniform_int_distribution<long> anywhere(0, threeRounds.count()), early(0, threeRounds.count() / 10);
    std::uniform_int_distribution<int> which(0, 3);

    long calls = 0, failures = 0, reads = 0;
    int debrisKills = 0;
    const auto drain = [&] {
        char outcomes[4096];
        ssize_t n;
        while ((n = read(report[0], outcomes, sizeof outcomes)) > 0) {
            calls += n;
            failures += std::count(outcomes, outcomes + n, 'f');
        }
    };
    for (int kill = 0; kill < kKills; ++kill) {
        const auto delay = std::chrono::microseconds(which(random) == 0 ? early(random) : anywhere(random));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Blocking writes: the child must not lose outcomes when this process reads slowly.
            fcntl(report[1], F_SETFL, 0);
            Writer(report[1]);
        }
        const auto until = std::chrono::steady_clock::now() + delay;
        bool ok = true;
        while (ok && std::chrono::steady_clock::now() < until) {
            ok = CheckFiles("while the writer runs");
            ++reads;
            drain();
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
        drain();
        const size_t before = debris_.size();
        ASSERT_TRUE(ok && CheckFiles("after the kill") && CheckDebris()) << "kill " << kill;
        if (debris_.size() > before) ++debrisKills;
    }
    close(report[1]);
    drain();
    close(report[0]);
    EXPECT_EQ(failures, 0) << "calls that failed in the writer";
    EXPECT_GT(calls, 0);

    // Calls that run to their end afterwards remove none of the debris, and clean up their own.
    const size_t debris = debris_.size();
    SSH_CONF conf {};
    conf.port = 2222;
    std::strcpy(conf.ciphers, kRecords[0].ciphers);
    std::strcpy(conf.kexAlgorithms, kRecords[0].kex);
    std::strcpy(conf.macs, kRecords[0].macs);
    EXPECT_EQ(VORNServiceSSHConfSet(&conf), 0);
    EXPECT_EQ(VORNServiceSSHRegister(kRegistryKey, kValues[0]), 0);
    EXPECT_EQ(VORNServiceSSHPortSet(2233), 0);
    EXPECT_TRUE(CheckFiles("after the last calls") && CheckDebris());
    EXPECT_EQ(debris_.size(), debris);

    // Failing to end the absent "shell" client's sessions is all that the last port change logs.
    for (const LogLine& line : TakeLogLines()) {
        EXPECT_TRUE(line.body.starts_with("Failed to get key value [shell].") ||
                    line.body == "Failed to kill process for shell")
            << line.text;
    }
    std::cout << "kill test: three rounds of the writer take " << threeRounds.count() / 1000 << " ms here; " << kKills
              << " writers killed, " << debrisKills << " of them left a temporary file (" << debris << " in all); "
              << calls << " calls completed, " << reads << " reads of the three files\n";
}

}  // namespace
}  // namespace vorntest
