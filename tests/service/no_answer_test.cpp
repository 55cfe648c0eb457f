// SPDX-License-Identifier: MIT
// The daemon control when one of its connections to the manager fails: a local user who fills
// the system bus's connections has root's reset, a manager may refuse a call. Whichever
// connection of a call fails, the call returns -1 with one line, and nothing after the failure
// is done: a failed state read stops, starts, restarts, enables and disables nothing.
#include <string>
#include <vector>

#include "bus_relay.h"
#include "no_answer_cases.h"
#include "service_fixture.h"
#include "vornssh.h"

namespace vorntest {
namespace {

class NoAnswerTest : public ServiceTest {};

TEST_F(NoAnswerTest, AFailedConnectionDecidesNothing) {
    for (const NoAnswerCase& c : NoAnswerCases()) {
        SCOPED_TRACE(c.what);
        // With every answer, the call makes exactly the connections of its plan.
        {
            TearDown();
            ServiceTest::SetUp();
            PrepareNoAnswerCase(*this, c);
            BusRelay relay(manager_->BusAddress(), kRelaySocket, 0, RelayFault::None);
            int result = 0;
            {
                const SystemBusAddress through(relay.Address());
                result = c.call();
            }
            EXPECT_EQ(result, c.cleanResult);
            ExpectLog({});
            ASSERT_EQ(relay.Connections(), static_cast<int>(c.connections.size()));
        }
        for (const RelayFault fault : {RelayFault::Reset, RelayFault::MethodError}) {
            for (size_t failing = 1; failing <= c.connections.size(); ++failing) {
                SCOPED_TRACE(testing::Message() << RelayFaultName(fault) << " of connection " << failing << " ("
                                                << c.connections[failing - 1].what << ")");
                TearDown();
                ServiceTest::SetUp();
                PrepareNoAnswerCase(*this, c);
                BusRelay relay(manager_->BusAddress(), kRelaySocket, static_cast<int>(failing), fault);
                int result = 0;
                {
                    const SystemBusAddress through(relay.Address());
                    result = c.call();
                }
                EXPECT_EQ(result, -1);
                // Nothing after the failed connection: the connections before it did their part.
                EXPECT_EQ(relay.Connections(), static_cast<int>(failing));
                ExpectNoAnswerOutcome(*this, c, failing);
                // One line, the wrapper's, where the failure was found.
                const std::vector<LogLine> lines = TakeLogLines();
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0].unit.rfind("systemd_", 0), 0u) << lines[0].text;
            }
        }
    }
}

}  // namespace
}  // namespace vorntest
