// The wrapper's deadlines, against a job that never ends and a bus that never answers: every
// operation gives up on its own deadline instead of hanging. This is the one slow test.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <thread>

#include "service_fixture.h"
#include "vorn/unique_fd.h"
#include "vornsystemd.h"

namespace vorntest {
namespace {

constexpr char kSilentBus[] = "/run/vorntest/silent-bus";

// A stand-in for a bus that accepts connections and never says a word: a listening socket no
// one reads from. Real systemd cannot be made to stay silent like this.
vorn::UniqueFd SilentBus() {
    vorn::UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, kSilentBus);
    unlink(kSilentBus);
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 16) != 0) {
        return {};
    }
    return listener;
}

class DeadlineTest : public ServiceTest {};

TEST_F(DeadlineTest, OperationsEndOnTheirDeadline) {
    // Started, never ready, and no timeout of the manager's own: the start job never ends.
    manager_->WriteUnit("hang.service", std::string(kUnitHead) +
                                            "[Service]\nType=notify\nExecStart=/bin/sleep infinity\nTimeoutStartSec=infinity\n");
    const vorn::UniqueFd silent = SilentBus();
    ASSERT_TRUE(silent);

    // The silent bus in a child of its own: the bus address belongs to the whole process.
    const pid_t child = fork();
    if (child == 0) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", (std::string("unix:path=") + kSilentBus).c_str(), 1);
        int state = 0;
        bool started = true, enabled = true;
        std::thread reader([&state] { state = VORNCSystemdActiveStatusGet("hang.service"); });
        std::thread enabler([&enabled] { enabled = VORNCSystemdEnable("hang.service"); });
        started = VORNCSystemdStart("hang.service");
        reader.join();
        enabler.join();
        _exit((state == VORNCSYSTEMD_STATE_NO_ANSWER ? 0 : 1) | (started ? 2 : 0) | (enabled ? 4 : 0));
    }

    EXPECT_FALSE(VORNCSystemdStart("hang.service"));

    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the state read over the silent bus was not 'no answer'";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the start over the silent bus succeeded";
    EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "the enable over the silent bus succeeded";

    // Our deadline ended the wait, not the manager: its job is still running.
    EXPECT_EQ(State("hang.service"), "activating");
    EXPECT_EQ(manager_->TakeJobEnds(), std::vector<JobEnd>{});
    // One line each, from threads and processes at once: in any order.
    std::vector<std::string> logged;
    for (const LogLine& line : TakeLogLines()) logged.push_back(line.unit + " " + line.body);
    std::sort(logged.begin(), logged.end());
    const std::string noAnswer = "the system bus at \"unix:path=/run/vorntest/silent-bus\" did not answer within ";
    const std::vector<std::string> expected = {
        "systemd_bus\\.cpp EnableUnitFiles hang\\.service: " + noAnswer + "30 s",
        "systemd_bus\\.cpp GetUnitState hang\\.service: " + noAnswer + "30 s",
        // sd-bus gives up on a silent authentication by itself after 90 s, within our 120 s.
        "systemd_bus\\.cpp StartUnit hang\\.service: (" + noAnswer +
            "120 s|cannot connect to the system bus at \"unix:path=/run/vorntest/silent-bus\": .+)",
        "systemd_job\\.cpp StartUnit hang\\.service: job /org/freedesktop/systemd1/job/[0-9]+ did not end within 120 s",
    };
    ASSERT_EQ(logged.size(), expected.size()) << testing::PrintToString(logged);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(std::regex_match(logged[i], std::regex(expected[i]))) << logged[i];
}

}  // namespace
}  // namespace vorntest
