// Moving a device between its driver and usbip-host through the driver
// folders of a fake sysfs, and the command-line front ends.
#include "derovored/usbip/backend/linux/usbip_bind.h"
#include "derovored/usbip/backend/linux/usbip_unbind.h"
#include "derovored/usbip/backend/linux/utils.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <getopt.h>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace telvaron::test {
namespace {

// Files of the usbip-host driver folder, plus the usb driver's unbind file, which bind writes to
// release a device from its current driver.
const std::string BIND = SysfsFixture::usbipHostFile("bind");
const std::string UNBIND = SysfsFixture::usbipHostFile("unbind");
const std::string REBIND = SysfsFixture::usbipHostFile("rebind");
const std::string MATCH = SysfsFixture::usbipHostFile("match_busid");
const std::string USB_UNBIND = SysfsFixture::driverFile("usb", "unbind");

using Files = std::map<std::string, std::string>;

class BindingTest : public ::testing::Test {
protected:
    // The "usb" driver folder exists in every test, so its unbind can be read.
    void SetUp() override { m_sysfs.addDriver("usb"); }

    // Every file a binding step may write, with its content.
    Files written() const {
        // A file never written reads as "", so the map always holds all five paths.
        Files out;
        for (const auto& path : {BIND, UNBIND, REBIND, MATCH, USB_UNBIND})
            out[path] = m_sysfs.read(path);
        return out;
    }

    // The baseline: all five files empty. Each case's changes are laid over it.
    static Files nothingWritten() {
        return {{BIND, ""}, {UNBIND, ""}, {REBIND, ""}, {MATCH, ""}, {USB_UNBIND, ""}};
    }

    // The files are taken by value so the baseline stays untouched; entries in changes replace the
    // matching ones.
    static Files with(Files files, const Files& changes) {
        for (const auto& [path, content] : changes)
            files[path] = content;
        return files;
    }

    SysfsFixture m_sysfs;
    // Collects log lines, which the tests compare in full and in order.
    LogCapture m_logs;
};

// One bind or unbind: the declared devices, the bus ID, the result, the log
// lines and the files written.
struct BindCase {
    const char* name;
    std::function<void(SysfsFixture&)> declare;
    const char* busid;
    int result;
    std::vector<std::string> lines;
    // Only files that must differ from empty need to be listed; an entry with "" states that the
    // file stays empty.
    Files changes; // files written, beyond empty ones
};

void PrintTo(const BindCase& c, std::ostream* os) {
    *os << c.name;
}

class BindTest : public BindingTest, public ::testing::WithParamInterface<BindCase> {};

// Each case checks three things: bind_device's result, every log line in order, and the content of
// all five files.
TEST_P(BindTest, LinesAndWrites) {
    const BindCase& c = GetParam();
    c.declare(m_sysfs);
    EXPECT_EQ(bind_device(c.busid), c.result);
    EXPECT_EQ(m_logs.messages(), c.lines);
    EXPECT_EQ(written(), with(nothingWritten(), c.changes));
}

// One character too long: the match command accepts busids of up to 31 characters, as
// MatchBusidTest's Longest and TooLong cases show.
const std::string LONG_BUSID = "1-1.2.3.4.5.6.7.1.2.3.4.5.6.7.12"; // 32 characters

INSTANTIATE_TEST_SUITE_P(
    Binding, BindTest,
    ::testing::Values(
        BindCase{"HeldByUsbDriver",
                 [](SysfsFixture& s) { s.addDevice(FakeUsbDevice("1-1").driver("usb")); },
                 "1-1",
                 0,
                 {"bind device on busid 1-1: complete"},
                 {{USB_UNBIND, "1-1"}, {MATCH, "add 1-1"}, {BIND, "1-1"}}},
        BindCase{"WithoutDriver",
                 [](SysfsFixture& s) { s.addDevice(FakeUsbDevice("1-1").driver("")); },
                 "1-1",
                 0,
                 {"bind device on busid 1-1: complete"},
                 {{MATCH, "add 1-1"}, {BIND, "1-1"}}},
        BindCase{"AlreadyBoundToUsbipHost",
                 [](SysfsFixture& s) { s.addDevice(FakeUsbDevice("1-1").boundToUsbipHost()); },
                 "1-1",
                 -1,
                 {"device on busid 1-1 is already bound to usbip-host"},
                 {}},
        BindCase{"Hub",
                 [](SysfsFixture& s) { s.addDevice(FakeUsbDevice::hub("1-1")); },
                 "1-1",
                 -1,
                 {"skip unbinding of hub", "could not unbind driver from device on busid 1-1"},
                 {}},
        BindCase{"ClassUnreadable",
                 [](SysfsFixture& s) {
                     // Without bDeviceClass the hub check cannot run, so bind stops before writing
                     // anything.
                     s.addDevice(FakeUsbDevice("1-1").withoutAttribute("bDeviceClass"));
                 },
                 "1-1",
                 -1,
                 {"unable to get bDevClass device attribute",
                  "could not unbind driver from device on busid 1-1"},
                 {}},
        BindCase{"ImportedThroughVhci",
                 [](SysfsFixture& s) {
                     // A device whose devpath lies under vhci_hcd is refused as a bind loop before
                     // any file is written.
                     s.addDevice(
                         FakeUsbDevice("3-1").devpath("/devices/platform/vhci_hcd.0/usb3/3-1"));
                 },
                 "3-1",
                 -1,
                 {"bind loop detected: device: /devices/platform/vhci_hcd.0/usb3/3-1 is attached "
                  "to vhci_hcd\n"},
                 {}},
        BindCase{"UnknownBusId",
                 [](SysfsFixture& s) { s.addDevice(FakeUsbDevice("1-1")); },
                 "1-9",
                 -1,
                 {"device with the specified bus ID does not exist"},
                 {}},
        BindCase{"BusIdTooLongForTheMatchCommand",
                 [](SysfsFixture& s) { s.addDevice(FakeUsbDevice(LONG_BUSID).driver("")); },
                 LONG_BUSID.c_str(),
                 -1,
                 {"bus ID too long for match_busid: " + LONG_BUSID,
                  "unable to bind device on " + LONG_BUSID},
                 {}},
        BindCase{"CurrentDriverUnbindFails",
                 [](SysfsFixture& s) {
                     s.addDevice(FakeUsbDevice("1-1"));
                     // Writes to usb's unbind fail at open, so that file stays empty and nothing
                     // later is written.
                     s.breakWrites(USB_UNBIND);
                 },
                 "1-1",
                 -1,
                 {"error opening attribute " + USB_UNBIND, "error unbinding device 1-1 from driver",
                  "could not unbind driver from device on busid 1-1"},
                 {{USB_UNBIND, ""}}},
        BindCase{"MatchWriteFails",
                 [](SysfsFixture& s) {
                     s.addDevice(FakeUsbDevice("1-1"));
                     // The device was already released from usb (its unbind holds "1-1"), but the
                     // failed match write stops bind before it writes the bind file.
                     s.breakWrites(MATCH);
                 },
                 "1-1",
                 -1,
                 {"error opening attribute " + MATCH, "failed to write match_busid: Is a directory",
                  "unable to bind device on 1-1"},
                 {{USB_UNBIND, "1-1"}}},
        // The match entry is withdrawn: "del" overwrites "add" of the same length.
        BindCase{"BindWriteFails",
                 [](SysfsFixture& s) {
                     s.addDevice(FakeUsbDevice("1-1"));
                     // Only the bind file is broken; the match entry added before it must be
                     // withdrawn.
                     s.breakWrites(BIND);
                 },
                 "1-1",
                 -1,
                 {"error opening attribute " + BIND,
                  "error binding device 1-1 to driver: Is a directory",
                  "could not bind device to usbip-host"},
                 {{USB_UNBIND, "1-1"}, {MATCH, "del 1-1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Reuses BindCase; unbind_device takes a mutable char*, hence the copy of the busid.
class UnbindTest : public BindingTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(UnbindTest, LinesAndWrites) {
    const BindCase& c = GetParam();
    c.declare(m_sysfs);
    std::string busid = c.busid;
    EXPECT_EQ(unbind_device(busid.data()), c.result);
    EXPECT_EQ(m_logs.messages(), c.lines);
    EXPECT_EQ(written(), with(nothingWritten(), c.changes));
}

// Declares "1-1" bound to usbip-host, the starting point for a successful unbind.
void boundDevice(SysfsFixture& s) {
    s.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
}

// A successful unbind writes the busid to unbind, "del 1-1" to match_busid, and the busid to
// rebind.
INSTANTIATE_TEST_SUITE_P(
    Unbinding, UnbindTest,
    ::testing::Values(
        BindCase{"HeldByUsbipHost",
                 boundDevice,
                 "1-1",
                 0,
                 {"unbind device on busid 1-1: complete"},
                 {{UNBIND, "1-1"}, {MATCH, "del 1-1"}, {REBIND, "1-1"}}},
        BindCase{"HeldByAnotherDriver",
                 [](SysfsFixture& s) { s.addDevice(FakeUsbDevice("1-1").driver("usb")); },
                 "1-1",
                 -1,
                 {"device is not bound to usbip-host driver"},
                 {}},
        BindCase{"WithoutDriver",
                 [](SysfsFixture& s) { s.addDevice(FakeUsbDevice("1-1").driver("")); },
                 "1-1",
                 -1,
                 {"device is not bound to usbip-host driver"},
                 {}},
        BindCase{"UnknownBusId",
                 boundDevice,
                 "1-9",
                 -1,
                 {"device with the specified bus ID does not exist"},
                 {}},
        // Each failing step ends the unbind: the later files stay empty.
        BindCase{"UnbindWriteFails",
                 [](SysfsFixture& s) {
                     // The unbind file fails to open, so neither match_busid nor rebind is
                     // written.
                     boundDevice(s);
                     s.breakWrites(UNBIND);
                 },
                 "1-1",
                 -1,
                 {"error opening attribute " + UNBIND, "error unbinding device 1-1 from driver"},
                 {}},
        BindCase{"MatchWriteFails",
                 [](SysfsFixture& s) {
                     // The failure comes after unbind was written, so only that file holds "1-1".
                     boundDevice(s);
                     s.breakWrites(MATCH);
                 },
                 "1-1",
                 -1,
                 {"error opening attribute " + MATCH, "failed to write match_busid: Is a directory",
                  "unable to unbind device on 1-1"},
                 {{UNBIND, "1-1"}}},
        BindCase{"RebindWriteFails",
                 [](SysfsFixture& s) {
                     boundDevice(s);
                     // With rebind removed, its open fails; the unbind and del writes before it
                     // remain.
                     s.remove(REBIND);
                 },
                 "1-1",
                 -1,
                 {"error opening attribute " + REBIND, "error rebinding"},
                 {{UNBIND, "1-1"}, {MATCH, "del 1-1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MatchCase {
    const char* name;
    std::string busid;
    // Nonzero writes "add", zero writes "del".
    int add;
    int result;
    std::string written;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class MatchBusidTest : public BindingTest, public ::testing::WithParamInterface<MatchCase> {};

// The word, one blank and the bus ID: n + 4 bytes, no NUL, no newline.
TEST_P(MatchBusidTest, ExactBytes) {
    const MatchCase& c = GetParam();
    std::string busid = c.busid;
    // A busid that is too long returns -1 and leaves match_busid empty.
    EXPECT_EQ(modify_match_busid(busid.data(), c.add), c.result);
    EXPECT_EQ(m_sysfs.read(MATCH), c.written);
}

// Longest uses the first 31 characters of LONG_BUSID, so 35 bytes are written. The full 32
// characters are refused, and so are 33 with "del".
INSTANTIATE_TEST_SUITE_P(Commands, MatchBusidTest,
                         ::testing::Values(MatchCase{"Add", "1-1", 1, 0, "add 1-1"},
                                           MatchCase{"Del", "1-1", 0, 0, "del 1-1"},
                                           MatchCase{"Longest", LONG_BUSID.substr(0, 31), 1, 0,
                                                     "add " + LONG_BUSID.substr(0, 31)},
                                           MatchCase{"TooLong", LONG_BUSID, 1, -1, ""},
                                           MatchCase{"TooLongDel", LONG_BUSID + "9", 0, -1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// The exact usage texts the front ends must print when no -b/--busid option comes first.
const char BIND_USAGE[] = "usage: usbip bind <args>\n"
                          "    -b, --busid=<busid>    Bind usbip-host.ko to device on <busid>\n";
const char UNBIND_USAGE[] = "usage: usbip unbind <args>\n"
                            "    -b, --busid=<busid>    Unbind usbip-host.ko from device on "
                            "<busid>\n";

struct FrontEndCase {
    const char* name;
    // The command entry point under test, usbip_bind or usbip_unbind, called with argc and argv.
    int (*frontEnd)(int, char**);
    std::vector<std::string> args;
    int result;
    std::string output;
};

void PrintTo(const FrontEndCase& c, std::ostream* os) {
    *os << c.name;
}

class FrontEndTest : public BindingTest, public ::testing::WithParamInterface<FrontEndCase> {};

// 1-1 is held by usb, so binding it can succeed; 1-2 is held by usbip-host, so unbinding it can
// succeed.
TEST_P(FrontEndTest, UsageOrCommand) {
    const FrontEndCase& c = GetParam();
    m_sysfs.addDevice(FakeUsbDevice("1-1").driver("usb"));
    m_sysfs.addDevice(FakeUsbDevice("1-2").boundToUsbipHost());
    std::vector<std::string> args = c.args;
    // argv points into args, which lives until the end of the test. It ends in a null pointer, as
    // getopt expects.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    optind = 0; // a fresh getopt scan for every call
    // Keeps getopt from printing its own complaint about -x or --verbose, so only the usage text
    // is captured.
    opterr = 0;
    ::testing::internal::CaptureStdout();
    const int result = c.frontEnd(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(result, c.result);
}

// An unknown option before -b gives the usage text and -1. A failing bind of an unknown device
// prints nothing to stdout. --busid also accepts its value as the next argument.
INSTANTIATE_TEST_SUITE_P(
    Commands, FrontEndTest,
    ::testing::Values(
        FrontEndCase{"BindNoArguments", usbip_bind, {"bind"}, -1, BIND_USAGE},
        FrontEndCase{
            "BindOtherOptionFirst", usbip_bind, {"bind", "-x", "-b", "1-1"}, -1, BIND_USAGE},
        FrontEndCase{"BindShort", usbip_bind, {"bind", "-b", "1-1"}, 0, ""},
        FrontEndCase{"BindLong", usbip_bind, {"bind", "--busid=1-1"}, 0, ""},
        FrontEndCase{"BindUnknownDevice", usbip_bind, {"bind", "-b", "9-9"}, -1, ""},
        FrontEndCase{"UnbindNoArguments", usbip_unbind, {"unbind"}, -1, UNBIND_USAGE},
        FrontEndCase{
            "UnbindOtherOptionFirst", usbip_unbind, {"unbind", "--verbose"}, -1, UNBIND_USAGE},
        FrontEndCase{"UnbindLong", usbip_unbind, {"unbind", "--busid", "1-2"}, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace telvaron::test
