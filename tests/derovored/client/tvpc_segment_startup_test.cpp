// Start-up on a segment that anyone could have changed: a segment file cut
// short below the size that its header records is refused like any other
// start-up failure, not walked past its end.
#include "tests/derovored/client/service_fixture.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <string>

namespace telvaron::test {

namespace {

constexpr const char* SEGMENT_FILE = "/dev/shm/zedovevez-ori-vodur";

class SegmentStartupTest : public ServiceTest {};

TEST_F(SegmentStartupTest, SegmentShorterThanItsHeaderEndsStartUpWithStatusOne) {
    peer(TestPeer::DEFAULT_SIZE);
    constexpr off_t CUT_TO = 300;
    ASSERT_EQ(truncate(SEGMENT_FILE, CUT_TO), 0);

    launch(options({"127.0.0.1", "3240"}), false);
    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 1) << "signalled: " << service().signalled();

    const std::string refusal = "Exception: segment zedovevez-ori-vodur is shorter than its "
                                "header says (300 of " +
                                std::to_string(TestPeer::DEFAULT_SIZE) + " bytes)";
    for (const auto& lines : {consoleLog(), fileLog()}) {
        const auto line = findLine(lines, refusal);
        ASSERT_TRUE(line) << service().output();
        EXPECT_EQ(line->level, "error");
        EXPECT_EQ(line->file, MAIN_SOURCE);
        EXPECT_FALSE(hasLine(lines, "starting"));
    }
}

} // namespace
} // namespace telvaron::test
