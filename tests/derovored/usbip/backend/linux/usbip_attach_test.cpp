// Importing a device over a socketpair against a scripted exporting side, attaching it
// to a fake vhci_hcd and recording the connection.
#include "derovored/usbip/backend/linux/usbip_attach.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "derovored/usbip/backend/linux/usbip_network.h"
#include "derovored/usbip/backend/linux/vhci_driver.h"
#include "tests/support/log_capture.h"
#include "tests/support/vhci_fixture.h"

// The binary is linked with --wrap for write_sysfs_attribute, so a test can make the
// kernel's answer to an attach write fail (EBUSY cannot be provoked on umockdev's files).
using WriteAttribute = std::function<int(const char*, const char*, size_t)>;
// The hook used by the wrapper below. While it is empty, writes reach the real function. TearDown
// clears it so one test's hook never carries into the next.
WriteAttribute g_writeAttribute;

extern "C" int __real__Z21write_sysfs_attributePKcS0_m(const char* path, const char* value,
                                                       size_t len);
// Every attribute write in the binary passes through here: to the test's hook when one is set,
// otherwise unchanged to the real function.
extern "C" int __wrap__Z21write_sysfs_attributePKcS0_m(const char* path, const char* value,
                                                       size_t len) {
    if (g_writeAttribute)
        return g_writeAttribute(path, value, len);
    return __real__Z21write_sysfs_attributePKcS0_m(path, value, len);
}

namespace telvaron::test {
namespace {

// Evaluated once during static initialisation. When it is false, AttachTest::SetUp skips every
// attach test.
const bool VAR_RUN_PRIVATE = isolateVarRun();

const char BUSID[] = "1-1";

// A missing file gives an empty range, so this returns "" rather than failing.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the record an exporter would send. snprintf cuts path and busid to their field sizes. The
// default bus 3 and device 5 become devid 0x30005 in the HighSpeedDevice case.
usbip_usb_device exportedDevice(const char* busid, uint32_t speed, uint32_t busnum = 3,
                                uint32_t devnum = 5) {
    usbip_usb_device udev{};
    std::snprintf(udev.path, sizeof(udev.path), "/sys/devices/pci0000:00/usb1/%s", busid);
    std::snprintf(udev.busid, sizeof(udev.busid), "%s", busid);
    udev.busnum = busnum;
    udev.devnum = devnum;
    udev.speed = speed;
    udev.idVendor = 0x0781;
    udev.idProduct = 0x5567;
    return udev;
}

// The exporting end of a socketpair. Replies are written before the import runs; the
// socket buffer holds them until the importer reads.
class ScriptedExporter {
public:
    // The importer end (fds[0]) goes to attach_device; the test keeps the exporter end (fds[1]) to
    // script replies and read back requests.
    ScriptedExporter() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        m_importer = fds[0];
        m_exporter = fds[1];
    }
    // closeFd skips descriptors already set to -1, so a socket closed earlier by vanish is not
    // closed a second time.
    ~ScriptedExporter() {
        closeFd(m_importer);
        closeFd(m_exporter);
    }

    int importerFd() const { return m_importer; }

    // Every field is converted to network byte order, as the importer expects on the wire.
    void header(uint16_t code, uint32_t status, uint16_t version = USBIP_VERSION) {
        op_common op{htons(version), htons(code), htonl(status)};
        send(&op, sizeof(op));
    }
    // The record is packed with usbip_net_pack_usb_device before sending. A len shorter than the
    // struct sends only its first len bytes, which is how RecordCutShort sends a 100-byte record.
    void record(usbip_usb_device udev, size_t len = sizeof(usbip_usb_device)) {
        usbip_net_pack_usb_device(1, &udev);
        send(&udev, len);
    }
    // A successful reply: status 0 followed by the full device record.
    void importReply(const usbip_usb_device& udev) {
        header(OP_REP_IMPORT, 0);
        record(udev);
    }
    // Nothing more comes from the exporter; the importer can still send.
    void endReplies() { shutdown(m_exporter, SHUT_WR); }
    // Closing the exporter end makes the importer's first send fail, which ExporterGone expects to
    // show up as "send op_common".
    void vanish() { closeFd(m_exporter); }

    // Drains without blocking until recv reports end of stream or no more data. The result is
    // everything the importer has sent so far.
    std::vector<uint8_t> received() {
        std::vector<uint8_t> out;
        uint8_t buf[512];
        ssize_t n;
        while ((n = recv(m_exporter, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

private:
    // Replies are queued before anyone reads, so a short send would leave the importer with a
    // partial script; it throws instead.
    void send(const void* data, size_t len) {
        if (::send(m_exporter, data, len, MSG_NOSIGNAL) != static_cast<ssize_t>(len))
            throw std::runtime_error("scripted send");
    }
    static void closeFd(int& fd) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }

    int m_importer = -1;
    int m_exporter = -1;
};

// Expected request bytes: the eight fixed header bytes as listed, then a zero-filled bus-ID field
// of SYSFS_BUS_ID_SIZE bytes. At most SYSFS_BUS_ID_SIZE - 1 bytes of the busid are copied, so the
// field always ends in a zero byte.
std::vector<uint8_t> importRequestBytes(const char* busid) {
    std::vector<uint8_t> out = {0x00, 0x01, 0x80, 0x03, 0x00, 0x00, 0x00, 0x00};
    std::vector<uint8_t> field(SYSFS_BUS_ID_SIZE, 0);
    std::memcpy(field.data(), busid, std::min(std::strlen(busid), SYSFS_BUS_ID_SIZE - 1));
    out.insert(out.end(), field.begin(), field.end());
    return out;
}

class AttachTest : public ::testing::Test {
protected:
    // Without a private /var/run, connection records would land in the real directory, so the test
    // is skipped. Records left by an earlier test are cleared first.
    void SetUp() override {
        if (!VAR_RUN_PRIVATE)
            GTEST_SKIP() << "no private /var/run for connection records";
        clearVhciRecords();
    }
    // Closing the driver here covers tests that end before attach_device releases it. Resetting
    // the hook keeps a BusyPortTest hook from reaching later tests.
    void TearDown() override {
        g_writeAttribute = nullptr;
        usbip_vhci_driver_close();
    }

    // Four ports: 0 and 1 on the high-speed hub, 2 and 3 on the super-speed hub.
    void addVhci(const std::vector<VhciPort>& ports = vhciFreePorts(0, 4)) {
        // The fixture is optional so NoVhciDriver can run with no vhci_hcd present. Its status
        // text is built from the given ports.
        m_vhci.emplace(m_sysfs, "4", std::vector<std::string>{vhciStatusText(ports)});
    }

    // attach_device takes a mutable char*, so the busid is copied into a string first. The result
    // port is written into m_port.
    int attach(const char* busid = BUSID) {
        std::string text = busid;
        return attach_device(m_exporter.importerFd(), text.data(), &m_port);
    }

    SysfsFixture m_sysfs;
    std::optional<VhciFixture> m_vhci;
    LogCapture m_logs;
    ScriptedExporter m_exporter;
    // Failing attaches must leave this marker untouched; a successful one overwrites it with the
    // chosen port.
    int m_port = 77;
};

// ---------------------------------------------------------------------------
// Imports that fail: -1, nothing attached, nothing recorded.

struct ImportFailureCase {
    const char* name;
    std::function<void(ScriptedExporter&)> exporter;
    std::vector<std::string> errors;
    // Whether the "available ports: 4" line is expected, which shows the vhci driver was opened.
    // Every case below expects false.
    bool driverOpened;
};

void PrintTo(const ImportFailureCase& c, std::ostream* os) {
    *os << c.name;
}

// The exporter answers with only a header carrying a nonzero status and no device record. The
// importer must log the text for that status.
ImportFailureCase statusCase(const char* name, uint32_t status, const char* text) {
    return {name,
            [status](ScriptedExporter& e) { e.header(OP_REP_IMPORT, status); },
            {std::string("Attach Request for 1-1 failed - ") + text + "\n"},
            false};
}

// Every case fails before any port is used: the marker stays 77, nothing is written to attach, and
// no record directory appears.
const ImportFailureCase IMPORT_FAILURES[] = {
    {"ReplyNamesAnotherBusId",
     [](ScriptedExporter& e) { e.importReply(exportedDevice("1-2", USB_SPEED_HIGH)); },
     {"recv different busid 1-2"},
     false},
    {"ReplyNamesAForgedLogLine",
     [](ScriptedExporter& e) {
         // The busid carries a newline and an escape byte. The expected log shows them as \x0a and
         // \x1b, so control bytes from the peer never reach the log raw.
         e.importReply(exportedDevice("\n[2026-01-01 00:00:00.000] FO\x1b", USB_SPEED_HIGH));
     },
     {"recv different busid \\x0a[2026-01-01 00:00:00.000] FO\\x1b"},
     false},
    statusCase("StatusRequestFailed", 1, "Request Failed"),
    statusCase("StatusDeviceBusy", 2, "Device busy (exported)"),
    statusCase("StatusDeviceError", 3, "Device in error state"),
    statusCase("StatusDeviceNotFound", 4, "Device not found"),
    {"ReplyWithAnotherCode",
     [](ScriptedExporter& e) { e.header(OP_REP_DEVLIST, 0); },
     {"Attach Request for 1-1 failed - Unexpected response\n"},
     false},
    {"NoReplyAtAll",
     [](ScriptedExporter& e) { e.endReplies(); },
     {"Attach Request for 1-1 failed - no valid reply header\n"},
     false},
    {"ReplyOfAnotherVersion",
     [](ScriptedExporter& e) { e.header(OP_REP_IMPORT, 0, 0x0111); },
     {"USBIP Kernel and tool version mismatch: 273 1:",
      "Attach Request for 1-1 failed - no valid reply header\n"},
     false},
    {"RecordCutShort",
     [](ScriptedExporter& e) {
         // A valid header followed by a record cut to 100 bytes. The write side is then shut so
         // the importer's read meets end of stream instead of blocking.
         e.header(OP_REP_IMPORT, 0);
         e.record(exportedDevice(BUSID, USB_SPEED_HIGH), 100);
         e.endReplies();
     },
     {"recv op_import_reply"},
     false},
    {"ExporterGone", [](ScriptedExporter& e) { e.vanish(); }, {"send op_common"}, false},
};

class ImportFailureTest : public AttachTest,
                          public ::testing::WithParamInterface<ImportFailureCase> {};

// The script is queued before attach runs; the socket buffer holds it until the importer reads.
TEST_P(ImportFailureTest, FailsWithItsMessage) {
    const auto& c = GetParam();
    addVhci();
    c.exporter(m_exporter);

    EXPECT_EQ(attach(), -1);
    EXPECT_EQ(m_port, 77);
    EXPECT_EQ(errorsOf(m_logs), c.errors);
    EXPECT_EQ(m_logs.contains("available ports: 4"), c.driverOpened);
    EXPECT_EQ(m_vhci->attachWritten(), "");
    EXPECT_FALSE(std::filesystem::exists(VHCI_STATE_PATH));
    // vhci_driver must be null again, so no failure path leaves the driver open.
    EXPECT_EQ(vhci_driver, nullptr);
}

// Each test instance is named after its case, so failures name the scenario.
INSTANTIATE_TEST_SUITE_P(Attach, ImportFailureTest, ::testing::ValuesIn(IMPORT_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

// After a good reply, the vhci side fails.
struct VhciFailureCase {
    const char* name;
    bool withVhci;
    std::vector<VhciPort> ports;
    // When set, writes to the vhci attach file are made to fail.
    bool breakAttach;
    std::vector<std::string> errors;
};

void PrintTo(const VhciFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class VhciFailureTest : public AttachTest, public ::testing::WithParamInterface<VhciFailureCase> {};

// NoVhciDriver has no fixture, so the udev lookup fails. In NoFreeHighSpeedPort both high-speed
// ports are VDEV_ST_NOTASSIGNED; the super-speed ports are free but do not suit a high-speed
// device. AttachWriteFails breaks the attach file.
const VhciFailureCase VHCI_FAILURES[] = {
    {"NoVhciDriver",
     false,
     {},
     false,
     {"udev_device_new_from_subsystem_sysname failed", "open vhci_driver (is vhci_hcd loaded?)"}},
    {"NoFreeHighSpeedPort",
     true,
     {{"hs", 0, VDEV_ST_NOTASSIGNED}, {"hs", 1, VDEV_ST_NOTASSIGNED}, {"ss", 2}, {"ss", 3}},
     false,
     {"no free port"}},
    {"AttachWriteFails", true, vhciFreePorts(0, 4), true, {"import device"}},
};

// A good import reply comes first, so each case fails on the vhci side. The driver and the udev
// context must both be released afterwards.
TEST_P(VhciFailureTest, FailsAndClosesTheDriver) {
    const auto& c = GetParam();
    if (c.withVhci)
        addVhci(c.ports);
    if (c.breakAttach)
        m_sysfs.breakWrites(VhciFixture::file("attach"));
    m_exporter.importReply(exportedDevice(BUSID, USB_SPEED_HIGH));

    EXPECT_EQ(attach(), -1);
    EXPECT_EQ(m_port, 77);
    EXPECT_EQ(errorsOf(m_logs), c.errors);
    EXPECT_EQ(vhci_driver, nullptr);
    EXPECT_EQ(udev_context, nullptr);
    EXPECT_FALSE(std::filesystem::exists(VHCI_STATE_PATH));
}

INSTANTIATE_TEST_SUITE_P(Attach, VhciFailureTest, ::testing::ValuesIn(VHCI_FAILURES),
                         [](const auto& info) { return std::string(info.param.name); });

// A negative socket is refused as a failed connection before anything else runs, and the port
// marker stays 77.
TEST_F(AttachTest, NegativeSocketIsRefused) {
    addVhci();
    std::string busid = BUSID;
    EXPECT_EQ(attach_device(-1, busid.data(), &m_port), -1);
    EXPECT_EQ(errorsOf(m_logs), std::vector<std::string>{"tcp connect"});
    EXPECT_EQ(m_port, 77);
}

// ---------------------------------------------------------------------------
// Imports that succeed.

struct ImportCase {
    const char* name;
    usbip_usb_device device;
    int port;
    // The devid is (busnum & 0xff) << 16 | (devnum & 0xff). Bus 3 and device 5 give 0x30005; bus
    // 0x1ff and device 0x1234 give 0xff0034.
    uint32_t devid;
};

void PrintTo(const ImportCase& c, std::ostream* os) {
    *os << c.name;
}

class ImportTest : public AttachTest, public ::testing::WithParamInterface<ImportCase> {};

// High- and full-speed devices both take port 0, the first port on the high-speed hub. A
// super-speed device takes port 2, the first port on the super-speed hub.
const ImportCase IMPORTS[] = {
    {"HighSpeedDevice", exportedDevice(BUSID, USB_SPEED_HIGH, 3, 5), 0, 0x30005},
    {"SuperSpeedDevice", exportedDevice(BUSID, USB_SPEED_SUPER, 2, 4), 2, 0x20004},
    {"FullSpeedDevice", exportedDevice(BUSID, USB_SPEED_FULL, 1, 9), 0, 0x10009},
    // Bus and device numbers travel in 8 bits each.
    {"NumbersCutToEightBits", exportedDevice(BUSID, USB_SPEED_HIGH, 0x1ff, 0x1234), 0, 0xff0034},
};

// On success the importer must have sent exactly one request. The attach write must name the port,
// the socket, the devid and the speed. A connection record must exist for the port.
TEST_P(ImportTest, AttachesAndRecordsTheConnection) {
    const auto& c = GetParam();
    addVhci();
    m_exporter.importReply(c.device);

    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(m_port, c.port);
    EXPECT_TRUE(errorsOf(m_logs).empty());
    EXPECT_EQ(m_exporter.received(), importRequestBytes(BUSID));
    // The numbers are written in decimal, so HighSpeedDevice's devid 0x30005 appears as 196613.
    EXPECT_EQ(m_vhci->attachWritten(),
              std::to_string(c.port) + " " + std::to_string(m_exporter.importerFd()) + " " +
                  std::to_string(c.devid) + " " + std::to_string(c.device.speed));
    EXPECT_TRUE(m_logs.contains("got free port " + std::to_string(c.port)));

    // Records are named port<N> under VHCI_STATE_PATH and hold the current port text and the
    // busid. Both the directory and the file must have mode 0700.
    const std::string record = VHCI_STATE_PATH "/port" + std::to_string(c.port);
    EXPECT_EQ(readFile(record), "3240 1-1\n");
    struct stat st {};
    ASSERT_EQ(stat(VHCI_STATE_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The connection now belongs to the kernel: still open.
    EXPECT_NE(fcntl(m_exporter.importerFd(), F_GETFD), -1);
    // The attach succeeds and still releases the driver and the udev context.
    EXPECT_EQ(vhci_driver, nullptr);
    EXPECT_EQ(udev_context, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Attach, ImportTest, ::testing::ValuesIn(IMPORTS),
                         [](const auto& info) { return std::string(info.param.name); });

// A 40-character busid is cut in the request, as importRequestBytes shows. The status-4 reply ends
// the attach right after the request is sent.
TEST_F(AttachTest, LongBusIdIsSentAsItsFirst31Characters) {
    addVhci();
    const std::string longId(40, '7');
    m_exporter.header(OP_REP_IMPORT, 4);

    EXPECT_EQ(attach(longId.c_str()), -1);
    EXPECT_EQ(m_exporter.received(), importRequestBytes(longId.c_str()));
}

// The old port0 text is longer than the new one, so an exact match proves the file was truncated,
// not overwritten in place. port3 belongs to another connection and must survive.
TEST_F(AttachTest, RecordReplacesAnOlderOneAndKeepsOthers) {
    addVhci();
    std::filesystem::create_directory(VHCI_STATE_PATH);
    std::ofstream(VHCI_STATE_PATH "/port0") << "old record that is longer than the new one\n";
    std::ofstream(VHCI_STATE_PATH "/port3") << "3240 2-1\n";
    m_exporter.importReply(exportedDevice(BUSID, USB_SPEED_HIGH));

    ASSERT_EQ(attach(), 0);
    EXPECT_EQ(readFile(VHCI_STATE_PATH "/port0"), "3240 1-1\n");
    EXPECT_EQ(readFile(VHCI_STATE_PATH "/port3"), "3240 2-1\n");
}

// The port text is restored before the assertion, so a failure here cannot leave "4000" behind for
// later tests that expect "3240".
TEST_F(AttachTest, RecordCarriesTheCurrentPortText) {
    addVhci();
    usbip_setup_port_number("4000");
    m_exporter.importReply(exportedDevice(BUSID, USB_SPEED_HIGH));

    const int rc = attach();
    usbip_setup_port_number("3240");
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(readFile(VHCI_STATE_PATH "/port0"), "4000 1-1\n");
}

// A plain file sits where the record directory belongs, so the record cannot be written.
// attach_device then returns -1, but m_port is already 0 and the attach write to port 0 has
// happened.
TEST_F(AttachTest, UnrecordableConnectionStillLeavesThePortAttached) {
    addVhci();
    std::ofstream(VHCI_STATE_PATH) << "a file where the folder belongs";
    m_exporter.importReply(exportedDevice(BUSID, USB_SPEED_HIGH));

    EXPECT_EQ(attach(), -1);
    EXPECT_EQ(errorsOf(m_logs), std::vector<std::string>{"record connection"});
    EXPECT_EQ(m_port, 0);
    EXPECT_EQ(m_vhci->attachWritten().substr(0, 2), "0 ");
}

// ---------------------------------------------------------------------------
// A port taken by someone else between reading the status and writing attach.

struct BusyCase {
    // Used only to name the test instance.
    const char* name;
    std::vector<VhciPort> ports;
    int busyWrites;     // attach writes answered with errno before the real write
    int error;          // the errno of those answers
    bool portsTaken;    // each refused port shows up as taken in the status
    int expected;       // attach_device's result
    std::string attach; // port of the real attach write, empty: none
    std::vector<std::string> errors;
};

void PrintTo(const BusyCase& c, std::ostream* os) {
    *os << c.name;
}

class BusyPortTest : public AttachTest, public ::testing::WithParamInterface<BusyCase> {};

// NextFreePortAfterBusy: port 0 is refused and shown as taken, so the retry picks port 1.
// BusyAndNoOtherPort: the only high-speed port is taken, so no port is left. EndlessBusyIsBounded:
// the status never changes, so tries stop after one per port. OtherErrorsAreNotRetried: EACCES
// ends the attach at once.
const BusyCase BUSY_CASES[] = {
    {"NextFreePortAfterBusy", vhciFreePorts(0, 4), 1, EBUSY, true, 0, "1", {}},
    {"BusyAndNoOtherPort", {{"hs", 0}, {"ss", 1}}, 1, EBUSY, true, -1, "", {"no free port"}},
    // The status never changes: the tries end after one per port.
    {"EndlessBusyIsBounded", vhciFreePorts(0, 4), 100, EBUSY, false, -1, "", {"import device"}},
    {"OtherErrorsAreNotRetried", vhciFreePorts(0, 4), 1, EACCES, true, -1, "", {"import device"}},
};

TEST_P(BusyPortTest, ReadsThePortStatusAgain) {
    const auto& c = GetParam();
    addVhci(c.ports);
    m_exporter.importReply(exportedDevice(BUSID, USB_SPEED_HIGH));

    // A local copy of the ports, which the hook marks as taken one by one.
    std::vector<VhciPort> ports = c.ports;
    int refused = 0;
    int attachWrites = 0;
    // Counts every write that goes through the wrapper. The first busyWrites of them fail with
    // c.error, optionally after the status is rewritten to show that port as held by "3-1".
    g_writeAttribute = [&](const char* path, const char* value, size_t len) {
        attachWrites++;
        if (refused < c.busyWrites) {
            refused++;
            if (c.portsTaken) {
                // The attach text begins with the port number, so atoi reads the refused port.
                int port = std::atoi(value);
                for (auto& p : ports) {
                    if (p.port == port) {
                        p.status = VDEV_ST_USED;
                        p.lbusid = "3-1";
                    }
                }
                // Rewrites the fake status so the importer's next read sees the refused port as
                // used.
                m_vhci->setStatus(0, vhciStatusText(ports));
            }
            errno = c.error;
            return -1;
        }
        // Once the refusals are used up, the write goes to the fake attach file as normal.
        return __real__Z21write_sysfs_attributePKcS0_m(path, value, len);
    };
    // Declares the device "3-1" that refused ports are shown as holding, at a devpath under the
    // vhci platform device.
    m_vhci->addImportedDevice(
        FakeUsbDevice("3-1").devpath("/devices/platform/vhci_hcd.0/usb3/3-1"));

    EXPECT_EQ(attach(), c.expected);
    EXPECT_EQ(errorsOf(m_logs), c.errors);
    // Four ports, so at most four writes, even when EndlessBusyIsBounded asks for 100 refusals.
    EXPECT_LE(attachWrites, 4);
    const std::string written = m_vhci->attachWritten();
    // Keeps only the port before the first blank. When nothing was written, the text is "" and so
    // is the result, which matches an empty c.attach.
    EXPECT_EQ(written.substr(0, written.find(' ')), c.attach);
    EXPECT_EQ(vhci_driver, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Attach, BusyPortTest, ::testing::ValuesIn(BUSY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AttachUsageTest, PrintsTheUsageText) {
    ::testing::internal::CaptureStdout();
    // The exact text, spacing included, must match.
    usbip_attach_usage();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "usage: usbip attach <args>\n"
              "    -r, --remote=<host>      The machine with exported USB devices\n"
              "    -b, --busid=<busid>    Busid of the device on <host>\n"
              "    -d, --device=<devid>    Id of the virtual UDC on <host>\n");
}

} // namespace
} // namespace telvaron::test
