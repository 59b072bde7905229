// Text fields from the network, escaped for a log line.
#include "derovored/usbip/backend/linux/utils.h"

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "derovored/usbip/backend/linux/usbip_common.h"

namespace {

using namespace std::string_literals;

// One case: the bytes of the field, how many of them the escaper may read (this can be fewer than
// the string holds), and the exact text it must return.
struct EscapeCase {
    const char* name;
    std::string field; // exactly the bytes given: no NUL follows unless written
    size_t size;
    std::string shown;
};

// gtest finds this through argument lookup and prints it for a failing case, so the output shows
// the name and not the raw control bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << c.name;
}

// The field alone in a heap block of its own size, so that reading past it is
// an overflow the address sanitizer reports.
std::string escape(const std::string& field, size_t size, size_t bufSize) {
    // The block holds exactly the field's bytes with no NUL after them, so a field that has no NUL
    // can only end by its count.
    std::vector<char> block(field.begin(), field.end());
    // Filling the output with 'Z' means any byte the escaper did not write, including a missing
    // terminator, shows up as a Z in the result.
    std::vector<char> buf(bufSize, 'Z');
    // The std::string is built from the returned pointer and so ends at its first NUL.
    return usbip_escape_field(buf.data(), buf.size(), block.data(), size);
}

std::string padded(const std::string& text) {
    // Pads with NULs up to SYSFS_BUS_ID_SIZE, the layout of a fixed bus ID field; the text must be
    // no longer than that size.
    return text + std::string(SYSFS_BUS_ID_SIZE - text.size(), '\0');
}

class EscapeField : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeField, PrintableAsciiAsIsEverythingElseAsHex) {
    const auto& c = GetParam();
    // The output buffer is exactly usbip_escaped_size(size) bytes, so each case also shows that
    // this room is enough for its text, the whole-field case being the largest.
    EXPECT_EQ(escape(c.field, c.size, usbip_escaped_size(c.size)), c.shown);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, EscapeField,
    ::testing::Values(EscapeCase{"PlainBusId", padded("1-1"), SYSFS_BUS_ID_SIZE, "1-1"},
                      EscapeCase{"BusIdBehindAHub", padded("2-1.4"), SYSFS_BUS_ID_SIZE, "2-1.4"},
                      EscapeCase{"Empty", padded(""), SYSFS_BUS_ID_SIZE, ""},
                      EscapeCase{"WithoutNulTakenToItsEnd", "1-1.2.3.4.5.6.7.1.2.3.4.5.6.7.1X",
                                 SYSFS_BUS_ID_SIZE, "1-1.2.3.4.5.6.7.1.2.3.4.5.6.7.1X"},
                      EscapeCase{"NeverPastTheField", "1-1\n", 3, "1-1"},
                      EscapeCase{"EndsAtTheFirstNul", padded("1-1\0\n"s), SYSFS_BUS_ID_SIZE, "1-1"},
                      EscapeCase{"LineBreak", padded("\n[2026-01-01 00:00:00.000] FO"),
                                 SYSFS_BUS_ID_SIZE, "\\x0a[2026-01-01 00:00:00.000] FO"},
                      EscapeCase{"CarriageReturn", padded("1-1\r"), SYSFS_BUS_ID_SIZE, "1-1\\x0d"},
                      EscapeCase{"Escape", padded("1\x1b[2J"), SYSFS_BUS_ID_SIZE, "1\\x1b[2J"},
                      EscapeCase{"Bell", padded("\a"), SYSFS_BUS_ID_SIZE, "\\x07"},
                      EscapeCase{"Byte80", padded("\x80"), SYSFS_BUS_ID_SIZE, "\\x80"},
                      EscapeCase{"ByteFF", padded("\xff"), SYSFS_BUS_ID_SIZE, "\\xff"},
                      EscapeCase{"EdgesOfPrintable", padded("\x1f ~\x7f"), SYSFS_BUS_ID_SIZE,
                                 "\\x1f ~\\x7f"},
                      // Else "\x0a" in a line could be a line break or those four characters.
                      EscapeCase{"Backslash", padded("\\x0a"), SYSFS_BUS_ID_SIZE, "\\x5cx0a"},
                      EscapeCase{"WholeFieldEscapedFitsItsRoom",
                                 std::string(SYSFS_BUS_ID_SIZE, '\xff'), SYSFS_BUS_ID_SIZE,
                                 [] {
                                     std::string all;
                                     // Every 0xff byte becomes the four characters "\xff", so the
                                     // expected text is four times SYSFS_BUS_ID_SIZE long.
                                     for (size_t i = 0; i < SYSFS_BUS_ID_SIZE; i++)
                                         all += "\\xff";
                                     return all;
                                 }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EscapeFieldRoom, ShortBufferCutsBeforeAWholeCharacter) {
    // With 4 bytes of room, "ab" takes 2, and "\x0a" would need 4 more plus the NUL, so output
    // stops after "ab"; with 7, 2 + 4 + NUL fits exactly and "cd" no longer does.
    EXPECT_EQ(escape("ab\ncd", 5, 4), "ab");
    EXPECT_EQ(escape("ab\ncd", 5, 7), "ab\\x0a");
    // Eight bytes: the first escape takes 4, and a second would need 4 more plus the NUL, 9 in
    // all, so only one is written.
    EXPECT_EQ(escape("\n\n", 2, 8), "\\x0a");
    // One byte of room only holds the terminating NUL.
    EXPECT_EQ(escape("abc", 3, 1), "");

    // With room 0 not even the NUL may be written: the result still reads as empty, while the
    // single byte keeps its 'Z'.
    char untouched = 'Z';
    EXPECT_STREQ(usbip_escape_field(&untouched, 0, "abc", 3), "");
    EXPECT_EQ(untouched, 'Z');
}

} // namespace
