// A remote that imports a device and goes before the reply is through: the
// device is the kernel's, and the service keeps no descriptor of the
// connection, neither before STOP_LISTENING nor after it.
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/engine_test_helpers.h"
#include "tests/support/proc_status.h"

#include <gmock/gmock.h>

namespace telvaron::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char DEVICE[] = "1-1";

class LostImportReplyTest : public ServiceTest {
protected:
    std::map<int, std::string> sockets() { return socketDescriptors(service().pid()); }
    std::string handedOver() { return sysfs().read(sysfs().deviceFile(DEVICE, "usbip_sockfd")); }
};

TEST_F(LostImportReplyTest, ReplyThatCannotBeSentLeavesNoConnectionOpen) {
    TestImporter importer;
    addBindableDevice(DEVICE);
    peer();
    start({TestImporter::HOST, importer.portText()});
    const auto before = sockets();

    EXPECT_EQ(ask(Request::DEVICE_ATTACH, DEVICE), Response::SUCCESS);
    actAsKernelAfterBind(DEVICE);
    auto connection = importer.accept();
    ASSERT_TRUE(connection) << "the data thread did not connect";
    ASSERT_TRUE(connection->sendImportRequest(DEVICE));
    // The reply's first send draws the reset, so the device record cannot follow.
    connection->close();

    ASSERT_TRUE(eventually([this] { return !handedOver().empty(); }));
    EXPECT_TRUE(eventually([&] { return sockets() == before; }))
        << "the service still holds the connection it gave the kernel";
    // Nothing was left open, so there is nothing for it to close.
    EXPECT_EQ(ask(Request::STOP_LISTENING), Response::FAILED);
    EXPECT_EQ(sockets(), before);
    EXPECT_EQ(stop(), 0);

    const auto lines = fileLog();
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        messages.push_back(line.message);
    }
    EXPECT_THAT(messages, Contains("usbip_net_send failed: devinfo"));
    EXPECT_THAT(messages, Contains(AllOf(StartsWith("request 0x8003("), EndsWith("): failed"))));
    EXPECT_FALSE(hasLine(lines, "USBip::stopListening: data thread is null"));
    EXPECT_THAT(messagesOf(lines, "info", HANDLER_SOURCE),
                Not(Contains(StartsWith("sending request 'DEVICE_ATTACHED'"))));
    EXPECT_TRUE(importer.noConnectionWithin(0ms));
}

} // namespace
} // namespace telvaron::test
