// An import whose reply cannot be sent after the hand-over: the kernel has the
// connection already, so the engine lets go of its own descriptor all the
// same, and nothing is left open for a stop to find.
#include "derovored/usbip/usbip.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/engine_test_helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/proc_status.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/test_importer.h"

namespace telvaron::test {
namespace {

using periphery::USBip;

constexpr char DEVICE[] = "1-1";

class ReplyFailureTest : public ::testing::Test {
protected:
    ReplyFailureTest() {
        m_sysfs.addDevice(FakeUsbDevice(DEVICE).interface(8).boundToUsbipHost());
        m_engine = std::make_unique<USBip>();
    }

    // The descriptor the engine wrote for the kernel, -1 when none.
    int handedOverDescriptor() {
        const std::string text = m_sysfs.read(m_sysfs.deviceFile(DEVICE, "usbip_sockfd"));
        return text.empty() ? -1 : std::stoi(text);
    }

    LogCapture m_logs;
    SysfsFixture m_sysfs;
    TestImporter m_importer;
    std::string m_host = TestImporter::HOST;
    std::vector<std::string> m_reports;
    std::unique_ptr<USBip> m_engine;
};

TEST_F(ReplyFailureTest, HandedOverDescriptorIsReleasedAndTheStopFindsNothing) {
    const auto before = socketDescriptors(getpid());
    m_engine->connect(m_host, m_importer.port(),
                      [this](const std::string& busid) { m_reports.push_back(busid); });
    auto connection = m_importer.accept();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->sendImportRequest(DEVICE));
    // The reply's first send draws the reset, so the device record cannot follow.
    connection->close();

    ASSERT_TRUE(eventually([this] { return handedOverDescriptor() >= 0; }));
    EXPECT_TRUE(eventually([&] { return socketDescriptors(getpid()) == before; }))
        << "the engine still holds the connection it gave the kernel";
    EXPECT_EQ(m_engine->stopListening(), -1);
    EXPECT_EQ(socketDescriptors(getpid()), before);

    EXPECT_TRUE(m_logs.contains("usbip_net_send failed: devinfo"));
    EXPECT_TRUE(m_reports.empty());
    EXPECT_TRUE(m_importer.noConnectionWithin(0ms));
}

} // namespace
} // namespace telvaron::test
