/*
 * Tests two checks on a bus ID read from shared memory. busIdCharactersValid takes the object's
 * address range, a character pointer with its length, and the segment's range. busIdTextValid
 * takes the text alone. The first check runs on a zeroed 4096-byte array that stands for the
 * segment, with a 32-byte object at offset 1024. Its cases accept characters in the object's
 * inline buffer, or elsewhere in the segment up to MAX_BUS_ID_LENGTH. They reject runs past either
 * end, a start before the segment, a far pointer, a null pointer and a huge length. The text cases
 * accept printable ASCII and the empty string, and reject control characters, DEL, NUL and bytes
 * above 0x7f.
 */
#include "derovored/client/tvpc_peer_bus_id.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace telvaron::periphery {
namespace {

constexpr size_t SEGMENT_SIZE = 4096;
constexpr size_t OBJECT_AT = 1024;
constexpr size_t OBJECT_SIZE = 32;
// Where a short string keeps its characters, and how many fit.
constexpr size_t SHORT_AT = OBJECT_AT + 9;
// 32 - 9 = 23 characters, from offset 1033 to 1056, which is where the object ends.
// "ShortFormFull" ends exactly there, and one more character crosses it.
constexpr size_t SHORT_ROOM = OBJECT_SIZE - 9;

// Characters at `offset` from the segment's start (which may lie outside it).
struct CharactersCase {
    // Names the case in gtest output, through PrintTo and the name generator.
    const char* label;
    // Signed, so that -1 puts the pointer one byte before the segment.
    std::ptrdiff_t offset;
    size_t size;
    bool valid;
};

// gtest prints the label rather than the struct's raw bytes.
void PrintTo(const CharactersCase& param, std::ostream* out) {
    *out << param.label;
}

class BusIdCharactersTest : public ::testing::TestWithParam<CharactersCase> {
protected:
    // Zeroed anew for each test, and both ranges are built from its address, so every offset is
    // relative to it.
    std::array<char, SEGMENT_SIZE> m_segment{};
};

TEST_P(BusIdCharactersTest, LieInsideTheSegmentAndTheShortObject) {
    const auto& param = GetParam();
    const AddressRange segment{m_segment.data(), m_segment.size()};
    const AddressRange object{m_segment.data() + OBJECT_AT, OBJECT_SIZE};
    // As a number: a crafted pointer need not point into any array.
    const auto data = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(m_segment.data()) +
                                                    static_cast<uintptr_t>(param.offset));
    EXPECT_EQ(busIdCharactersValid(object, data, param.size, segment), param.valid);
}

// Worked bounds: "LongFormAtTheSegmentsEnd" covers offsets 4091 to 4095 and so ends at 4096, while
// six characters reach 4097. "HugeLength" is SIZE_MAX, so adding it to the pointer would wrap.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusIdCharactersTest,
    ::testing::Values(CharactersCase{"ShortForm", SHORT_AT, 3, true},
                      CharactersCase{"ShortFormFull", SHORT_AT, SHORT_ROOM, true},
                      CharactersCase{"ShortFormPastTheObject", SHORT_AT, SHORT_ROOM + 1, false},
                      CharactersCase{"Empty", SHORT_AT, 0, true},
                      CharactersCase{"LongFormLongestBusId", 2048, MAX_BUS_ID_LENGTH, true},
                      CharactersCase{"LongerThanABusId", 2048, MAX_BUS_ID_LENGTH + 1, false},
                      CharactersCase{"LongFormAtTheSegmentsEnd", SEGMENT_SIZE - 5, 5, true},
                      CharactersCase{"PastTheSegmentsEnd", SEGMENT_SIZE - 5, 6, false},
                      CharactersCase{"BeforeTheSegment", -1, 1, false},
                      CharactersCase{"FarAway", 0x100000000000, 16, false},
                      CharactersCase{"HugeLength", 2048, SIZE_MAX, false}),
    [](const auto& info) { return std::string(info.param.label); });

// A null pointer is rejected even when the length of 16 would fit in the segment.
TEST(BusIdCharacters, NullPointerIsRejected) {
    std::array<char, SEGMENT_SIZE> segment{};
    EXPECT_FALSE(busIdCharactersValid({segment.data() + OBJECT_AT, OBJECT_SIZE}, nullptr, 16,
                                      {segment.data(), segment.size()}));
}

// One bus ID text and whether busIdTextValid should accept it.
struct TextCase {
    const char* label;
    std::string text;
    bool valid;
};

void PrintTo(const TextCase& param, std::ostream* out) {
    *out << param.label;
}

class BusIdTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(BusIdTextTest, HoldsPrintableCharactersOnly) {
    EXPECT_EQ(busIdTextValid(GetParam().text), GetParam().valid);
}

// Port forms such as "3-1.2.4" pass. A line break could forge a log line, and a carriage return,
// ESC, NUL, DEL or a UTF-8 byte each fail. "Nul" is built with an explicit length of 5 so that the
// NUL stays inside the string.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusIdTextTest,
    ::testing::Values(TextCase{"Port", "1-1", true}, TextCase{"NestedPort", "3-1.2.4", true},
                      TextCase{"Empty", "", true}, TextCase{"AllPrintable", " !~/", true},
                      TextCase{"LineBreak", "9\n[forged] received stop", false},
                      TextCase{"CarriageReturn", "1-1\r", false},
                      TextCase{"Escape", "\x1b[31m1-1", false},
                      TextCase{"Nul", std::string("1-1\0x", 5), false},
                      TextCase{"Delete", "1-1\x7f", false},
                      TextCase{"NonAscii", "1-\xc3\xa9", false}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace telvaron::periphery
