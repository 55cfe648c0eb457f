// SPDX-License-Identifier: MIT
// A try's put-back where /etc/ssh/sshd_config is a link, as configuration management makes it:
// the copy goes back at the link's target and the link stays; a link that another user could
// redirect by then is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "checks.h"
#include "cli_fixture.h"

namespace vorntest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kManaged[] = "/etc/cm";
constexpr char kTarget[] = "/etc/cm/sshd_config";

class CliTryLinkTest : public CliDaemonTest {
protected:
    void SetUp() override {
        CliDaemonTest::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(Ctl({"register", "sftpd", "bob"}).status, 0);
        ASSERT_EQ(Ctl({"start"}).status, 0);
        before_ = ReadFile(kConfig);
        std::error_code ec;
        fs::remove_all(kManaged, ec);
        ASSERT_EQ(mkdir(kManaged, 0755), 0);
        WriteFile(kTarget, before_, 0640);
        ASSERT_EQ(chown(kTarget, 0, 4242), 0);
        ASSERT_EQ(unlink(kConfig), 0);
        ASSERT_EQ(symlink("../cm/sshd_config", kConfig), 0);
        TakeLogLines();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(kConfig, ec);
        fs::remove_all(kManaged, ec);
        WriteFile(kConfig, before_);
        CliDaemonTest::TearDown();
    }
    // The link as it was, its target holding the old bytes with its owner and mode.
    void ExpectLinkedConfigBack() {
        EXPECT_EQ(LinkText(kConfig), "../cm/sshd_config");
        EXPECT_EQ(ReadFile(kTarget), before_);
        const struct stat target = StatOf(kTarget);
        EXPECT_EQ(target.st_mode & 07777, 0640u);
        EXPECT_EQ(target.st_uid, 0u);
        EXPECT_EQ(target.st_gid, 4242u);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(kManaged)) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string> {"sshd_config"}) << "nothing left beside the target";
        ExpectNoTryLeftovers();
    }

    std::string before_;
};

TEST_F(CliTryLinkTest, APutBackKeepsTheLinkAndItsTargetsOwnerAndMode) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* errors;
    } cases[] = {
        {"never confirmed",
         {"conf", "set", "--ciphers", "aes256-gcm@openssh.com", "--try", "1"},
         "vornsshctl conf set .*: failed: not confirmed within 1 seconds; the previous configuration is back and the "
         "daemon restarted\n"},
        {"refused by the daemon's check",
         {"conf", "set", "--ciphers", "aes128-ctr,no-such-cipher", "--try", "60"},
         "(.*no-such-cipher.*\n)+"
         "vornsshctl conf set .*: failed: sshd -t refuses the new settings; the previous configuration is back and the "
         "daemon was not restarted\n"},
    };
    // No one names the daemon's algorithms: the daemon's own check decides.
    const WithoutTheClient unnamed;
    ASSERT_TRUE(unnamed.hidden());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ino_t inode = StatOf(kTarget).st_ino;
        const CommandResult run = Ctl(c.args);
        EXPECT_EQ(run.status, 1);
        EXPECT_TRUE(std::regex_match(run.errors, std::regex(c.errors))) << run.errors;
        EXPECT_NE(StatOf(kTarget).st_ino, inode) << "the target was replaced";
        ExpectLinkedConfigBack();
        ExpectLog({});
    }
}

// Once the target's folder is open to others, whoever may write there chooses what a put-back
// would replace: the put-back refuses it and says so.
TEST_F(CliTryLinkTest, APutBackRefusesALinkThatAnotherUserCouldRedirect) {
    CommandResult run;
    std::thread trying([&] { run = Ctl({"conf", "set", "--ciphers", "aes256-gcm@openssh.com", "--try", "2"}); });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!PathExists("/run/vornsshctl/confirm.sock") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    const bool waiting = PathExists("/run/vornsshctl/confirm.sock");
    const std::string changed = ReadFile(kTarget);
    EXPECT_EQ(chmod(kManaged, 0777), 0);
    trying.join();
    ASSERT_TRUE(waiting) << run.output << run.errors;
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.errors.find("PUTTING THE PREVIOUS CONFIGURATION BACK FAILED"), std::string::npos) << run.errors;
    EXPECT_EQ(changed.rfind("Ciphers aes256-gcm@openssh.com\n", 0), 0u) << changed;
    EXPECT_EQ(ReadFile(kTarget), changed) << "nothing was put back";
    EXPECT_EQ(LinkText(kConfig), "../cm/sshd_config");
    ExpectLog({{kError, "ctl_try.cpp",
                "Link /etc/ssh/sshd_config leads into /etc/cm \\(uid 0, mode 0777\\), which another "
                "user may change; refusing it\\."}});

    // The service manager's timer tries once more at the deadline, and is refused the same way.
    const JsonValue left = ParsedOutput(Ctl({"status", "--json"}))["try"];
    ASSERT_TRUE(std::regex_match(left["timer"].text, std::regex("vornsshctl-try-[0-9a-f]{16}\\.timer")))
        << left["timer"].text;
    const std::string revert = left["timer"].text.substr(0, left["timer"].text.size() - 6) + ".service";
    AwaitState(revert, "failed");
    EXPECT_EQ(ReadFile(kTarget), changed);
    // A copy left by a try that no longer runs: status says so and what to do, nothing confirms
    // it, no try starts, and try-discard keeps the file as it is.
    const JsonValue status = ParsedOutput(Ctl({"status", "--json"}))["try"];
    EXPECT_EQ(status["state"].text, "left");
    EXPECT_FALSE(status["waiting"].boolean);
    EXPECT_EQ(status["copy"].text, "/var/lib/vornsshctl/sshd_config.before");
    EXPECT_EQ(status["last"]["outcome"].text, "left");
    EXPECT_TRUE(std::regex_search(Ctl({"status"}).output,
                                  std::regex("\nTry: a copy left by a try that no longer runs \\(Ciphers "
                                             "aes256-gcm@openssh\\.com, begun [0-9-]+ [0-9:]+\\): "
                                             "/var/lib/vornsshctl/sshd_config\\.before \\(putting it back failed at "
                                             "[0-9:]+\\); put it back with \"vornsshctl try-restore\" or remove it "
                                             "with \"vornsshctl try-discard\"\n")));
    EXPECT_EQ(ParsedOutput(Ctl({"conf", "--json"}))["tried"].items.size(), 1u);
    EXPECT_EQ(Ctl({"confirm"}).errors,
              "vornsshctl confirm: failed: no try is waiting for a confirmation; an unfinished try left "
              "/var/lib/vornsshctl/sshd_config.before: put it back with \"vornsshctl try-restore\" or remove it with "
              "\"vornsshctl try-discard\"\n");
    EXPECT_EQ(Ctl({"conf", "set", "--macs", "hmac-sha2-512", "--try", "30"}).status, 1);
    const CommandResult discarded = Ctl({"try-discard"});
    ExpectSuccess(discarded);
    EXPECT_EQ(discarded.output,
              "Removed /var/lib/vornsshctl/sshd_config.before; /etc/ssh/sshd_config stays as it is.\n");
    EXPECT_EQ(ReadFile(kTarget), changed);
    ExpectNoTryLeftovers();
    ExpectLog({});
    ASSERT_EQ(chmod(kManaged, 0755), 0);
}

}  // namespace
}  // namespace vorntest
