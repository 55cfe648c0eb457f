// The service-manager wrapper against a real systemd manager.
#include "service_fixture.h"
#include "vornsystemd.h"

namespace vorntest {
namespace {

class WrapperTest : public ServiceTest {};

TEST_F(WrapperTest, Smoke) {
    manager_->WriteUnit("a.service", SleepUnit());
    EXPECT_EQ(VORNCSystemdActiveStatusGet("a.service"), 0);
    EXPECT_TRUE(VORNCSystemdStart("a.service"));
    EXPECT_EQ(VORNCSystemdActiveStatusGet("a.service"), 1);
    EXPECT_TRUE(VORNCSystemdEnable("a.service"));
    EXPECT_TRUE(Linked("a.service"));
    EXPECT_TRUE(VORNCSystemdRestart("a.service"));
    EXPECT_TRUE(VORNCSystemdTryRestart("a.service"));
    EXPECT_TRUE(VORNCSystemdStop("a.service"));
    EXPECT_TRUE(VORNCSystemdDisable("a.service"));
    EXPECT_FALSE(Linked("a.service"));
    EXPECT_EQ(VORNCSystemdActiveStatusGet("nope.service"), -2);
    EXPECT_FALSE(VORNCSystemdStart("nope.service"));
    for (auto& j : manager_->TakeJobEnds()) std::printf("job %s %s\n", j.unit.c_str(), j.result.c_str());
    for (auto& l : TakeLogLines()) std::printf("log %s\n", l.text.c_str());
}

}  // namespace
}  // namespace vorntest
