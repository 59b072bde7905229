#include "tests/derovored/client/service_fixture.h"

#include "tests/support/peer_namespaces.h"

#include <gtest/gtest.h>

namespace telvaron::test {
namespace {

// The service's standard output is a pipe whose reader has gone, as under
// `tv-periphery-client HOST PORT | head -c 10`.
class ClosedConsoleTest : public ServiceTest {
protected:
    static ServiceOptions closedConsole() {
        auto opts = options({"127.0.0.1", "1"});
        opts.closedOutput = true;
        // A child that writes to the dead console may die of it; the
        // service must not.
        opts.modprobeScript = "echo loaded";
        return opts;
    }
};

TEST_F(ClosedConsoleTest, ServiceGoesOnServingAndLoggingToItsFile) {
    peer();
    launch(closedConsole(), false);

    EXPECT_EQ(ask(Request::CHECK_DEVICE), Response::UNKNOW_REQUEST);
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(service().signalled());
    EXPECT_FALSE(service().modprobeCalls().empty());

    const auto file = fileLog();
    for (const char* message : {"starting", "processing new request: 8", "response: UNKNOW_REQUEST",
                                "received stop", "response: IN_PROGRESS"}) {
        EXPECT_TRUE(hasLine(file, message)) << message;
    }
}

TEST_F(ClosedConsoleTest, StartUpFailureBeforeTheLoggerStillEndsWithStatusOne) {
    enterPrivateNamespaces(true);
    peer();
    launch(closedConsole(), false);

    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 1);
    EXPECT_FALSE(service().signalled());
}

} // namespace
} // namespace telvaron::test
