// Detaching a vhci port by its text, and the command-line front end.
#include "derovored/usbip/backend/linux/usbip_detach.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <getopt.h>
#include <string>
#include <vector>

#include "derovored/usbip/backend/linux/vhci_driver.h"
#include "tests/support/vhci_fixture.h"

namespace telvaron::test {
namespace {

// Evaluated once during static initialisation, before any test runs; when no private /var/run is
// available every DetachTest skips in SetUp instead of touching real connection records.
const bool VAR_RUN_PRIVATE = isolateVarRun();

namespace fs = std::filesystem;

// Connection records live as one file per port under VHCI_STATE_PATH; port1's record belongs to
// the import in portsWithOneImport, port3's is only created by one test.
const std::string RECORD1 = VHCI_STATE_PATH "/port1";
const std::string RECORD3 = VHCI_STATE_PATH "/port3";

// Port 1 holds an import; ports 0, 2 and 3 are free.
std::vector<VhciPort> portsWithOneImport() {
    // Four free ports are made and only index 1 marked used, which is why the error lines below
    // speak of maxports 4.
    auto ports = vhciFreePorts(0, 4);
    ports[1].status = VDEV_ST_USED;
    ports[1].speed = USB_SPEED_HIGH;
    ports[1].devid = 0x30002;
    ports[1].sockfd = 5;
    ports[1].lbusid = "3-1";
    return ports;
}

class DetachTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!VAR_RUN_PRIVATE)
            GTEST_SKIP() << "no private /var/run for connection records";
        // Leftover records are cleared first, then port1's record is written so each test can
        // check whether the detach removed it.
        clearVhciRecords();
        fs::create_directory(VHCI_STATE_PATH);
        std::ofstream(RECORD1) << "3240 1-1\n";
    }
    // Closes the vhci driver after every test, so a driver a test left open cannot carry over to
    // the next one.
    void TearDown() override { usbip_vhci_driver_close(); }

    // Must run before detaching for the driver to be found; NoVhciDriver shows what happens when
    // it is left out.
    void addVhci() {
        m_vhci.emplace(m_sysfs, "4",
                       std::vector<std::string>{vhciStatusText(portsWithOneImport())});
        m_vhci->addImportedDevice(
            FakeUsbDevice("3-1").devpath("/devices/platform/vhci_hcd.0/usb3/3-1"));
    }

    // detach_port takes a mutable char*, so the text is copied into a local string first.
    int detach(const std::string& port) {
        std::string text = port;
        return detach_port(text.data());
    }

    SysfsFixture m_sysfs;
    std::optional<VhciFixture> m_vhci;
    LogCapture m_logs;
};

// ---------------------------------------------------------------------------
// Texts that name no port: refused before anything is opened.

class InvalidPortTextTest : public DetachTest, public ::testing::WithParamInterface<const char*> {};

// A refused text logs only "invalid port ..." and returns -1 before the driver opens: no
// "available ports" line, nothing written to detach, and the record stays.
TEST_P(InvalidPortTextTest, IsRefusedWithoutOpeningTheDriver) {
    addVhci();
    EXPECT_EQ(detach(GetParam()), -1);
    EXPECT_EQ(errorsOf(m_logs),
              std::vector<std::string>{"invalid port " + std::string(GetParam())});
    EXPECT_FALSE(m_logs.contains("available ports: 4"));
    EXPECT_EQ(m_vhci->detachWritten(), "");
    EXPECT_TRUE(fs::exists(RECORD1));
}

INSTANTIATE_TEST_SUITE_P(Detach, InvalidPortTextTest,
                         ::testing::Values("1a", "-1", "+1", " 1", "1 ", "0x1", ""));

// ---------------------------------------------------------------------------
// Texts that name a port.

struct DetachCase {
    const char* name;
    std::string port;
    int result;
    std::vector<std::string> errors;
    std::string infoLine;    // the detach's own info line, empty: none
    std::string detachWrite; // text written to "detach"
    bool recordRemains;
};

void PrintTo(const DetachCase& c, std::ostream* os) {
    *os << c.name;
}

class DetachPortTest : public DetachTest, public ::testing::WithParamInterface<DetachCase> {};

// Leading zeros are accepted and the port goes to detach in plain decimal; a free port succeeds
// with no write and keeps its record; a port at or above maxports fails with an "Invalid port"
// error and no write.
const DetachCase DETACH_CASES[] = {
    {"UsedPort", "1", 0, {}, "Port 1 is now detached!\n", "1", false},
    {"UsedPortWithLeadingZeros", "001", 0, {}, "Port 1 is now detached!\n", "1", false},
    {"FreePort", "2", 0, {}, "Port 2 is already detached!\n", "", true},
    {"UnknownPort", "9", -1, {"Invalid port 9 > maxports 4"}, "", "", true},
    // The number is taken in its low 8 bits: 258 names port 2.
    {"NumberBeyond8Bits", "258", 0, {}, "Port 2 is already detached!\n", "", true},
    {"HugeNumber",
     "99999999999999999999",
     -1,
     {"Invalid port 99999999999999999999 > maxports 4"},
     "",
     "",
     true},
};

// Whatever the outcome, the record and its folder share one fate, and detach_port has released
// both the driver and the udev context before it returns.
TEST_P(DetachPortTest, DetachesOnlyAUsedPort) {
    const auto& c = GetParam();
    addVhci();

    EXPECT_EQ(detach(c.port), c.result);
    EXPECT_EQ(errorsOf(m_logs), c.errors);
    if (!c.infoLine.empty()) {
        EXPECT_TRUE(m_logs.contains(c.infoLine)) << c.infoLine;
    }
    EXPECT_EQ(m_vhci->detachWritten(), c.detachWrite);
    EXPECT_EQ(fs::exists(RECORD1), c.recordRemains);
    // The folder goes with its last record.
    EXPECT_EQ(fs::exists(VHCI_STATE_PATH), c.recordRemains);
    EXPECT_EQ(vhci_driver, nullptr);
    EXPECT_EQ(udev_context, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Detach, DetachPortTest, ::testing::ValuesIn(DETACH_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DetachTest, OtherRecordsKeepTheFolder) {
    addVhci();
    // A second record for port 3 must keep the folder alive after port 1's record is removed.
    std::ofstream(RECORD3) << "3240 2-1\n";

    EXPECT_EQ(detach("1"), 0);
    EXPECT_FALSE(fs::exists(RECORD1));
    EXPECT_TRUE(fs::exists(RECORD3));
}

TEST_F(DetachTest, UsedPortWithoutRecordIsDetached) {
    addVhci();
    // With the whole record folder gone, the detach write still happens and the call still
    // succeeds.
    fs::remove_all(VHCI_STATE_PATH);

    EXPECT_EQ(detach("1"), 0);
    EXPECT_EQ(m_vhci->detachWritten(), "1");
}

TEST_F(DetachTest, RefusedDetachWriteIsReported) {
    addVhci();
    // A refused write to detach gives -1 and an error line, and the success line is never logged.
    m_sysfs.breakWrites(VhciFixture::file("detach"));

    EXPECT_EQ(detach("1"), -1);
    EXPECT_EQ(errorsOf(m_logs), std::vector<std::string>{"Port 1 detach request failed!\n"});
    EXPECT_FALSE(m_logs.contains("Port 1 is now detached!\n"));
}

TEST_F(DetachTest, NoVhciDriver) {
    // With no vhci fixture added, the open fails with two error lines, returns -1 and leaves the
    // record alone.
    EXPECT_EQ(detach("1"), -1);
    EXPECT_EQ(errorsOf(m_logs),
              (std::vector<std::string>{"udev_device_new_from_subsystem_sysname failed",
                                        "open vhci_driver (is vhci_hcd loaded?)"}));
    EXPECT_TRUE(fs::exists(RECORD1));
}

// ---------------------------------------------------------------------------
// The front end.

const char DETACH_USAGE[] = "usage: usbip detach <args>\n"
                            "    -p, --port=<port>    vhci_hcd port the device is on\n";

struct FrontEndCase {
    const char* name;
    std::vector<std::string> args;
    int result;
    bool usage;
    std::string detachWrite;
};

void PrintTo(const FrontEndCase& c, std::ostream* os) {
    *os << c.name;
}

class DetachFrontEndTest : public DetachTest, public ::testing::WithParamInterface<FrontEndCase> {};

// Short and long forms of -p, joined or separate, all reach the same detach; no option, an unknown
// option or a missing argument prints the usage and returns -1, while a bad port text fails
// without printing it.
const FrontEndCase FRONT_END_CASES[] = {
    {"ShortOption", {"detach", "-p", "1"}, 0, false, "1"},
    {"ShortOptionJoined", {"detach", "-p1"}, 0, false, "1"},
    {"LongOption", {"detach", "--port=1"}, 0, false, "1"},
    {"LongOptionSeparate", {"detach", "--port", "1"}, 0, false, "1"},
    {"InvalidPortText", {"detach", "-p", "x"}, -1, false, ""},
    {"NoOption", {"detach"}, -1, true, ""},
    {"UnknownOption", {"detach", "-x"}, -1, true, ""},
    {"MissingArgument", {"detach", "-p"}, -1, true, ""},
};

TEST_P(DetachFrontEndTest, DetachesTheNamedPortOrPrintsTheUsage) {
    const auto& c = GetParam();
    addVhci();
    // argv needs mutable strings and a trailing null like a real argv, so it points into a local
    // copy of the arguments.
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    // With glibc, optind 0 makes getopt fully reinitialise between cases in one process, and
    // opterr 0 stops it printing its own messages into the captured stdout.
    optind = 0;
    opterr = 0;

    ::testing::internal::CaptureStdout();
    EXPECT_EQ(usbip_detach(static_cast<int>(args.size()), argv.data()), c.result);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.usage ? DETACH_USAGE : "");
    EXPECT_EQ(m_vhci->detachWritten(), c.detachWrite);
}

INSTANTIATE_TEST_SUITE_P(Detach, DetachFrontEndTest, ::testing::ValuesIn(FRONT_END_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace telvaron::test
