// The engine's listening road: it listens for incoming connections until
// stopListening ends it, also when the stop comes before it listens.
#include "derovored/usbip/usbip.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "tests/support/engine_test_helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/test_importer.h"

namespace telvaron::test {
namespace {

using periphery::USBip;

// A loopback port that was free a moment ago.
uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// 0 when a connection to 127.0.0.1:port is accepted, else the error number.
int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const int error = rc == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

class EngineListeningRoadTest : public ::testing::Test {
protected:
    bool waitForLog(const std::string& message) { return eventuallyLogged(m_logs, message); }

    LogCapture m_logs;
    SysfsFixture m_sysfs;
    USBip m_engine;
    uint16_t m_port = freePort();
};

TEST_F(EngineListeningRoadTest, AcceptsUntilStoppedThenClosesTheListeningSocket) {
    m_engine.bindRpcPort(m_port);
    ASSERT_TRUE(waitForLog("listening on 0.0.0.0:" + std::to_string(m_port)));
    EXPECT_EQ(connectTo(m_port), 0);
    EXPECT_TRUE(waitForLog("new conn"));

    m_engine.bindRpcPort(m_port);
    EXPECT_TRUE(m_logs.contains("USBip::bindRpcPort: thread already exists"));
    EXPECT_EQ(sourceFileOf(m_logs, "USBip::bindRpcPort: thread already exists"), "");
    std::string host = TestImporter::HOST;
    m_engine.connect(host, m_port, [](const std::string&) {});
    EXPECT_TRUE(m_logs.contains("USBip::connect: thread alredy exists"));

    EXPECT_EQ(m_engine.stopListening(), 0);
    EXPECT_TRUE(m_logs.contains("shutting down usbipd"));
    EXPECT_EQ(connectTo(m_port), ECONNREFUSED);
}

// attach reads, on the calling thread, the connection the road accepted last.
TEST_F(EngineListeningRoadTest, AttachImportsOverTheLastAcceptedConnection) {
    m_engine.bindRpcPort(m_port);
    ASSERT_TRUE(waitForLog("listening on 0.0.0.0:" + std::to_string(m_port)));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    PeerConnection exporter(fd);
    // The answer waits on the connection before the question: device not found.
    ASSERT_TRUE(exporter.sendHeader(OP_REP_IMPORT, 4));
    ASSERT_TRUE(waitForLog("new conn"));

    std::string busid = "1-1";
    EXPECT_EQ(m_engine.attach(busid).first, -1);
    const auto request = exporter.receive(8 + 32);
    ASSERT_TRUE(request);
    EXPECT_EQ(std::vector<uint8_t>(request->begin(), request->begin() + 8),
              headerBytes(OP_REQ_IMPORT));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(request->data()) + 8), "1-1");
    EXPECT_TRUE(m_logs.contains("Attach Request for 1-1 failed - Device not found\n"));
    EXPECT_EQ(m_engine.stopListening(), 0);
}

TEST_F(EngineListeningRoadTest, StopRightAfterTheStartAlwaysReturns) {
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        m_engine.bindRpcPort(m_port);
        if (round % 2)
            std::this_thread::yield();
        // However early the stop comes, the road ends and its socket is closed.
        EXPECT_EQ(m_engine.stopListening(), 0);
        EXPECT_EQ(connectTo(m_port), ECONNREFUSED);
    }
}

TEST_F(EngineListeningRoadTest, DestroyingTheEngineEndsTheRoad) {
    auto engine = std::make_unique<USBip>();
    engine->bindRpcPort(m_port);
    ASSERT_TRUE(waitForLog("listening on 0.0.0.0:" + std::to_string(m_port)));
    engine.reset();
    EXPECT_EQ(connectTo(m_port), ECONNREFUSED);
}

} // namespace
} // namespace telvaron::test
