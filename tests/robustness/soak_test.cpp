// SPDX-License-Identifier: MIT
// A soak against the real service manager: 16 processes register, unregister, read, change
// the port, rewrite the daemon settings and restart the daemon at once for a bounded time,
// each with keys of its own and a log of its calls. Afterwards every file is well formed and
// holds what the last successful calls put there, and no call failed for any reason but a
// lock that stayed taken. Then one long-running caller makes 10,000 calls and keeps its
// descriptors and its memory.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "openssh.h"
#include "processes.h"
#include "service_fixture.h"
#include "vorncore.h"
#include "vornssh.h"
#include "vornssh_shared.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kProcesses = 16;
constexpr int kKeysEach = 2;
constexpr auto kSoakTime = 25s;
constexpr char kSshdConfig[] = "/etc/ssh/sshd_config";
constexpr char kCallLogs[] = "/run/vorntest/soak";
// Registered before the soak and never touched by it: the daemon control sees a client, so
// each of its calls restarts the running daemon, and a port change finds "shell" to end.
constexpr char kKeeper[] = "sftpd=\"sshd: soak-keeper\"\nshell=\"sshd: soak-shell\"\n";
constexpr char kOriginalConfig[] =
    "Port 22\nPermitRootLogin prohibit-password\nSubsystem sftp /usr/lib/openssh/sftp-server\n";

// Names OpenSSH knows, so that every file the soak leaves is one the daemon accepts.
const char* const kCiphers[] = {"aes128-ctr", "aes256-ctr", "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"};
const char* const kKex[] = {"curve25519-sha256", "diffie-hellman-group16-sha512", "ecdh-sha2-nistp256"};
const char* const kMacs[] = {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com"};

enum Op : int32_t {
    kRegister,
    kUnRegister,
    kIsRegister,
    kKillByKey,
    kReloadByKey,
    kPortGet,
    kPortSet,
    kConfGet,
    kConfSet,
    kSSHDStart,
    kSSHDStop,
    kSSHDRestart,
    kOpCount
};
const char* const kOpNames[] = {"Register", "UnRegister", "IsRegister", "KillByKey", "ReloadByKey", "PortGet",
                                "PortSet",  "ConfGet",    "ConfSet",    "SSHDStart", "SSHDStop",    "SSHDRestart"};

// One call as its process logged it.
struct Call {
    int32_t op;
    int32_t key;   // the process's own key index
    int32_t arg;   // the value's number, the port, or the settings' number
    int32_t port;  // the port a settings call stores, or a settings read gave
    int32_t result;
    int32_t code;  // VLIBCErrGet() after a failure
    int32_t seen;  // what a read returned: the port, or the settings' number (-1: none known)
    int32_t unused = 0;
    int64_t start;  // CLOCK_MONOTONIC, ns
    int64_t end;
};

int64_t Now() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::string Key(int process, int key) { return "soak-" + std::to_string(process) + "-" + std::to_string(key); }
std::string Value(int process, int key, int n) { return "sshd: " + Key(process, key) + "-" + std::to_string(n); }

// Settings number n: one name from each list, so that a file shows which call wrote it.
constexpr int kSettingsCount = 4 * 3 * 3;
SSH_CONF Settings(int n, int port) {
    SSH_CONF conf {};
    conf.port = port;
    std::strcpy(conf.ciphers, kCiphers[n % 4]);
    std::strcpy(conf.kexAlgorithms, kKex[(n / 4) % 3]);
    std::strcpy(conf.macs, kMacs[(n / 12) % 3]);
    return conf;
}
int SettingsNumber(const SSH_CONF& conf) {
    for (int n = 0; n < kSettingsCount; ++n) {
        const SSH_CONF candidate = Settings(n, 0);
        if (std::strcmp(conf.ciphers, candidate.ciphers) == 0 &&
            std::strcmp(conf.kexAlgorithms, candidate.kexAlgorithms) == 0 &&
            std::strcmp(conf.macs, candidate.macs) == 0) {
            return n;
        }
    }
    return -1;
}
int PortOf(int process, int n) { return 3000 + process * 100 + n % 100; }

// The body of one soak process: calls chosen at random until the time is up, each logged.
int SoakProcess(int process, int64_t until) {
    std::ofstream log(std::string(kCallLogs) + "/" + std::to_string(process), std::ios::binary);
    std::mt19937 random(static_cast<unsigned>(process * 7919 + 1));
    // Daemon restarts are rarer, about 20 a second in all: each takes the daemon's own start,
    // and they take turns.
    std::discrete_distribution<int> pick({32, 24, 24, 12, 8, 16, 16, 16, 16, 1, 1, 1});
    for (int n = 0; Now() < until; ++n) {
        Call call {pick(random), static_cast<int32_t>(n % kKeysEach), 0, 0, 0, 0, -1, 0, Now(), 0};
        const std::string key = Key(process, call.key);
        switch (call.op) {
        case kRegister:
            call.arg = n;
            call.result = VORNServiceSSHRegister(key.c_str(), Value(process, call.key, n).c_str());
            break;
        case kUnRegister: call.result = VORNServiceSSHUnRegister(key.c_str()); break;
        case kIsRegister: call.result = VORNServiceSSHIsRegister(key.c_str()); break;
        case kKillByKey: call.result = VORNServiceSSHKillByKey(key.c_str()); break;
        case kReloadByKey: call.result = VORNServiceSSHReloadByKey(key.c_str()); break;
        case kPortGet: {
            int port = 0;
            call.result = VORNServiceSSHPortGet(&port);
            call.seen = port;
            break;
        }
        case kPortSet:
            call.arg = PortOf(process, n);
            call.result = VORNServiceSSHPortSet(call.arg);
            break;
        case kConfGet: {
            SSH_CONF conf {};
            call.result = VORNServiceSSHConfGet(&conf);
            call.seen = SettingsNumber(conf);
            if (call.result == 0 && call.seen < 0) call.seen = conf.ciphers[0] == '\0' ? -2 : -3;  // -3: a mix
            call.port = conf.port;
            break;
        }
        case kConfSet: {
            call.arg = n % kSettingsCount;
            const SSH_CONF conf = Settings(call.arg, PortOf(process, n));
            call.port = conf.port;
            call.result = VORNServiceSSHConfSet(&conf);
            break;
        }
        case kSSHDStart: call.result = VORNServiceSSHSSHDStart(); break;
        case kSSHDStop: call.result = VORNServiceSSHSSHDStop(); break;
        case kSSHDRestart: call.result = VORNServiceSSHSSHDRestart(); break;
        }
        call.code = call.result < 0 ? VLIBCErrGet() : 0;
        call.end = Now();
        log.write(reinterpret_cast<const char*>(&call), sizeof call);
    }
    log.close();
    return log ? 0 : 3;
}

std::vector<Call> ReadCalls(int process) {
    std::ifstream in(std::string(kCallLogs) + "/" + std::to_string(process), std::ios::binary);
    std::vector<Call> calls;
    for (Call call; in.read(reinterpret_cast<char*>(&call), sizeof call);) calls.push_back(call);
    return calls;
}

// A value that several processes write: the last write is one that no other successful write
// began after the end of. Writes are (start, end, value).
struct Write {
    int64_t start, end;
    int value;
};
std::set<int> LastWrites(const std::vector<Write>& writes) {
    int64_t latestStart = INT64_MIN;
    for (const Write& w : writes) latestStart = std::max(latestStart, w.start);
    std::set<int> candidates;
    for (const Write& w : writes) {
        if (w.end >= latestStart) candidates.insert(w.value);
    }
    return candidates;
}

class SoakTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        if (IsSkipped()) return;
        manager_->WriteUnit(kDaemonUnit, SshdUnitFile());
        StartDirectly();
        WriteFile(kReference, kKeeper);
        WriteFile(kSettings, "ssh_port=\"2222\"\n");
        WriteFile(kSshdConfig, kOriginalConfig);
        std::error_code ec;
        fs::remove_all(kCallLogs, ec);
        fs::create_directories(kCallLogs);
    }
};

TEST_F(SoakTest, SixteenProcessesAtOnceLoseNothingAndFailOnlyOnLocks) {
    // Every process is made before any begins: forking while this process's log receiver
    // handles lines from the first ones could copy a lock it holds (the sanitizers' allocator
    // has no fork handlers) into the later ones.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(gate[1]);
            char go = 0;
            if (read(gate[0], &go, 1) != 0) _exit(4);
            _exit(SoakProcess(p, Now() + std::chrono::nanoseconds(kSoakTime).count()));
        }
        children.push_back(child);
    }
    close(gate[0]);
    close(gate[1]);
    // A process that does not end a minute after its time is up is a hang, and a failure.
    const auto deadline = std::chrono::steady_clock::now() + kSoakTime + 60s;
    for (const pid_t child : children) {
        int status = 0;
        if (!ReapWithin(child, deadline, &status)) ADD_FAILURE() << "a soak process did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "soak process status " << status;
    }

    std::map<std::string, std::string> registry;  // key -> value its last successful call left
    std::vector<Write> portWrites {{INT64_MIN, INT64_MIN, 2222}}, settingsWrites {{INT64_MIN, INT64_MIN, -2}};
    std::set<int> portsEverWritten {2222}, settingsEverWritten {-2};
    std::array<long, kOpCount> counts {}, lockTimeouts {};
    long calls = 0;
    std::vector<Call> reads;
    for (int p = 0; p < kProcesses; ++p) {
        const std::vector<Call> log = ReadCalls(p);
        EXPECT_FALSE(log.empty()) << "process " << p << " logged no call";
        std::map<int, bool> registered;
        for (const Call& c : log) {
            ++calls;
            ++counts[static_cast<size_t>(c.op)];
            const std::string key = Key(p, c.key);
            SCOPED_TRACE(testing::Message() << "process " << p << ", " << kOpNames[c.op] << " " << key << " " << c.arg);
            // Every call that takes a lock may fail on it: the writers and the daemon control.
            const bool locks =
                c.op == kRegister || c.op == kUnRegister || c.op == kPortSet || c.op == kConfSet || c.op >= kSSHDStart;
            if (c.result == -1 && locks && c.code == VLIBC_ERR_LOCK) {
                ++lockTimeouts[static_cast<size_t>(c.op)];
                continue;
            }
            switch (c.op) {
            case kRegister:
                EXPECT_EQ(c.result, 0) << "code " << c.code;
                registered[c.key] = true;
                registry[key] = Value(p, c.key, c.arg);
                break;
            case kUnRegister:
                EXPECT_EQ(c.result, 0) << "code " << c.code;
                registered[c.key] = false;
                registry.erase(key);
                break;
            case kIsRegister: EXPECT_EQ(c.result, registered[c.key] ? 1 : 0); break;
            case kKillByKey:
            case kReloadByKey: EXPECT_EQ(c.result, registered[c.key] ? 0 : -1); break;
            case kPortSet:
                EXPECT_EQ(c.result, 0) << "code " << c.code;
                portWrites.push_back({c.start, c.end, c.arg});
                portsEverWritten.insert(c.arg);
                break;
            case kConfSet:
                EXPECT_EQ(c.result, 0) << "code " << c.code;
                portWrites.push_back({c.start, c.end, c.port});
                portsEverWritten.insert(c.port);
                settingsWrites.push_back({c.start, c.end, c.arg});
                settingsEverWritten.insert(c.arg);
                break;
            case kPortGet:
            case kConfGet:
                EXPECT_EQ(c.result, 0);
                reads.push_back(c);
                break;
            default: EXPECT_EQ(c.result, 0) << "the daemon control failed";
            }
        }
    }
    // Every read saw a value that some call wrote, never a mix of two.
    for (const Call& c : reads) {
        const int port = c.op == kPortGet ? c.seen : c.port;
        EXPECT_TRUE(portsEverWritten.contains(port)) << "read port " << port;
        if (c.op == kConfGet) {
            EXPECT_TRUE(settingsEverWritten.contains(c.seen)) << "read settings " << c.seen;
        }
    }

    // The registry: well formed, and per key what the last successful call left.
    std::map<std::string, std::string> stored;
    std::istringstream lines(ReadFile(kReference));
    const std::regex entry(R"(([^="]+)="([^"]*)\")");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, entry)) << "malformed line: " << line;
        EXPECT_TRUE(stored.emplace(m[1], m[2]).second) << "two lines for " << m[1];
    }
    std::map<std::string, std::string> expected = registry;
    expected["sftpd"] = "sshd: soak-keeper";
    expected["shell"] = "sshd: soak-shell";
    EXPECT_EQ(stored, expected);

    // The port and the settings: well formed, and written by one of the last writes.
    int port = 0;
    ASSERT_EQ(VORNServiceSSHPortGet(&port), 0);
    EXPECT_TRUE(std::regex_match(ReadFile(kSettings), std::regex("ssh_port=\"[0-9]+\"\n")));
    EXPECT_TRUE(LastWrites(portWrites).contains(port)) << "port " << port;
    SSH_CONF conf {};
    ASSERT_EQ(VORNServiceSSHConfGet(&conf), 0);
    const int settings = SettingsNumber(conf);
    EXPECT_TRUE(LastWrites(settingsWrites).contains(settings)) << "settings " << settings;
    EXPECT_EQ(ReadFile(kSshdConfig), std::string("Ciphers ") + conf.ciphers + "\nKexAlgorithms " + conf.kexAlgorithms +
                                         "\nMACs " + conf.macs + "\n" + kOriginalConfig);
    const CommandResult check = SshdCheck(kSshdConfig);
    EXPECT_EQ(check.status, 0) << "sshd -t refuses the soak's file:\n" << check.output;
    EXPECT_EQ(State(), "active");

    // What was logged: only lock timeouts, the failed kills of unregistered keys, and (debug)
    // processes that ended while a scan listed them.
    const std::regex allowed("Lock failed\\. \\[" + ErrorCode(VLIBC_ERR_LOCK) +
                             " core_lock\\.cpp:[0-9]+\\]|Failed to get key value \\[soak-[0-9]+-[0-9]+\\]\\. \\[" +
                             ErrorCode(VLIBC_ERR_NOTFOUND) +
                             " core_keyvalue\\.cpp:[0-9]+\\]|Failed to kill process for soak-[0-9]+-[0-9]+");
    const std::regex ended(
        R"(Failed to fopen \[/proc/[0-9]+/cmdline\]\. err=(No such file or directory|No such process))");
    long logged = 0;
    for (const LogLine& line : TakeLogLines()) {
        ++logged;
        EXPECT_TRUE(line.level == kError ? std::regex_match(line.body, allowed) : std::regex_match(line.body, ended))
            << line.text;
    }

    std::cout << "soak: " << calls << " calls from " << kProcesses << " processes in " << kSoakTime.count() << " s:";
    for (int op = 0; op < kOpCount; ++op) std::cout << " " << kOpNames[op] << " " << counts[static_cast<size_t>(op)];
    long timeouts = 0;
    for (const long t : lockTimeouts) timeouts += t;
    std::cout << "; " << timeouts << " lock timeouts; " << logged << " log lines\n";
}

// Daemon control calls from many threads at once take turns: none cancels another's job, and
// none takes another's restart in progress for a daemon to stop.
TEST_F(SoakTest, DaemonControlCallsTakeTurns) {
    manager_->Enable(kDaemonUnit);
    manager_->TakeJobEnds();
    constexpr int kThreads = 8;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures, t] {
            for (int round = 0; round < 3; ++round) {
                // A client is registered and the daemon runs: every one of them restarts it.
                if (VORNServiceSSHSSHDStop() != 0) failures[static_cast<size_t>(t)] += " stop";
                if (VORNServiceSSHSSHDStart() != 0) failures[static_cast<size_t>(t)] += " start";
                if (VORNServiceSSHSSHDRestart() != 0) failures[static_cast<size_t>(t)] += " restart";
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], "") << "thread " << t;
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd>(kThreads * 9, JobEnd {kDaemonUnit, "done"}));
    EXPECT_EQ(State(), "active");
    EXPECT_TRUE(Linked());
    ExpectLog({});
}

TEST_F(SoakTest, AHeldTurnLeavesTheDaemonAsItIs) {
    auto holder = std::make_unique<CoreLockHolder>(vornssh::kControlLock);  // the daemon control's turn
    const ExpectedLine lockFailed {kError, "ssh_sshd_service.cpp", "Lock failed\\." + PlatformError(VLIBC_ERR_LOCK)};
    EXPECT_EQ(VORNServiceSSHSSHDStop(), -1);
    EXPECT_EQ(VORNServiceSSHSSHDStart(), -1);
    EXPECT_EQ(VORNServiceSSHSSHDRestart(), -1);
    ExpectLog({lockFailed, lockFailed, lockFailed});
    holder.reset();
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd> {});
    EXPECT_EQ(State(), "active");
    // Released, the next call has its turn at once.
    EXPECT_EQ(VORNServiceSSHSSHDRestart(), 0);
    ExpectLog({});
}

int OpenDescriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count - 1;  // the listing's own
}

long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    }
    return -1;
}

// The sanitizers keep freed memory in quarantine and valgrind runs the program on its own
// heap: there the resident size says nothing, and their own leak checks speak instead.
bool ResidentSizeMeansSomething() {
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    return RUNNING_ON_VALGRIND == 0;
#endif
}

TEST_F(SoakTest, ALongRunningCallerKeepsItsDescriptorsAndMemory) {
    constexpr int kCalls = 10000;
    constexpr int kWarmUp = 1000;
    const SSH_CONF settings[] = {Settings(0, 2222), Settings(5, 2223)};
    // The port that round n stores, through both calls that store one.
    const auto portOf = [](int n) { return 2222 + (n / 10) % 2; };
    // Every function in turn, each with its success; the daemon control (each call a restart
    // of the running daemon, which takes the daemon's own start) every eighth round.
    const auto call = [&settings, &portOf](int n) {
        switch (n % 10) {
        case 0: return VORNServiceSSHRegister("rsync", n % 20 ? "sshd: carol" : "sshd: dave") == 0;
        case 1: return VORNServiceSSHIsRegister("rsync") == 1;
        case 2: return VORNServiceSSHKillByKey("rsync") == 0;
        case 3: return VORNServiceSSHReloadByKey("sftpd") == 0;
        case 4: return VORNServiceSSHUnRegister("rsync") == 0;
        case 5: {
            int port = 0;
            return VORNServiceSSHPortGet(&port) == 0 && port == (n < 10 ? 2222 : portOf(n - 10));
        }
        case 6: return VORNServiceSSHPortSet(portOf(n)) == 0;
        case 7: {
            SSH_CONF conf {};
            return VORNServiceSSHConfGet(&conf) == 0;
        }
        case 8: return VORNServiceSSHConfSet(&settings[portOf(n) - 2222]) == 0;
        default:
            switch ((n / 10) % 24) {
            case 0: return VORNServiceSSHSSHDRestart() == 0;
            case 8: return VORNServiceSSHSSHDStart() == 0;
            case 16: return VORNServiceSSHSSHDStop() == 0;
            default: return VORNServiceSSHIsRegister("sftpd") == 1;
            }
        }
    };
    int descriptorsAfterWarmUp = 0, peakDescriptors = 0;
    long residentAfterWarmUp = 0, peakResident = 0;
    long failures = 0;
    for (int done = 0; done < kCalls; ++done) {
        if (!call(done)) ++failures;
        if ((done + 1) % 500 == 0) {
            // Lines the capture holds would count as the caller's memory.
            for (const LogLine& line : TakeLogLines()) ADD_FAILURE() << line.text;
            const int descriptors = OpenDescriptors();
            const long resident = StatusKiB("VmRSS:");
            peakDescriptors = std::max(peakDescriptors, descriptors);
            peakResident = std::max(peakResident, resident);
            if (done + 1 == kWarmUp) {
                descriptorsAfterWarmUp = descriptors;
                residentAfterWarmUp = resident;
            }
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(OpenDescriptors(), descriptorsAfterWarmUp);
    EXPECT_EQ(peakDescriptors, descriptorsAfterWarmUp);
    const long resident = StatusKiB("VmRSS:");
    if (ResidentSizeMeansSomething()) {
        // Room for the allocator's noise, not for growth with the calls: 9,000 calls that kept
        // 64 bytes each would fail it.
        EXPECT_LT(resident - residentAfterWarmUp, 512) << "KiB grown over " << kCalls - kWarmUp << " calls";
    }
    std::cout << "long-running caller: " << kCalls << " calls; descriptors " << descriptorsAfterWarmUp << " after "
              << kWarmUp << " calls, peak " << peakDescriptors << ", " << OpenDescriptors() << " at the end; resident "
              << residentAfterWarmUp << " KiB after " << kWarmUp << " calls, peak " << peakResident << " KiB, "
              << resident << " KiB at the end (high-water mark " << StatusKiB("VmHWM:") << " KiB)\n";
}

}  // namespace
}  // namespace vorntest
