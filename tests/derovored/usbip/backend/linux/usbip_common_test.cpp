/*
 * Checks the text helpers of the Linux usbip backend: the speed, port-status and op-status
 * lookups, the sysfs speed-string table, and the names database behind the vendor/product and
 * class/subclass/protocol formatters and the record dumps. Table-driven suites pair each input
 * number with its expected text, including numbers outside each table that must give its fallback.
 * The NamesText fixture writes a tiny usb.ids-style file to /tmp, loads it with usbip_names_init
 * before each test and frees and deletes it afterwards, so every lookup sees only the rows it
 * wrote. Dump tests capture the logged lines with LogCapture and compare them in order.
 */
#include "derovored/usbip/backend/linux/usbip_common.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/log_capture.h"

namespace {

using telvaron::test::LogCapture;

// One row of the table tests: table is only the label PrintTo shows, text is the lookup under
// test, and its result for num must equal expected.
struct TextCase {
    const char* table;
    const char* (*text)(int);
    int num;
    const char* expected;
};

// Names a failing case as, for example, speed(-1) instead of gtest's raw byte dump of the struct.
void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.table << "(" << c.num << ")";
}

// Gives the port-status lookup the const char*(int) shape that TextCase::text holds, so all three
// tables share one parameter type.
const char* status_text(int num) {
    return usbip_status_string(num);
}

class StatusTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(StatusTexts, NumberGivesItsRowOrTheFallback) {
    EXPECT_STREQ(GetParam().text(GetParam().num), GetParam().expected);
}

// Out-of-table inputs must give the fallback text rather than a neighbouring row:
// USB_SPEED_SUPER_PLUS and -1 for speed, 0 and 8 for port status, 9 and -1 for op status.
INSTANTIATE_TEST_SUITE_P(
    Tables, StatusTexts,
    ::testing::Values(
        TextCase{"speed", usbip_speed_string, USB_SPEED_UNKNOWN, "Unknown Speed"},
        TextCase{"speed", usbip_speed_string, USB_SPEED_LOW, "Low Speed(1.5Mbps)"},
        TextCase{"speed", usbip_speed_string, USB_SPEED_FULL, "Full Speed(12Mbps)"},
        TextCase{"speed", usbip_speed_string, USB_SPEED_HIGH, "High Speed(480Mbps)"},
        TextCase{"speed", usbip_speed_string, USB_SPEED_WIRELESS, "Wireless"},
        TextCase{"speed", usbip_speed_string, USB_SPEED_SUPER, "Super Speed(5000Mbps)"},
        TextCase{"speed", usbip_speed_string, USB_SPEED_SUPER_PLUS, "Unknown Speed"},
        TextCase{"speed", usbip_speed_string, -1, "Unknown Speed"},
        TextCase{"port", status_text, SDEV_ST_AVAILABLE, "Device Available"},
        TextCase{"port", status_text, SDEV_ST_USED, "Device in Use"},
        TextCase{"port", status_text, SDEV_ST_ERROR, "Device Error"},
        TextCase{"port", status_text, VDEV_ST_NULL, "Port Available"},
        TextCase{"port", status_text, VDEV_ST_NOTASSIGNED, "Port Initializing"},
        TextCase{"port", status_text, VDEV_ST_USED, "Port in Use"},
        TextCase{"port", status_text, VDEV_ST_ERROR, "Port Error"},
        TextCase{"port", status_text, 0, "Unknown Status"},
        TextCase{"port", status_text, 8, "Unknown Status"},
        TextCase{"op", usbip_op_common_status_string, 0, "Request Completed Successfully"},
        TextCase{"op", usbip_op_common_status_string, 1, "Request Failed"},
        TextCase{"op", usbip_op_common_status_string, 2, "Device busy (exported)"},
        TextCase{"op", usbip_op_common_status_string, 3, "Device in error state"},
        TextCase{"op", usbip_op_common_status_string, 4, "Device not found"},
        TextCase{"op", usbip_op_common_status_string, 5, "Unexpected response"},
        TextCase{"op", usbip_op_common_status_string, 9, "Unknown Op Common Status"},
        TextCase{"op", usbip_op_common_status_string, -1, "Unknown Op Common Status"}));

TEST(SpeedStrings, SysfsTextsOfEachSpeed) {
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "unknown"}, {1, "1.5"}, {2, "12"}, {3, "480"}, {4, "53.3-480"}, {5, "5000"}};
    std::vector<std::pair<int, std::string>> rows;
    // The walk stops at the first row whose speed pointer is null, so the table must end with such
    // a terminator row; the six pairs before it must match in order.
    for (const speed_string* row = speed_strings; row->speed != nullptr; ++row) {
        rows.emplace_back(row->num, row->speed);
    }
    EXPECT_EQ(rows, expected);
}

// A small database loaded for the formatters and dumps.
class NamesText : public ::testing::Test {
protected:
    void SetUp() override {
        // mkstemp rewrites the XXXXXX suffix in place, which is why the path is a writable array
        // and copied into m_Path only afterwards.
        char path[] = "/tmp/tvpc-common-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // One vendor with one tab-indented product, and a class line "C 09" whose one subclass has
        // one double-tab-indented protocol; any lookup outside these rows falls back to an unknown
        // text.
        const std::string content = "1d6b  Linux Foundation\n"
                                    "\t0002  2.0 root hub\n"
                                    "C 09  Hub\n"
                                    "\t00  Unused\n"
                                    "\t\t01  Single TT\n";
        // The whole content must be written before usbip_names_init reads the file; the descriptor
        // is then closed and only the path kept.
        ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        m_Path = path;
        // A non-zero result aborts SetUp, so no lookup runs against a half-loaded database.
        ASSERT_EQ(usbip_names_init(m_Path.c_str()), 0);
    }

    void TearDown() override {
        // Releasing the names before deleting the file leaves each test to load its own fresh copy
        // in SetUp.
        usbip_names_free();
        unlink(m_Path.c_str());
    }

    std::string m_Path;
};

struct ProductCase {
    uint16_t vendor;
    uint16_t product;
    const char* expected;
};

void PrintTo(const ProductCase& c, std::ostream* os) {
    *os << c.expected;
}

class ProductText : public NamesText, public ::testing::WithParamInterface<ProductCase> {};

// The expected format is "vendor : product (vvvv:pppp)" with four lowercase hex digits per id;
// each missing name is replaced on its own.
TEST_P(ProductText, VendorAndProductNamesWithTheirIds) {
    char buff[100];
    usbip_names_get_product(buff, sizeof(buff), GetParam().vendor, GetParam().product);
    EXPECT_STREQ(buff, GetParam().expected);
}

// 0x0042 is an unlisted product of a listed vendor, so only the product part falls back while the
// vendor name stays.
INSTANTIATE_TEST_SUITE_P(
    Products, ProductText,
    ::testing::Values(ProductCase{0x1d6b, 0x0002, "Linux Foundation : 2.0 root hub (1d6b:0002)"},
                      ProductCase{0x1d6b, 0x0042, "Linux Foundation : unknown product (1d6b:0042)"},
                      ProductCase{0x0001, 0x0002, "unknown vendor : unknown product (0001:0002)"},
                      ProductCase{0xffff, 0xffff, "unknown vendor : unknown product (ffff:ffff)"}));

struct ClassCase {
    uint8_t cls;
    uint8_t subclass;
    uint8_t protocol;
    const char* expected;
};

void PrintTo(const ClassCase& c, std::ostream* os) {
    *os << c.expected;
}

class ClassText : public NamesText, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassText, ClassSubclassAndProtocolNamesWithTheirNumbers) {
    char buff[100];
    usbip_names_get_class(buff, sizeof(buff), GetParam().cls, GetParam().subclass,
                          GetParam().protocol);
    EXPECT_STREQ(buff, GetParam().expected);
}

// 00/00/00 has a text of its own, but 00/00/01 is unknown at every level; once a level misses, as
// with subclass 01 under class 09, every level below it is reported unknown too.
INSTANTIATE_TEST_SUITE_P(
    Classes, ClassText,
    ::testing::Values(ClassCase{0, 0, 0, "(Defined at Interface level) (00/00/00)"},
                      ClassCase{9, 0, 1, "Hub / Unused / Single TT (09/00/01)"},
                      ClassCase{9, 0, 2, "Hub / Unused / unknown protocol (09/00/02)"},
                      ClassCase{9, 1, 0, "Hub / unknown subclass / unknown protocol (09/01/00)"},
                      ClassCase{0, 0, 1,
                                "unknown class / unknown subclass / unknown protocol (00/00/01)"},
                      ClassCase{0xff, 0xff, 0xff,
                                "unknown class / unknown subclass / unknown protocol (ff/ff/ff)"}));

// The formatters cut to size-1 characters plus a NUL: size 10 keeps "Linux Fou", size 4 keeps
// "Hub", size 1 leaves only the terminator, and size 0 writes nothing, shown by all 16 'Z' bytes
// surviving three calls.
TEST_F(NamesText, FormattersCutToSizeAndWriteNothingForSizeZero) {
    char buff[16];

    std::memset(buff, 'Z', sizeof(buff));
    usbip_names_get_product(buff, 10, 0x1d6b, 0x0002);
    EXPECT_STREQ(buff, "Linux Fou");

    std::memset(buff, 'Z', sizeof(buff));
    usbip_names_get_class(buff, 4, 9, 0, 1);
    EXPECT_STREQ(buff, "Hub");

    std::memset(buff, 'Z', sizeof(buff));
    usbip_names_get_product(buff, 1, 0x1d6b, 0x0002);
    EXPECT_STREQ(buff, "");

    std::memset(buff, 'Z', sizeof(buff));
    usbip_names_get_product(buff, 0, 0x1d6b, 0x0002);
    usbip_names_get_class(buff, 0, 9, 0, 1);
    usbip_names_get_class(buff, 0, 0, 0, 0);
    EXPECT_EQ(std::string(buff, sizeof(buff)), std::string(sizeof(buff), 'Z'));
}

TEST_F(NamesText, FreedDatabaseNamesNothing) {
    // After the free, lookups still format their ids but find no names, so both parts fall back.
    usbip_names_free();
    char buff[100];
    usbip_names_get_product(buff, sizeof(buff), 0x1d6b, 0x0002);
    EXPECT_STREQ(buff, "unknown vendor : unknown product (1d6b:0002)");
}

TEST(NamesInit, UnreadableDatabaseGivesItsErrorNumber) {
    // The init result is the error number of the failed file access, here ENOENT, rather than a
    // plain -1.
    EXPECT_EQ(usbip_names_init("/nonexistent/usb.ids"), ENOENT);
}

usbip_usb_device sample_device() {
    usbip_usb_device udev;
    // Zeroing the whole record first keeps the copied texts NUL-terminated and every field not set
    // below at zero.
    std::memset(&udev, 0, sizeof(udev));
    std::strcpy(udev.path, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1");
    std::strcpy(udev.busid, "1-1");
    udev.busnum = 1;
    udev.devnum = 0x1a;
    udev.speed = USB_SPEED_HIGH;
    udev.idVendor = 0x1d6b;
    udev.idProduct = 0x0002;
    // bcdDevice, devnum and bNumInterfaces are picked so the dump shows them as bare lowercase hex
    // without 0x: 0x0510 as 510, 0x1a as 1a, 0x0b as b.
    udev.bcdDevice = 0x0510;
    udev.bDeviceClass = 9;
    udev.bDeviceSubClass = 0;
    udev.bDeviceProtocol = 1;
    udev.bConfigurationValue = 1;
    udev.bNumConfigurations = 1;
    udev.bNumInterfaces = 0x0b;
    return udev;
}

// Each label is left-justified in a 21-character column before "= "; the class and product lines
// come from the formatters, so they rely on the database the fixture loaded.
TEST_F(NamesText, DumpOfADeviceRecordIsTenInfoLines) {
    const usbip_usb_device udev = sample_device();
    LogCapture logs;

    dump_usb_device(&udev);

    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{
                  "path                 = /sys/devices/pci0000:00/0000:00:14.0/usb1/1-1",
                  "busid                = 1-1",
                  "Device(C/SC/P)       = Hub / Unused / Single TT (09/00/01)",
                  "bcdDevice            = 510",
                  "Vendor/Product       = Linux Foundation : 2.0 root hub (1d6b:0002)",
                  "bNumConfigurations   = 1",
                  "bNumInterfaces       = b",
                  "speed                = High Speed(480Mbps)",
                  "busnum               = 1",
                  "devnum               = 1a",
              }));
    // Every one of the ten lines is logged at info level.
    for (const auto& r : logs.records()) {
        EXPECT_EQ(r.level, spdlog::level::info);
    }
}

TEST_F(NamesText, DumpNeverReadsPastUnterminatedTextFields) {
    usbip_usb_device udev = sample_device();
    // Filling path and busid with no NUL anywhere checks that the dump stops at the field sizes,
    // 256 and 32 bytes, instead of running into the fields that follow.
    std::memset(udev.path, 'p', sizeof(udev.path));
    std::memset(udev.busid, 'b', sizeof(udev.busid));
    LogCapture logs;

    dump_usb_device(&udev);

    const auto messages = logs.messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "path                 = " + std::string(256, 'p'));
    EXPECT_EQ(messages[1], "busid                = " + std::string(32, 'b'));
}

TEST_F(NamesText, DumpOfAnInterfaceRecordIsOneLine) {
    // Class, subclass and protocol, then a padding byte 0xee that must not appear in the line.
    const usbip_usb_interface uinf{9, 0, 1, 0xee};
    LogCapture logs;

    dump_usb_interface(&uinf);

    EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                   "Interface(C/SC/P)    = Hub / Unused / Single TT (09/00/01)"});
}

} // namespace
