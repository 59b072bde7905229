// The vhci driver object: open and refresh against fake vhci_hcd status texts, the
// free-port choice and the dump of an imported port.
#include "derovored/usbip/backend/linux/vhci_driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/vhci_fixture.h"

namespace telvaron::test {
namespace {

// Computed once, before any test runs; only when it is true do the tests clear and write
// connection records under VHCI_STATE_PATH, and the dump tests skip otherwise.
const bool VAR_RUN_PRIVATE = isolateVarRun();

// A status-line entry for an imported port: used, high speed, with sockfd 5, which the open test
// then expects to find in the log.
VhciPort usedPort(int port, const std::string& hub, const std::string& lbusid, uint32_t devid) {
    VhciPort p;
    p.hub = hub;
    p.port = port;
    p.status = VDEV_ST_USED;
    p.speed = USB_SPEED_HIGH;
    p.devid = devid;
    p.sockfd = 5;
    p.lbusid = lbusid;
    return p;
}

class VhciDriverTest : public ::testing::Test {
protected:
    // Records left by an earlier test would otherwise be read by open and dump; they are cleared
    // only where /var/run is private.
    void SetUp() override {
        if (VAR_RUN_PRIVATE)
            clearVhciRecords();
    }
    // Close after every test releases the global vhci_driver and udev_context, so the next open
    // starts from nothing; close with nothing open does nothing.
    void TearDown() override { usbip_vhci_driver_close(); }

    SysfsFixture m_sysfs;
    LogCapture m_logs;
};

// ---------------------------------------------------------------------------
// Opening fails, leaving nothing behind.

struct OpenFailureCase {
    // withDevice false leaves sysfs without a vhci_hcd device; nports nullopt leaves out the
    // nports attribute; statuses holds one text per controller, and "-" marks one whose status
    // attribute is removed.
    const char* name;
    bool withDevice;
    std::optional<std::string> nports;
    std::vector<std::string> statuses;
    std::vector<std::string> errors;    // error-level lines, in order
    std::vector<std::string> infoLines; // further lines that must be there
};

void PrintTo(const OpenFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class VhciOpenFailureTest : public VhciDriverTest,
                            public ::testing::WithParamInterface<OpenFailureCase> {};

// The status text of four free ports, numbered from 0.
const std::string FREE4 = vhciStatusText(vhciFreePorts(0, 4));

// The sscanf counts are the fields that parsed: "hs 0000 004 000" gives four, and "xx yy" gives
// one, since "yy" is no number. StatusWithoutLineEnd fails without any error line at all, and a
// used port whose local device is unknown fails with info lines only.
const OpenFailureCase OPEN_FAILURES[] = {
    {"MissingDevice", false, "4", {FREE4}, {"udev_device_new_from_subsystem_sysname failed"}, {}},
    {"MissingNports",
     true,
     std::nullopt,
     {FREE4},
     {"udev_device_get_sysattr_value nports failed", "no available ports"},
     {}},
    {"ZeroNports", true, "0", {FREE4}, {"no available ports"}, {}},
    {"NegativeNports", true, "-2", {FREE4}, {"no available ports"}, {}},
    {"NportsNoNumber", true, "many", {FREE4}, {"no available ports"}, {}},
    {"NportsBeyondEightBitPorts",
     true,
     "55555555",
     {FREE4},
     {"nports 55555555 beyond 256", "no available ports"},
     {}},
    {"MissingStatusOfSecondController",
     true,
     "4",
     {vhciStatusText(vhciFreePorts(0, 2)), "-"},
     {"udev_device_get_sysattr_value failed"},
     {"controller 0"}},
    {"StatusWithoutLineEnd", true, "4", {"hub port sta spd dev sockfd local_busid"}, {}, {}},
    {"ShortStatusLine",
     true,
     "4",
     {"hub port sta spd dev      sockfd local_busid\nhs  0000 004 000\n"},
     {"sorry, it's a bug!"},
     {"sscanf failed: 4"}},
    {"GarbageStatusLine",
     true,
     "4",
     {"hub port sta spd dev      sockfd local_busid\nxx yy\n"},
     {"sorry, it's a bug!"},
     {"sscanf failed: 1"}},
    {"PortBeyondLast",
     true,
     "4",
     {vhciStatusText(vhciFreePorts(0, 5))},
     {"port 4 out of range, nports 4"},
     {}},
    {"NegativePort",
     true,
     "4",
     {"hub port sta spd dev      sockfd local_busid\nhs  -001 004 000 00000000 000000 0-0\n"},
     {"port -1 out of range, nports 4"},
     {}},
    {"UsedPortWithUnknownLocalDevice",
     true,
     "4",
     {vhciStatusText({usedPort(0, "hs", "3-9", 0x10002)})},
     {},
     {"udev_device_new_from_subsystem_sysname failed: 3-9", "imported_device_init failed"}},
};

TEST_P(VhciOpenFailureTest, FailsAndReleasesEverything) {
    const auto& c = GetParam();
    // Left empty for the MissingDevice case, so no vhci device exists in sysfs.
    std::optional<VhciFixture> vhci;
    if (c.withDevice)
        vhci.emplace(m_sysfs, c.nports, c.statuses);
    // The fixture first creates the second controller, then removes its status, so the controller
    // exists while its status cannot be read.
    if (vhci && c.statuses.size() > 1 && c.statuses[1] == "-")
        vhci->removeStatus(1);

    EXPECT_EQ(usbip_vhci_driver_open(), -1);
    // A failed open must leave both globals null, having released what it took.
    EXPECT_EQ(vhci_driver, nullptr);
    EXPECT_EQ(udev_context, nullptr);
    // Error-level lines are compared exactly and in order, so an extra error fails the case; info
    // lines only need to be present.
    EXPECT_EQ(errorsOf(m_logs), c.errors);
    for (const auto& line : c.infoLines)
        EXPECT_TRUE(m_logs.contains(line)) << line;
}

INSTANTIATE_TEST_SUITE_P(Vhci, VhciOpenFailureTest, ::testing::ValuesIn(OPEN_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Opening succeeds.

TEST_F(VhciDriverTest, OpenFillsPortRecordsFromTheStatusLines) {
    // One controller with four ports: two on the high-speed hub and two on the super-speed hub,
    // the last one not yet assigned. The nports text ends in a newline, which open accepts.
    VhciFixture vhci(m_sysfs, "4\n",
                     {vhciStatusText({{"hs", 0},
                                      usedPort(1, "hs", "3-1", 0x00030002),
                                      {"ss", 2},
                                      {"ss", 3, VDEV_ST_NOTASSIGNED}})});
    // The local device named by port 1's lbusid, so its lookup succeeds; its ids and the speed
    // text "480" must come back in the port's udev record.
    vhci.addImportedDevice(FakeUsbDevice("3-1")
                               .devpath("/devices/platform/vhci_hcd.0/usb3/3-1")
                               .ids(0x1234, 0x5678)
                               .speed("480"));

    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    ASSERT_NE(vhci_driver, nullptr);
    EXPECT_NE(udev_context, nullptr);
    EXPECT_EQ(vhci_driver->nports, 4);
    EXPECT_EQ(vhci_driver->ncontrollers, 1);
    EXPECT_TRUE(m_logs.contains("available ports: 4"));
    EXPECT_TRUE(m_logs.contains("available controllers: 1"));
    // devid 0x00030002 is logged in hex as 30002; the table below expects busnum 3 from its upper
    // 16 bits and devnum 2 from its lower 16.
    EXPECT_TRUE(m_logs.contains("hub hs port 1 status 6 speed 3 devid 30002"));
    EXPECT_TRUE(m_logs.contains("sockfd 5 lbusid 3-1"));
    EXPECT_TRUE(errorsOf(m_logs).empty());

    struct Expected {
        hub_speed hub;
        uint32_t status;
        uint8_t busnum;
        uint8_t devnum;
    };
    // Only the used port gets a bus and device number; the free and not-assigned ports keep 0.
    const Expected expected[] = {{HUB_SPEED_HIGH, VDEV_ST_NULL, 0, 0},
                                 {HUB_SPEED_HIGH, VDEV_ST_USED, 3, 2},
                                 {HUB_SPEED_SUPER, VDEV_ST_NULL, 0, 0},
                                 {HUB_SPEED_SUPER, VDEV_ST_NOTASSIGNED, 0, 0}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const auto& idev = vhci_driver->idev[i];
        EXPECT_EQ(idev.port, i);
        EXPECT_EQ(idev.hub, expected[i].hub);
        EXPECT_EQ(idev.status, expected[i].status);
        EXPECT_EQ(idev.busnum, expected[i].busnum);
        EXPECT_EQ(idev.devnum, expected[i].devnum);
    }
    EXPECT_EQ(vhci_driver->idev[1].devid, 0x00030002u);
    EXPECT_STREQ(vhci_driver->idev[1].udev.busid, "3-1");
    EXPECT_EQ(vhci_driver->idev[1].udev.idVendor, 0x1234);
    EXPECT_EQ(vhci_driver->idev[1].udev.idProduct, 0x5678);
    // The sysfs speed text "480" is read back as USB_SPEED_HIGH.
    EXPECT_EQ(vhci_driver->idev[1].udev.speed, static_cast<uint32_t>(USB_SPEED_HIGH));
    // A free port's local device is not looked up.
    EXPECT_STREQ(vhci_driver->idev[0].udev.busid, "");

    // Closed here so the reset of both globals can be checked; the close in TearDown then finds
    // nothing open.
    usbip_vhci_driver_close();
    EXPECT_EQ(vhci_driver, nullptr);
    EXPECT_EQ(udev_context, nullptr);
}

TEST_F(VhciDriverTest, ControllersAreCountedFromTheParentsFolder) {
    // Three controllers of two ports each, six in all, found as vhci_hcd platform devices.
    VhciFixture vhci(m_sysfs, "6",
                     {vhciStatusText(vhciFreePorts(0, 2)), vhciStatusText(vhciFreePorts(2, 2)),
                      vhciStatusText(vhciFreePorts(4, 2))});
    // Other platform devices do not count.
    m_sysfs.addRecord("P: /devices/platform/serial8250\nE: SUBSYSTEM=platform\n\n");

    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    EXPECT_EQ(vhci_driver->ncontrollers, 3);
    EXPECT_TRUE(m_logs.contains("available controllers: 3"));
    // "controller 2" shows the status of the third controller was read too.
    EXPECT_TRUE(m_logs.contains("controller 2"));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(vhci_driver->idev[i].port, i);
        EXPECT_EQ(vhci_driver->idev[i].status, static_cast<uint32_t>(VDEV_ST_NULL));
        // Each controller's pair is expected as one high-speed then one super-speed port, so even
        // indices are high speed.
        EXPECT_EQ(vhci_driver->idev[i].hub, i % 2 == 0 ? HUB_SPEED_HIGH : HUB_SPEED_SUPER);
    }
}

TEST_F(VhciDriverTest, CloseWithoutOpenDoesNothing) {
    usbip_vhci_driver_close();
    EXPECT_EQ(vhci_driver, nullptr);
    // Nothing is logged either.
    EXPECT_TRUE(m_logs.records().empty());
}

TEST_F(VhciDriverTest, RefreshReadsTheStatusAgain) {
    VhciFixture vhci(m_sysfs, "2", {vhciStatusText(vhciFreePorts(0, 2))});
    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    // The status changes after open, so the refresh has to read it again to see the not-assigned
    // port.
    vhci.setStatus(0, vhciStatusText({{"hs", 0, VDEV_ST_NOTASSIGNED}, {"ss", 1}}));

    EXPECT_EQ(usbip_vhci_refresh_device_list(), 0);
    EXPECT_EQ(vhci_driver->idev[0].status, static_cast<uint32_t>(VDEV_ST_NOTASSIGNED));

    // A text without the header's line end cannot be parsed, so the refresh returns -1 and logs
    // its failure.
    vhci.setStatus(0, "no header end");
    EXPECT_EQ(usbip_vhci_refresh_device_list(), -1);
    EXPECT_TRUE(m_logs.contains("failed to refresh device list"));
}

TEST_F(VhciDriverTest, RefreshWithoutOpenDriverFails) {
    // No driver is open, so vhci_driver is null.
    EXPECT_EQ(usbip_vhci_refresh_device_list(), -1);
}

// ---------------------------------------------------------------------------
// Choosing a free port.

struct FreePortCase {
    const char* name;
    uint32_t speed;
    // Entries in status-line order, which need not follow port numbers.
    std::vector<VhciPort> ports; // of a driver with four ports
    int expected;
};

void PrintTo(const FreePortCase& c, std::ostream* os) {
    *os << c.name;
}

class VhciFreePortTest : public VhciDriverTest,
                         public ::testing::WithParamInterface<FreePortCase> {};

// Ports given only by hub and number keep the default status, which counts as free; the _BUSY ones
// are not-assigned and so taken.
const VhciPort HS0{"hs", 0}, HS1{"hs", 1}, SS2{"ss", 2}, SS3{"ss", 3};
const VhciPort HS0_BUSY{"hs", 0, VDEV_ST_NOTASSIGNED}, HS1_BUSY{"hs", 1, VDEV_ST_NOTASSIGNED};
const VhciPort SS2_BUSY{"ss", 2, VDEV_ST_NOTASSIGNED}, SS3_BUSY{"ss", 3, VDEV_ST_NOTASSIGNED};

// Only USB_SPEED_SUPER is matched to the super-speed hub here; super-speed-plus and full speed get
// a high-speed port.
const FreePortCase FREE_PORTS[] = {
    {"SuperSpeedOnSuperSpeedHub", USB_SPEED_SUPER, {HS0, HS1, SS2, SS3}, 2},
    {"HighSpeedOnHighSpeedHub", USB_SPEED_HIGH, {SS2, SS3, HS0, HS1}, 0},
    {"SuperSpeedPlusOnHighSpeedHub", USB_SPEED_SUPER_PLUS, {HS0, HS1, SS2, SS3}, 0},
    {"FullSpeedOnHighSpeedHub", USB_SPEED_FULL, {HS0, HS1, SS2, SS3}, 0},
    {"FirstFreeOneTaken", USB_SPEED_HIGH, {HS0_BUSY, HS1, SS2, SS3}, 1},
    {"SecondSuperSpeedPort", USB_SPEED_SUPER, {HS0, HS1, SS2_BUSY, SS3}, 3},
    {"NoneFreeOnTheRightHub", USB_SPEED_SUPER, {HS0, HS1, SS2_BUSY, SS3_BUSY}, -1},
    {"HighSpeedHubFull", USB_SPEED_HIGH, {HS0_BUSY, HS1_BUSY, SS2, SS3}, -1},
    // Port 0 named by no line keeps a zeroed record: high-speed hub, status 0, not free.
    {"UnnamedPortNeverFree", USB_SPEED_HIGH, {HS1_BUSY, SS2, SS3}, -1},
};

TEST_P(VhciFreePortTest, TakesTheFirstFreePortOfTheRightHub) {
    const auto& c = GetParam();
    // One controller, four ports, laid out as the case lists them.
    VhciFixture vhci(m_sysfs, "4", {vhciStatusText(c.ports)});
    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    EXPECT_EQ(usbip_vhci_get_free_port(c.speed), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Vhci, VhciFreePortTest, ::testing::ValuesIn(FREE_PORTS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VhciDriverTest, NoFreePortOnADriverWithoutPorts) {
    EXPECT_EQ(usbip_vhci_get_free_port(USB_SPEED_HIGH), -1); // none open

    // A zeroed driver has nports 0, so no port can be offered; it is unhooked before free so
    // TearDown's close never sees it.
    auto* empty = static_cast<usbip_vhci_driver*>(calloc(1, sizeof(usbip_vhci_driver)));
    vhci_driver = empty;
    EXPECT_EQ(usbip_vhci_get_free_port(USB_SPEED_HIGH), -1);
    EXPECT_EQ(usbip_vhci_get_free_port(USB_SPEED_SUPER), -1);
    vhci_driver = nullptr;
    free(empty);
}

// ---------------------------------------------------------------------------
// The attach and detach attributes.

TEST_F(VhciDriverTest, AttachAndDetachWriteTheirAttributes) {
    VhciFixture vhci(m_sysfs, "2", {vhciStatusText(vhciFreePorts(0, 2))});
    ASSERT_EQ(usbip_vhci_driver_open(), 0);

    // Port 1, sockfd 7, bus 3, device 2: the written devid is (3 << 16) | 2 = 196610, followed by
    // the speed value 3 of USB_SPEED_HIGH.
    EXPECT_EQ(usbip_vhci_attach_device(1, 7, 3, 2, USB_SPEED_HIGH), 0);
    EXPECT_EQ(vhci.attachWritten(), "1 7 196610 3");
    EXPECT_TRUE(m_logs.contains("writing: 1 7 196610 3"));
    EXPECT_TRUE(m_logs.contains("attach attribute path: /sys/devices/platform/vhci_hcd.0/attach"));
    EXPECT_TRUE(m_logs.contains("attached port: 1"));

    EXPECT_EQ(usbip_vhci_detach_device(1), 0);
    EXPECT_EQ(vhci.detachWritten(), "1");
    EXPECT_TRUE(m_logs.contains("detach attribute path: /sys/devices/platform/vhci_hcd.0/detach"));
    EXPECT_TRUE(m_logs.contains("detached port: 1"));
}

TEST_F(VhciDriverTest, FailedAttributeWritesAreReported) {
    VhciFixture vhci(m_sysfs, "2", {vhciStatusText(vhciFreePorts(0, 2))});
    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    // Writes to attach fail and the detach file is gone, so each call's write fails and neither
    // logs success.
    m_sysfs.breakWrites(VhciFixture::file("attach"));
    m_sysfs.remove(VhciFixture::file("detach"));

    // attach_device2 takes the devid already combined, here bus 1, device 2.
    EXPECT_EQ(usbip_vhci_attach_device2(0, 7, 0x10002, USB_SPEED_HIGH), -1);
    EXPECT_EQ(usbip_vhci_detach_device(0), -1);
    EXPECT_FALSE(m_logs.contains("attached port: 0"));
    EXPECT_FALSE(m_logs.contains("detached port: 0"));
    EXPECT_TRUE(m_logs.contains("write_sysfs_attribute failed"));
}

// ---------------------------------------------------------------------------
// Dumping a port.

struct DumpCase {
    const char* name;
    std::optional<std::string> record; // content of /var/run/vhci_hcd/port1; none: no file
    std::vector<std::string> errors;
    std::string remoteLine;
};

void PrintTo(const DumpCase& c, std::ostream* os) {
    *os << c.name;
}

class VhciDumpTest : public VhciDriverTest, public ::testing::WithParamInterface<DumpCase> {};

// Printed in place of the remote side whenever the record cannot be read.
const char FALLBACK[] = "       3-1 -> unknown host, remote port and remote busid\n";

// A record must hold host, service and bus ID on one line that ends in a newline; the errors are
// the failing steps as logged, innermost first.
const DumpCase DUMPS[] = {
    {"TwoFieldRecordAsWritten", "3240 1-1\n", {"read_record"}, FALLBACK},
    {"ThreeFieldRecord", "10.0.0.2 3240 1-1\n", {}, "       3-1 -> usbip://10.0.0.2:3240/1-1\n"},
    {"NoRecord", std::nullopt, {"fopen", "read_record"}, FALLBACK},
    {"EmptyRecord", "", {"fgets", "read_record"}, FALLBACK},
    {"ServiceTooLong", "h 0123456789012345678901234567890123 1-1\n", {"read_record"}, FALLBACK},
    {"NoLineEnd", "h 3240 1-1", {"read_record"}, FALLBACK},
    {"EmptyParts", "  \n", {"sscanf", "read_record"}, FALLBACK},
};

TEST_P(VhciDumpTest, PrintsThePortAndItsRecord) {
    // The test writes a connection record under /var/run, which it only does where that is
    // private.
    if (!VAR_RUN_PRIVATE)
        GTEST_SKIP() << "no private /var/run for connection records";
    const auto& c = GetParam();
    VhciFixture vhci(m_sysfs, "2",
                     {vhciStatusText({{"hs", 0}, usedPort(1, "hs", "3-1", 0x30002)})});
    vhci.addImportedDevice(FakeUsbDevice("3-1")
                               .devpath("/devices/platform/vhci_hcd.0/usb3/3-1")
                               .ids(0x1234, 0x5678)
                               .speed("480"));
    if (c.record) {
        // The result is not checked: the directory may already exist.
        mkdir(VHCI_STATE_PATH, 0700);
        std::ofstream(VHCI_STATE_PATH "/port1") << *c.record;
    }
    ASSERT_EQ(usbip_vhci_driver_open(), 0);
    // Cleared so only the dump's own error lines are compared.
    m_logs.clear();

    char product[100];
    // The expected product line comes from this call with the same ids, so the test does not
    // depend on which names are known.
    usbip_names_get_product(product, sizeof(product), 0x1234, 0x5678);

    ::testing::internal::CaptureStdout();
    // The dump prints to stdout, which is captured.
    EXPECT_EQ(usbip_vhci_imported_device_dump(&vhci_driver->idev[1]), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();

    // The port number prints as two digits, and devid 0x30002 prints as remote bus 003, device
    // 002.
    EXPECT_EQ(out, "Port 01: <Port in Use> at High Speed(480Mbps)\n"
                   "       " +
                       std::string(product) + "\n" + c.remoteLine +
                       "           -> remote bus/dev 003/002\n");
    EXPECT_EQ(errorsOf(m_logs), c.errors);
}

INSTANTIATE_TEST_SUITE_P(Vhci, VhciDumpTest, ::testing::ValuesIn(DUMPS),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VhciDriverTest, DumpOfAFreeOrInitializingPortPrintsNothing) {
    // Neither a free port nor one not yet assigned prints or logs anything.
    for (uint32_t status : {VDEV_ST_NULL, VDEV_ST_NOTASSIGNED}) {
        usbip_imported_device idev{};
        idev.status = status;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(usbip_vhci_imported_device_dump(&idev), 0);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    }
    EXPECT_TRUE(m_logs.records().empty());
}

} // namespace
} // namespace telvaron::test
