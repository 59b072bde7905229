/*
 * Tests the usb.ids name database. Each NamesDb test writes text to a temporary file and loads it
 * with names_init. It then queries vendor, product, class, subclass and protocol names and
 * compares the error-level messages the parser logged. TearDown frees the tables and deletes the
 * files, so each test starts empty. Within one test, a second load without names_free adds to the
 * tables already present. A separate parameterised suite pins the bucket hashnum gives for sample
 * keys, and the last test reads the system usb.ids file.
 */
#include "derovored/usbip/backend/linux/names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/log_capture.h"

namespace {

using telvaron::test::LogCapture;

// Writes a database file, loads it and frees the tables afterwards.
class NamesDb : public ::testing::Test {
protected:
    // Freeing here keeps one test's entries from answering lookups in the next test.
    void TearDown() override {
        names_free();
        for (const auto& path : m_Files) {
            unlink(path.c_str());
        }
    }

    std::string writeFile(const std::string& content) {
        // mkstemp replaces the XXXXXX in place and opens the file, so path then holds the real
        // name that is recorded for deletion.
        char path[] = "/tmp/tvpc-names-XXXXXX";
        const int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        close(fd);
        m_Files.emplace_back(path);
        return path;
    }

    // Returns names_init's result, which the tests expect to be 0 on success or an errno value
    // such as ENOENT.
    int load(const std::string& content) { return names_init(writeFile(content).c_str()); }

    // The messages the parser logged, all of which must be at error level.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        // Each captured record must be at error level. Any other level fails the test, though its
        // message is still returned.
        for (const auto& r : m_Logs.records()) {
            EXPECT_EQ(r.level, spdlog::level::err) << r.message;
            out.push_back(r.message);
        }
        return out;
    }

    LogCapture m_Logs;
    std::vector<std::string> m_Files;
};

struct HashCase {
    unsigned int key;
    unsigned int bucket;
};

void PrintTo(const HashCase& c, std::ostream* os) {
    *os << std::hex << "0x" << c.key;
}

class NamesHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(NamesHash, BucketOfKey) {
    EXPECT_EQ(hashnum(GetParam().key), GetParam().bucket);
}

// The cases pin exact buckets: keys below 0x10 map to themselves, 0x12 gives 0, and 0x10, 0x10000
// and 0x80000000 all give 2.
INSTANTIATE_TEST_SUITE_P(Keys, NamesHash,
                         ::testing::Values(HashCase{0x0000, 0}, HashCase{0x0001, 1},
                                           HashCase{0x000f, 15}, HashCase{0x0010, 2},
                                           HashCase{0x0012, 0}, HashCase{0x10000, 2},
                                           // bit 31 flips bit 28, which flips 25, ... down to 1
                                           HashCase{0x80000000, 2}));

// Four hex digits start a vendor and one tab starts its products. "C" starts a class, with one-tab
// subclasses and two-tab protocols. Comment and blank lines are included so they are known to be
// skipped.
const char* const SAMPLE = "# comment\n"
                           "\n"
                           "1d6b  Linux Foundation\n"
                           "\t0002  2.0 root hub\n"
                           "\t0003  3.0 root hub\n"
                           "046d  Logitech, Inc.\n"
                           "\tc52b  Unifying Receiver\n"
                           "C 09  Hub\n"
                           "\t00  Unused\n"
                           "\t\t01  Single TT\n"
                           "\t\t02  TT per port\n"
                           "C 08  Mass Storage\n"
                           "\t06  SCSI\n"
                           "\t\t50  Bulk-Only\n";

// Each "\n" gets a "\r" before it. For example, "a\nb\n" becomes "a\r\nb\r\n".
std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Checks every entry of SAMPLE, so any change to SAMPLE must be mirrored here.
void expect_sample_loaded() {
    EXPECT_STREQ(names_vendor(0x1d6b), "Linux Foundation");
    EXPECT_STREQ(names_product(0x1d6b, 0x0002), "2.0 root hub");
    EXPECT_STREQ(names_product(0x1d6b, 0x0003), "3.0 root hub");
    EXPECT_STREQ(names_vendor(0x046d), "Logitech, Inc.");
    EXPECT_STREQ(names_product(0x046d, 0xc52b), "Unifying Receiver");
    EXPECT_STREQ(names_class(0x09), "Hub");
    EXPECT_STREQ(names_subclass(0x09, 0x00), "Unused");
    EXPECT_STREQ(names_protocol(0x09, 0x00, 0x01), "Single TT");
    EXPECT_STREQ(names_protocol(0x09, 0x00, 0x02), "TT per port");
    EXPECT_STREQ(names_class(0x08), "Mass Storage");
    EXPECT_STREQ(names_subclass(0x08, 0x06), "SCSI");
    EXPECT_STREQ(names_protocol(0x08, 0x06, 0x50), "Bulk-Only");
}

TEST_F(NamesDb, LoadsVendorsProductsAndClassNesting) {
    ASSERT_EQ(load(SAMPLE), 0);

    expect_sample_loaded();
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(NamesDb, CrlfLineEndsReadLikeLf) {
    ASSERT_EQ(load(with_crlf(SAMPLE)), 0);

    expect_sample_loaded();
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(NamesDb, MissingEntriesAreNull) {
    ASSERT_EQ(load(SAMPLE), 0);

    EXPECT_EQ(names_vendor(0x1234), nullptr);
    // Product 0002 of vendor 1d6b exists, but 0x0001 was never listed under it.
    EXPECT_EQ(names_product(0x1d6b, 0x0001), nullptr);
    // A product belongs to its own vendor only.
    EXPECT_EQ(names_product(0x046d, 0x0002), nullptr);
    EXPECT_EQ(names_class(0x03), nullptr);
    EXPECT_EQ(names_subclass(0x08, 0x00), nullptr);
    EXPECT_EQ(names_protocol(0x09, 0x01, 0x01), nullptr);
}

TEST_F(NamesDb, NamesKeepTrailingBlanksAndOnlyTheFirstSeparatorIsDropped) {
    // Every blank between the id and the name (a space, a tab and two spaces) is skipped, while
    // inner and trailing blanks stay in the stored name.
    ASSERT_EQ(load("1234 \t  Acme  Corp  \n"), 0);

    EXPECT_STREQ(names_vendor(0x1234), "Acme  Corp  ");
}

TEST_F(NamesDb, DuplicatesKeepTheFirstName) {
    ASSERT_EQ(load("1234 First\n"
                   "1234 Second\n"
                   "\t0001 Product one\n"
                   "\t0001 Product two\n"),
              0);

    EXPECT_STREQ(names_vendor(0x1234), "First");
    // The state follows the duplicate line, so its products still land.
    EXPECT_STREQ(names_product(0x1234, 0x0001), "Product one");
    // Line numbers in messages count from 1 and include the line that was refused.
    EXPECT_EQ(errors(), (std::vector<std::string>{
                            "Duplicate vendor spec at line 2 vendor 1234 Second",
                            "Duplicate product spec at line 4 product 1234:0001 Product two"}));
}

TEST_F(NamesDb, IdsKeepTheirLowBitsWhileMessagesShowTheWholeNumber) {
    ASSERT_EQ(load("12345 Wide\n"
                   "2345 Narrow\n"
                   "C 109 Wide class\n"),
              0);

    EXPECT_STREQ(names_vendor(0x2345), "Wide");
    EXPECT_STREQ(names_class(0x09), "Wide class");
    EXPECT_EQ(errors(),
              std::vector<std::string>{"Duplicate vendor spec at line 2 vendor 2345 Narrow"});
}

TEST_F(NamesDb, LinesBeginningWithAbcAreVendorsUnlessTheyAreSections) {
    // "ABCD", "BEEF" and "C0DE" read as hex ids, so they are vendors. "AT 0001" and "BIAS 0" are
    // section lines, so vendor 0x0001 is never stored.
    ASSERT_EQ(load("ABCD Alpha\n"
                   "BEEF Beef Corp\n"
                   "C0DE Code Inc\n"
                   "AT 0001 at word\n"
                   "BIAS 0 bias\n"
                   "C 0e Video\n"),
              0);

    EXPECT_STREQ(names_vendor(0xabcd), "Alpha");
    EXPECT_STREQ(names_vendor(0xbeef), "Beef Corp");
    EXPECT_STREQ(names_vendor(0xc0de), "Code Inc");
    EXPECT_EQ(names_vendor(0x0001), nullptr);
    EXPECT_STREQ(names_class(0x0e), "Video");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(NamesDb, SkippedSectionsChangeNoState) {
    // None of these section lines, including "VTxyz" and "AT" followed by a tab, logs an error or
    // drops the current vendor. That is why the last product still lands under 1234.
    ASSERT_EQ(load("1234 Vendor\n"
                   "PHYSDES 00 x\n"
                   "PHY 00 x\n"
                   "BIAS 0 x\n"
                   "R 00 x\n"
                   "HID 00 x\n"
                   "VT 0000 x\n"
                   "VTxyz\n"
                   "AT 0000 x\n"
                   "AT\t0000 x\n"
                   "HCC 00 x\n"
                   "\t0001 Still under the vendor\n"),
              0);

    EXPECT_STREQ(names_product(0x1234, 0x0001), "Still under the vendor");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(NamesDb, NothingUnderLanguageAndHutSectionsIsStored) {
    // After "L" or "HUT", indented lines are not stored as products of 1234. The later "C" line
    // restores class nesting, so "Boot" becomes a subclass of 0x03.
    ASSERT_EQ(load("1234 Vendor\n"
                   "L 0409 English\n"
                   "\t01 US\n"
                   "HUT 01 Generic Desktop\n"
                   "\t001 Pointer\n"
                   "C 03 HID\n"
                   "\t01 Boot\n"),
              0);

    EXPECT_EQ(names_product(0x1234, 0x0001), nullptr);
    EXPECT_STREQ(names_subclass(0x03, 0x01), "Boot");
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(NamesDb, LongLinesAreReadInPiecesCountedAsLines) {
    const std::string longName(600, 'x');
    ASSERT_EQ(load("1234 " + longName + "\n\t0001 After\n"), 0);

    // 511 characters a piece: "1234 " and 506 of the name.
    EXPECT_EQ(std::string(names_vendor(0x1234)), std::string(506, 'x'));
    EXPECT_STREQ(names_product(0x1234, 0x0001), "After");
    EXPECT_EQ(errors(), std::vector<std::string>{"Unknown line at line 2"});
}

TEST_F(NamesDb, SecondLoadWithoutFreeRefusesEveryEntry) {
    ASSERT_EQ(load("1234 First\nC 09 Hub\n"), 0);
    // The second load is not freed first, so every entry already exists: the first name stays and
    // each line is logged as a duplicate.
    ASSERT_EQ(load("1234 Again\nC 09 Hub again\n"), 0);

    EXPECT_STREQ(names_vendor(0x1234), "First");
    EXPECT_EQ(errors(),
              (std::vector<std::string>{"Duplicate vendor spec at line 1 vendor 1234 Again",
                                        "Duplicate class spec at line 2 class 0009 Hub again"}));
}

TEST_F(NamesDb, FreeEmptiesEverythingAndAFreshLoadStartsFromNothing) {
    ASSERT_EQ(load(SAMPLE), 0);

    names_free();

    EXPECT_EQ(names_vendor(0x1d6b), nullptr);
    EXPECT_EQ(names_product(0x1d6b, 0x0002), nullptr);
    EXPECT_EQ(names_class(0x09), nullptr);
    EXPECT_EQ(names_subclass(0x09, 0x00), nullptr);
    EXPECT_EQ(names_protocol(0x09, 0x00, 0x01), nullptr);

    ASSERT_EQ(load(SAMPLE), 0);
    expect_sample_loaded();
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

TEST_F(NamesDb, FreeOfAnEmptyDatabaseIsHarmless) {
    // names_free on tables with nothing loaded, twice in a row, must leave lookups returning null.
    names_free();
    names_free();
    EXPECT_EQ(names_vendor(0), nullptr);
}

TEST_F(NamesDb, UnreadableFileGivesItsErrorNumberAndAnEmptyDatabase) {
    // A missing path returns errno ENOENT. The directory /tmp opens, reads nothing, returns 0 and
    // leaves the tables empty.
    EXPECT_EQ(names_init("/nonexistent/usb.ids"), ENOENT);
    EXPECT_EQ(names_init("/tmp"), 0); // a directory opens but reads nothing
    EXPECT_EQ(names_vendor(0x1d6b), nullptr);
}

struct MessageCase {
    const char* name;
    std::string content;
    std::vector<std::string> expected;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

class NamesMessages : public NamesDb, public ::testing::WithParamInterface<MessageCase> {};

// Each case must log exactly its listed messages, in order. The parser keeps going after every
// error and names_init still returns 0.
TEST_P(NamesMessages, EachMalformedLineLogsItsMessageWithItsLine) {
    ASSERT_EQ(load(GetParam().content), 0);

    EXPECT_EQ(errors(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, NamesMessages,
    ::testing::Values(
        MessageCase{"ClassNotHex", "C zz Bad\n", {"Invalid class spec at line 1"}},
        MessageCase{"ClassWithoutName", "#\nC 09   \n", {"Invalid class spec at line 2"}},
        MessageCase{"ClassDuplicate",
                    "C 09 Hub\nC 09 Other\n",
                    {"Duplicate class spec at line 2 class 0009 Other"}},
        MessageCase{"VendorWithoutName", "1234\n", {"Invalid vendor spec at line 1"}},
        MessageCase{"VendorDuplicate",
                    "1234 A\n1234 B\n",
                    {"Duplicate vendor spec at line 2 vendor 1234 B"}},
        MessageCase{
            "ProductWithoutName", "1234 V\n\t0001 \n", {"Invalid product/subclass spec at line 2"}},
        MessageCase{"ProductDuplicate",
                    "1234 V\n\t0001 P\n\t0001 Q\n",
                    {"Duplicate product spec at line 3 product 1234:0001 Q"}},
        MessageCase{"SubclassDuplicate",
                    "C 09 Hub\n\t01 S\n\t01 T\n",
                    {"Duplicate subclass spec at line 3 class 09:01 T"}},
        MessageCase{"ProductWithoutVendor",
                    "\t0001 P\n",
                    {"Product/Subclass spec without prior Vendor/Class spec at line 1"}},
        MessageCase{"ProtocolWithoutName",
                    "C 09 Hub\n\t01 S\n\t\t02\n",
                    {"Invalid protocol spec at line 3"}},
        MessageCase{"ProtocolRightAfterClass",
                    "C 09 Hub\n\t\t02 P\n",
                    {"Protocol spec without prior Class and Subclass spec at line 2"}},
        MessageCase{"ProtocolUnderVendor",
                    "1234 V\n\t\t02 P\n",
                    {"Protocol spec without prior Class and Subclass spec at line 2"}},
        MessageCase{"ProtocolUnderLanguage",
                    "L 0409 English\n\t\t02 P\n",
                    {"Protocol spec without prior Class and Subclass spec at line 2"}},
        MessageCase{"ProtocolDuplicate",
                    "C 09 Hub\n\t01 S\n\t\t02 P\n\t\t02 Q\n",
                    {"Duplicate protocol spec at line 4 class 09:01:02 Q"}},
        MessageCase{"UnknownLines",
                    " leading blank\n\tzz\nP 1\nL\nLx 1\nHUT\nR\nV 1\n\t\tzz\n",
                    {"Unknown line at line 1", "Unknown line at line 2", "Unknown line at line 3",
                     "Unknown line at line 4", "Unknown line at line 5", "Unknown line at line 6",
                     "Unknown line at line 7", "Unknown line at line 8", "Unknown line at line 9"}},
        MessageCase{"CommentsAndBlanksCount", "# c\n\n\r\n#\nzz\n", {"Unknown line at line 5"}},
        MessageCase{"ParserGoesOnAfterEachError",
                    "1234\nC zz\n\t0001 P\n1234 V\n\t0001 P\n",
                    {"Invalid vendor spec at line 1", "Invalid class spec at line 2",
                     "Product/Subclass spec without prior Vendor/Class spec at line 3"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NamesDb, ArbitraryBytesNeverBreakTheParser) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int> byte(0, 255);
    // The alphabet mixes the bytes the parser branches on (tabs, line ends, blanks, section
    // letters, hex digits and '#') with two high bytes.
    const char alphabet[] = "\t\n\r C0aHLx# \x80\xff";
    for (int round = 0; round < 20; ++round) {
        std::string content;
        for (int i = 0; i < 4000; ++i) {
            // Half of the bytes from the characters the parser looks at.
            content += (i % 2) ? static_cast<char>(byte(rng))
                               : alphabet[byte(rng) % (sizeof(alphabet) - 1)];
        }
        // Each round also ends with a NUL byte and a well-formed line. Only the return value of
        // the load is checked.
        content += std::string(1, '\0') + "1234 after nul\n";
        EXPECT_EQ(load(content), 0);
        // Freeing between rounds keeps each of the 20 loads independent of the tables built by the
        // one before.
        names_free();
    }
}

TEST_F(NamesDb, RealDatabaseNamesWellKnownDevices) {
    // Depends on the system database at /usr/share/misc/usb.ids and fails when that file is
    // absent.
    ASSERT_EQ(names_init("/usr/share/misc/usb.ids"), 0);

    EXPECT_STREQ(names_vendor(0x1d6b), "Linux Foundation");
    EXPECT_STREQ(names_product(0x1d6b, 0x0002), "2.0 root hub");
    EXPECT_STREQ(names_vendor(0x046d), "Logitech, Inc.");
    EXPECT_STREQ(names_vendor(0x8086), "Intel Corp.");
    EXPECT_STREQ(names_class(0x09), "Hub");
    EXPECT_STREQ(names_class(0x08), "Mass Storage");
    // The real database must load without logging a single error.
    EXPECT_EQ(errors(), std::vector<std::string>{});
}

} // namespace
