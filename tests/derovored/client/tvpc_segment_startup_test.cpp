// Start-up on a segment that anyone could have changed: a segment file cut
// short below the size that its header records, and a "cond" or "mutex" that
// is not one whole object of its type, are refused like any other start-up
// failure, neither walked past its end nor written over.
#include "tests/derovored/client/service_fixture.h"

#include <boost/interprocess/managed_shared_memory.hpp>
#include <gmock/gmock.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace telvaron::test {

namespace {

constexpr const char* SEGMENT_FILE = "/dev/shm/zedovevez-ori-vodur";

class SegmentStartupTest : public ServiceTest {
protected:
    // Ends with status 1, the refusal logged at error level by the service's
    // main to the console and its file, and the service never started.
    void expectRefusal(const std::string& refusal) {
        launch(options({"127.0.0.1", "3240"}), false);
        EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 1) << "signalled: " << service().signalled();
        for (const auto& lines : {consoleLog(), fileLog()}) {
            const auto line = findLine(lines, "Exception: " + refusal);
            ASSERT_TRUE(line) << service().output();
            EXPECT_EQ(line->level, "error");
            EXPECT_EQ(line->file, MAIN_SOURCE);
            EXPECT_FALSE(hasLine(lines, "starting"));
        }
    }
};

struct ShortCase {
    const char* name;
    std::optional<std::uint64_t> recorded; // written over the header's size first
    size_t needed;
};

void PrintTo(const ShortCase& c, std::ostream* os) {
    *os << c.name;
}

class ShortSegmentTest : public SegmentStartupTest,
                         public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortSegmentTest, SegmentShorterThanItsHeaderEndsStartUpWithStatusOne) {
    const auto& param = GetParam();
    peer(TestPeer::DEFAULT_SIZE);
    if (param.recorded) {
        boost::interprocess::managed_shared_memory segment(boost::interprocess::open_only,
                                                           TestPeer::SEGMENT);
        ASSERT_TRUE(overwriteRecordedSize(segment, *param.recorded));
    }
    constexpr off_t CUT_TO = 300;
    ASSERT_EQ(truncate(SEGMENT_FILE, CUT_TO), 0);

    expectRefusal("segment zedovevez-ori-vodur is shorter than its header says (300 of " +
                  std::to_string(param.needed) + " bytes)");
}

INSTANTIATE_TEST_SUITE_P(
    Headers, ShortSegmentTest,
    ::testing::Values(ShortCase{"AsMade", std::nullopt, TestPeer::DEFAULT_SIZE},
                      // The header's offset added to it would wrap to a few bytes.
                      ShortCase{"RecordsSixteenBelowTheLargestSize", UINT64_MAX - 15, SIZE_MAX}),
    [](const auto& info) { return std::string(info.param.name); });

// "cond" or "mutex" made by the peer as one byte before the service starts.
class OneByteObjectTest : public SegmentStartupTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(OneByteObjectTest, EndsStartUpWithStatusOneAndWritesNothing) {
    const std::string object = GetParam();
    const auto offset = peer().remakeAsBytes(object, 1);
    ASSERT_TRUE(offset);
    // From the object to the end of the segment: a whole object written there
    // would land on whatever follows it.
    const auto* begin = peer().segmentBegin() + *offset;
    const auto* end = peer().segmentBegin() + peer().segmentSize();
    const std::vector<unsigned char> before(begin, end);

    const std::string type =
        object == "cond" ? "interprocess_condition of 48" : "interprocess_mutex of 40";
    expectRefusal("segment zedovevez-ori-vodur holds a '" + object + "' of 1 bytes, not one " +
                  type);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), begin));
}

INSTANTIATE_TEST_SUITE_P(Objects, OneByteObjectTest, ::testing::Values("cond", "mutex"),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
} // namespace telvaron::test
