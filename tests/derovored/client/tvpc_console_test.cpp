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

// As under `tv-periphery-client HOST PORT 2>&1 | head` with a full /var/log:
// the file sink's failures are reported on standard error, which has gone
// as well.
TEST_F(ClosedConsoleTest, ErrorsOnTheDeadPipeAndAFullLogFolderEndNothing) {
    fillLogFolder();
    peer();
    auto opts = closedConsole();
    opts.errorsToOutput = true;
    launch(opts, false);

    constexpr int REQUESTS = 30;
    for (int i = 0; i < REQUESTS; ++i) {
        ASSERT_EQ(ask(Request::CHECK_DEVICE), Response::UNKNOW_REQUEST) << "request " << i;
    }
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(service().signalled());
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
