// SPDX-License-Identifier: MIT
// The collection on sandboxed machines over real SSH, driven by Debian's ansible-playbook.
#include <gtest/gtest.h>

#include <string>

#include "fleet.h"
#include "service_manager.h"

namespace {

using vorntest::Fleet;
using vorntest::FleetHostName;
using vorntest::JsonValue;
using vorntest::PlayRun;

class FleetTest : public testing::Test {
protected:
    void SetUp() override {
        const std::string missing = vorntest::FleetMissing();
        if (!missing.empty()) GTEST_SKIP() << missing;
        ASSERT_TRUE(vorntest::UsePrivateNetwork());
    }
};

std::string Shown(const PlayRun& run) {
    return "exit status " + std::to_string(run.command.status) + "\n" + run.command.output + "\n" +
           run.command.errors;
}

TEST_F(FleetTest, Smoke) {
    Fleet fleet(3);
    for (int i = 1; i <= 3; ++i) {
        const auto login = fleet.Ssh(i, "vornsshctl --json conf; systemctl show -p MainPID sshd");
        std::printf("%s\n%s\n", login.output.c_str(), login.errors.c_str());
        std::printf("mainpid %u\n", fleet.Host(i).SshdMainPid());
    }
    const PlayRun run = fleet.Play("converge.yml");
    std::printf("%s\n", Shown(run).substr(0, 3000).c_str());
    std::printf("LOG %s\n", fleet.Host(1).ReadFile(vorntest::kFleetSshdLog).c_str());
}

}  // namespace
