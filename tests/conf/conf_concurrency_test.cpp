// SPDX-License-Identifier: MIT
// Rewrites at once from several processes or threads: none loses another's change.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <thread>

#include "conf_fixture.h"

namespace vorntest {
namespace {

// Runs several writers of the SSH configuration at once, as forked processes or as threads, and
// checks that no setting is lost. Each writer reads and rewrites one field through Read and Write,
// and RunTogether adds up their failures. Every round first gives each of three fields a single
// writer, then puts two writers on the MACs field while the other two go on. The last value of
// each field carries over into the next step as the one its owner expects to find.
enum class Runner { Processes, Threads };

class ConfConcurrencyTest : public ConfTest, public testing::WithParamInterface<Runner> {};

struct Setting {
    const char* keyword;
    // A pointer to member lets Read and Write serve any field of this exact array type.
    char (SSH_CONF::*field)[1024];
    std::vector<std::string> names;  // algorithms the daemon knows; their orders are the values
};

const Setting kCiphersSetting {"Ciphers",
                               &SSH_CONF::ciphers,
                               {"aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",
                                "aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com"}};
const Setting kKexSetting {"KexAlgorithms",
                           &SSH_CONF::kexAlgorithms,
                           {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                            "ecdh-sha2-nistp384", "ecdh-sha2-nistp521", "diffie-hellman-group16-sha512"}};
const Setting kMacsSetting {"MACs",
                            &SSH_CONF::macs,
                            {"hmac-sha2-256", "hmac-sha2-512", "hmac-sha2-256-etm@openssh.com",
                             "hmac-sha2-512-etm@openssh.com", "umac-128@openssh.com", "umac-128-etm@openssh.com"}};

// The index-th order of the setting's names: 720 distinct values.
std::string Value(const Setting& setting, int index) {
    // Permutes a copy, so the setting keeps its listed order as index 0. That order needn't be
    // sorted: next_permutation wraps from the last order to the first, so six distinct names still
    // go through all 720 before repeating.
    std::vector<std::string> names = setting.names;
    for (int i = 0; i < index; ++i) std::next_permutation(names.begin(), names.end());
    std::string value;
    for (const std::string& name : names) value += (value.empty() ? "" : ",") + name;
    return value;
}

std::string Read(const Setting& setting) {
    SSH_CONF conf {};
    if (VORNServiceSSHConfGet(&conf) != 0) return "(read failed)";
    return conf.*setting.field;
}

// Writes the values in turn. A writer that owns its field first checks that the field still
// holds its own last write: nobody else writes it, so anything else is a lost change.
int Write(const Setting& setting, const std::vector<std::string>& values, const std::string& previous, bool owner) {
    int failures = 0;
    std::string last = previous;
    for (const std::string& value : values) {
        // Before the first write this compares with the previous value, which is empty in round 0,
        // so the stock file must read back as an empty field.
        if (owner && Read(setting) != last) ++failures;
        SSH_CONF conf = Record(22);
        // copy adds no terminating null; the limit leaves room for one, and the rest of the field
        // must already be zero.
        value.copy(conf.*setting.field, sizeof(conf.*setting.field) - 1);
        if (VORNServiceSSHConfSet(&conf) != 0) ++failures;
        last = value;
    }
    return failures;
}

// Runs the jobs (kMostJobs at most) at once and returns their failures.
constexpr size_t kMostJobs = 8;
int RunTogether(Runner runner, const std::vector<std::function<int()>>& jobs) {
    int failures = 0;
    if (runner == Runner::Threads) {
        std::vector<int> results(jobs.size());
        std::vector<std::thread> threads;
        for (size_t i = 0; i < jobs.size(); ++i) threads.emplace_back([&, i] { results[i] = jobs[i](); });
        for (std::thread& thread : threads) thread.join();
        for (const int result : results) failures += result;
        return failures;
    }
    // The pids live on the stack: a child ends with _exit, and a heap block that only the parent's
    // frame points to would be a leak of every child's under memcheck.
    std::array<pid_t, kMostJobs> children {};
    if (jobs.size() > children.size()) {
        ADD_FAILURE() << jobs.size() << " jobs, more than " << children.size();
        return 1;
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        children[i] = fork();
        if (children[i] == 0) _exit(std::min(jobs[i](), 100));
    }
    for (size_t i = 0; i < jobs.size(); ++i) {
        const pid_t child = children[i];
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
            ++failures;
            continue;
        }
        failures += WEXITSTATUS(status);
    }
    return failures;
}

// The file is the stock one below exactly the three given setting lines, in any order.
void ExpectSettingsAbove(const std::string& stock, std::vector<std::string> settingLines) {
    const std::string content = ReadFile(kSshdConfig);
    std::istringstream lines(content);
    std::vector<std::string> top;
    size_t offset = 0;
    // The size is tested before getline, so no line beyond the expected ones is consumed.
    for (std::string line; top.size() < settingLines.size() && std::getline(lines, line);) {
        top.push_back(line);
        // One more for the newline that getline drops. If the last line has none, the offset ends
        // one past the content, and the min below keeps substr from throwing.
        offset += line.size() + 1;
    }
    // Which writer adds its line first depends on timing, so both lists are sorted before
    // comparing.
    std::sort(top.begin(), top.end());
    std::sort(settingLines.begin(), settingLines.end());
    EXPECT_EQ(top, settingLines);
    EXPECT_EQ(content.substr(std::min(offset, content.size())), stock);
}

TEST_P(ConfConcurrencyTest, RewritesAtOnceLoseNoChange) {
    constexpr int kRounds = 3;
    constexpr int kWrites = 12;
    const std::string stock = Fixture("debian_sshd_config");
    WriteFile(kSshdConfig, stock);
    std::string ciphers, kex, macs;  // the last values written
    int next = 0;
    // The counter is shared by all settings and never reset: seven lists of 12 per round make 84
    // values, 252 over three rounds. That stays below 720, so no value comes twice and a stale one
    // can't pass for a fresh one.
    const auto values = [&next](const Setting& setting) {
        std::vector<std::string> list;
        for (int i = 0; i < kWrites; ++i) list.push_back(Value(setting, next++));
        return list;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        // Three writers, each of its own field.
        const auto c = values(kCiphersSetting), k = values(kKexSetting), m = values(kMacsSetting);
        EXPECT_EQ(RunTogether(GetParam(), {[&] { return Write(kCiphersSetting, c, ciphers, true); },
                                           [&] { return Write(kKexSetting, k, kex, true); },
                                           [&] { return Write(kMacsSetting, m, macs, true); }}),
                  0);
        // Updated only after RunTogether returns, since the jobs read these strings by reference.
        // A forked writer can't hand its last value back, so it is taken from the list.
        ciphers = c.back(), kex = k.back(), macs = m.back();
        ExpectSettingsAbove(stock, {"Ciphers " + ciphers, "KexAlgorithms " + kex, "MACs " + macs});

        // Two writers of the same field while the owners of the others go on.
        const auto c2 = values(kCiphersSetting), k2 = values(kKexSetting);
        // Neither of these two owns the field, as the other may write between its own write and
        // the next read, so both skip the ownership check.
        const auto first = values(kMacsSetting), second = values(kMacsSetting);
        EXPECT_EQ(RunTogether(GetParam(), {[&] { return Write(kCiphersSetting, c2, ciphers, true); },
                                           [&] { return Write(kKexSetting, k2, kex, true); },
                                           [&] { return Write(kMacsSetting, first, macs, false); },
                                           [&] { return Write(kMacsSetting, second, macs, false); }}),
                  0);
        ciphers = c2.back(), kex = k2.back();
        // Which of the two finished last is unknown, so the value is read back. It must be the
        // final value of one of them, as any earlier one would mean a later write was lost.
        macs = Read(kMacsSetting);
        EXPECT_TRUE(macs == first.back() || macs == second.back()) << "MACs " << macs;
        ExpectSettingsAbove(stock, {"Ciphers " + ciphers, "KexAlgorithms " + kex, "MACs " + macs});
        EXPECT_EQ(Entries(kSshFolder), FolderWithConfig());
    }
    ExpectDaemonAccepts();
    ExpectLog({});
}

INSTANTIATE_TEST_SUITE_P(ProcessesAndThreads, ConfConcurrencyTest, testing::Values(Runner::Processes, Runner::Threads),
                         [](const testing::TestParamInfo<Runner>& param) {
                             // GoogleTest puts this into the test's name, so it must be unique and
                             // made of letters, digits or underscores.
                             return param.param == Runner::Processes ? "Processes" : "Threads";
                         });

}  // namespace
}  // namespace vorntest
