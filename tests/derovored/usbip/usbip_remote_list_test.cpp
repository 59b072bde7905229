// The device list of a remote exporting side, asked for over loopback TCP.
#include "derovored/usbip/usbip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <string>
#include <vector>

#include "derovored/usbip/backend/linux/usbip_common.h"
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_importer.h"

namespace telvaron::test {
namespace {

using periphery::USBip;
using telvaron::derovored::USBDevice;
using ::testing::HasSubstr;

// The fourth member, after class, subclass and protocol, is always zero.
usbip_usb_interface interfaceOf(uint8_t cls, uint8_t subClass, uint8_t protocol) {
    return {cls, subClass, protocol, 0};
}

// Answers the engine's device-list request with `reply`.
void answerWith(TestImporter& exporter, std::vector<uint8_t> reply) {
    // The reply is sent only when the first header read is a device-list request; an empty
    // `reply`, as in "closed before the header", sends no bytes.
    exporter.serve([reply = std::move(reply)](PeerConnection& connection) {
        const auto request = connection.receiveHeader();
        if (request && request->code == OP_REQ_DEVLIST)
            connection.send(reply);
    });
}

class RemoteListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Product names such as the one checked in
        // DevicesComeWithClassZeroAndTheirInterfacesOnStandardOutput come from this database, so a
        // failed load ends the test in SetUp.
        ASSERT_EQ(usbip_names_init("/usr/share/misc/usb.ids"), 0);
        // The engine's port is pointed at this test's exporter; NoExporterListeningFails points it
        // elsewhere.
        usbip_setup_port_number(m_exporter.portText().c_str());
    }
    void TearDown() override { usbip_names_free(); }

    // The list, with what the call printed on standard output.
    std::pair<int, std::vector<USBDevice>> list(std::string* printed = nullptr) {
        std::string host = TestImporter::HOST;
        ::testing::internal::CaptureStdout();
        auto result = USBip::list(host);
        // The C stdio buffer is flushed before the capture ends, so output written through printf
        // is not lost.
        fflush(stdout);
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (printed)
            *printed = out;
        // The exporter is waited on after the list call, so in the loop of
        // BrokenReplyFailsKeepingTheDevicesReceived each case starts from a finished exchange.
        m_exporter.wait();
        return result;
    }

    LogCapture m_logs;
    TestImporter m_exporter;
};

TEST_F(RemoteListTest, NoDevicesGivesAnEmptyList) {
    answerWith(m_exporter, devlistReplyBytes({}));
    const auto [rc, devices] = list();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(m_logs.contains("no exportable devices found on 127.0.0.1"));
}

TEST_F(RemoteListTest, DevicesComeWithClassZeroAndTheirInterfacesOnStandardOutput) {
    answerWith(
        m_exporter,
        devlistReplyBytes({
            exportedDevice("1-1.2", 0x0781, 0x5567, {interfaceOf(8, 6, 80)}),
            exportedDevice("2-3", 0xf00d, 0x0001,
                           {interfaceOf(3, 1, 1), interfaceOf(3, 0, 0), interfaceOf(0xff, 0, 0)}),
        }));
    std::string printed;
    const auto [rc, devices] = list(&printed);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].busId, "1-1.2");
    EXPECT_EQ(devices[0].productName, "SanDisk Corp. : Cruzer Blade (0781:5567)");
    EXPECT_EQ(devices[0].vendorId, 0x0781);
    EXPECT_EQ(devices[0].productId, 0x5567);
    EXPECT_EQ(devices[1].busId, "2-3");
    EXPECT_EQ(devices[1].productName, "unknown vendor : unknown product (f00d:0001)");
    for (const auto& device : devices)
        EXPECT_EQ(device.deviceClass, 0);

    char line[100];
    std::string expected;
    const struct {
        int index;
        uint8_t cls, subClass, protocol;
    } interfaces[] = {{0, 8, 6, 80}, {-1, 0, 0, 0}, {0, 3, 1, 1}, {1, 3, 0, 0}, {2, 0xff, 0, 0}};
    for (const auto& i : interfaces) {
        if (i.index < 0) {
            expected += "\n";
            continue;
        }
        usbip_names_get_class(line, sizeof(line), i.cls, i.subClass, i.protocol);
        expected += std::string(11, ' ') + ": " + (i.index < 10 ? " " : "") +
                    std::to_string(i.index) + " - " + line + "\n";
    }
    // The second device's block ends with its own blank line too.
    expected += "\n";
    EXPECT_EQ(printed, expected);
    // The interface lines go to standard output only.
    for (const auto& message : m_logs.messages())
        EXPECT_THAT(message, ::testing::Not(HasSubstr(" - ")));
}

// A busid of 32 characters has no terminating NUL in its 32-byte field, and it must still come
// back whole.
TEST_F(RemoteListTest, BusIdOfThirtyTwoCharactersIsTakenWhole) {
    const std::string busId(32, '7');
    answerWith(m_exporter, devlistReplyBytes({exportedDevice(busId, 1, 2)}));
    const auto [rc, devices] = list();
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].busId, busId);
}

TEST_F(RemoteListTest, BrokenReplyFailsKeepingTheDevicesReceived) {
    const auto two = devlistReplyBytes(
        {exportedDevice("1-1", 1, 2), exportedDevice("1-2", 3, 4, {interfaceOf(8, 6, 80)})});
    // 8 bytes of header, 4 bytes of count and one 312-byte record with no interfaces. Cutting at
    // 324 + 100 stops inside the second record, so one device is kept.
    const size_t firstDeviceEnd = 8 + 4 + 312;
    struct Case {
        const char* name;
        std::vector<uint8_t> reply;
        size_t devicesKept;
        const char* line;
    } cases[] = {
        {"wrong code", headerBytes(OP_REP_IMPORT), 0,
         "Exported Device List Request failed - Unexpected response\n"},
        {"failure status", headerBytes(OP_REP_DEVLIST, 1), 0,
         "Exported Device List Request failed - Request Failed\n"},
        {"other version", headerBytes(OP_REP_DEVLIST, 0, 0x0111), 0,
         "Exported Device List Request failed - Request Failed\n"},
        {"closed before the header",
         {},
         0,
         "Exported Device List Request failed - Request Failed\n"},
        {"closed before the count", headerBytes(OP_REP_DEVLIST), 0,
         "usbip_net_recv_op_devlist failed"},
        {"closed inside the second record",
         std::vector<uint8_t>(two.begin(), two.begin() + firstDeviceEnd + 100), 1,
         "usbip_net_recv failed: usbip_usb_device[1]"},
        {"closed before an interface", std::vector<uint8_t>(two.begin(), two.end() - 4), 2,
         "usbip_net_recv failed: usbip_usb_intf[0]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_logs.clear();
        answerWith(m_exporter, c.reply);
        const auto [rc, devices] = list();
        // Every broken reply returns -1, while the devices that were received in full are still
        // handed back.
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(devices.size(), c.devicesKept);
        EXPECT_TRUE(m_logs.contains(c.line));
        EXPECT_TRUE(m_logs.contains("failed to get device list from 127.0.0.1"));
    }
}

TEST_F(RemoteListTest, NoExporterListeningFails) {
    RefusingPort nobody;
    // The refusing port overrides the exporter port set in SetUp, so the connection attempt fails.
    usbip_setup_port_number(std::to_string(nobody.port()).c_str());
    const auto [rc, devices] = list();
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(devices.empty());
    EXPECT_TRUE(m_logs.contains("could not connect to 127.0.0.1:" + std::to_string(nobody.port()) +
                                ": " + gai_strerror(EAI_SYSTEM)));
}

} // namespace
} // namespace telvaron::test
