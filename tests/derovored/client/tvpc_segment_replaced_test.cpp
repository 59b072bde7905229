// A peer that restarts removes its segment, and may make it anew, while the
// service runs. The service then ends with status 1, so that a supervisor
// starts it again on the new segment, and it leaves the new one alone.
#include "tests/derovored/client/service_fixture.h"

#include <gtest/gtest.h>

#include <boost/interprocess/shared_memory_object.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

namespace telvaron::test {
namespace {

constexpr const char* LISTENER_SOURCE = "request_listener.h";
constexpr const char* READER_STOPPED = "zedovevez-ori-vodur:streaming-request stopped";

struct ReplacementCase {
    const char* label;
    bool madeAnew; // a fresh segment takes the name; otherwise it is only removed
    const char* line;
};

void PrintTo(const ReplacementCase& param, std::ostream* out) {
    *out << param.label;
}

class SegmentReplacedTest : public ServiceTest,
                            public ::testing::WithParamInterface<ReplacementCase> {
protected:
    // The name's change as the restarting peer makes it: a fresh peer posts a
    // request at once, which only a service of the new segment may take.
    std::unique_ptr<TestPeer> changeName() {
        if (!GetParam().madeAnew) {
            EXPECT_TRUE(boost::interprocess::shared_memory_object::remove(TestPeer::SEGMENT));
            return nullptr;
        }
        auto fresh = std::make_unique<TestPeer>();
        EXPECT_TRUE(fresh->post(Request::DEVICE_LIST));
        return fresh;
    }

    // The line says why, at error level, before the reader's last line.
    static void expectReason(const std::vector<ServiceLogLine>& lines, const std::string& output) {
        const long reason = indexOf(lines, GetParam().line);
        ASSERT_GE(reason, 0) << output;
        EXPECT_EQ(lines[reason].level, "error");
        EXPECT_EQ(lines[reason].file, LISTENER_SOURCE);
        EXPECT_EQ(countMessage(lines, GetParam().line), 1u);
        EXPECT_GT(indexOf(lines, READER_STOPPED, reason), reason) << output;
        EXPECT_TRUE(messagesOf(lines, "warning").empty()) << output;
    }
};

TEST_P(SegmentReplacedTest, ServiceEndsWithStatusOneAndLeavesTheNewSegmentAlone) {
    peer();
    auto& old = start();
    const auto fresh = changeName();
    const auto names = fresh ? fresh->names() : std::vector<std::string>{};
    const auto free = fresh ? fresh->freeMemory() : 0;

    ASSERT_EQ(old.awaitExit(EXIT_LIMIT), 1) << old.output();
    expectReason(consoleLog(), old.output());
    expectReason(fileLog(), old.output());
    if (!fresh) {
        return;
    }

    // Nothing made, taken or answered in the new segment.
    EXPECT_EQ(fresh->names(), names);
    EXPECT_EQ(fresh->freeMemory(), free);
    EXPECT_EQ(fresh->request(), static_cast<int>(Request::DEVICE_LIST));
    EXPECT_EQ(fresh->response(), Response::NONE);

    // The supervisor's restart serves the new segment, the waiting request first.
    auto& next = start();
    EXPECT_EQ(fresh->awaitAnswer(ANSWER_LIMIT), Response::SUCCESS) << next.output();
    ASSERT_TRUE(fresh->awaitGone(TestPeer::REQUEST, ANSWER_LIMIT));
    fresh->destroy(TestPeer::RESPONSE);
    EXPECT_TRUE(fresh->postAndAwaitNotification(Request::STOP, ANSWER_LIMIT));
    EXPECT_EQ(next.awaitExit(EXIT_LIMIT), 0) << next.output();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentReplacedTest,
    ::testing::Values(ReplacementCase{"Removed", false,
                                      "the segment zedovevez-ori-vodur was removed: stopping"},
                      ReplacementCase{"MadeAnew", true,
                                      "the segment zedovevez-ori-vodur was made anew: stopping"}),
    [](const auto& info) { return std::string(info.param.label); });

// A peer may remove its segment, or make it anew, as soon as it has posted
// STOP, before or after the service took it: that is a stop like any other.
// The change comes in a moment when the service may not have handled the
// STOP yet, so each case runs several rounds, each a fresh service.
struct StopCase {
    const char* label;
    bool madeAnew;
    bool afterTaken; // the change waits until STOP has left the segment
};

void PrintTo(const StopCase& param, std::ostream* out) {
    *out << param.label;
}

class StopThenReplacedTest : public ServiceTest,
                             public ::testing::WithParamInterface<std::tuple<StopCase, int>> {
protected:
    const StopCase& change() const { return std::get<0>(GetParam()); }

    // Polls without the peer's usual pause, so the change follows the take closely.
    void awaitTaken() {
        const auto deadline = std::chrono::steady_clock::now() + ANSWER_LIMIT;
        while (peer().exists(TestPeer::REQUEST) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100us);
        }
        ASSERT_FALSE(peer().exists(TestPeer::REQUEST)) << "the service did not take STOP";
    }
};

TEST_P(StopThenReplacedTest, ServiceEndsWithStatusZeroAndNoError) {
    peer();
    auto& service = start();
    ASSERT_TRUE(peer().post(Request::STOP));
    if (change().afterTaken) {
        awaitTaken();
    }
    std::unique_ptr<TestPeer> fresh;
    if (change().madeAnew) {
        fresh = std::make_unique<TestPeer>();
    } else {
        ASSERT_TRUE(boost::interprocess::shared_memory_object::remove(TestPeer::SEGMENT));
    }
    EXPECT_EQ(service.awaitExit(EXIT_LIMIT), 0) << service.output();
    EXPECT_TRUE(messagesOf(consoleLog(), "error").empty()) << service.output();
    EXPECT_TRUE(messagesOf(fileLog(), "error").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rounds, StopThenReplacedTest,
    ::testing::Combine(::testing::Values(StopCase{"RemovedAtOnce", false, false},
                                         StopCase{"MadeAnewAtOnce", true, false},
                                         StopCase{"RemovedOnceTaken", false, true},
                                         StopCase{"MadeAnewOnceTaken", true, true}),
                       ::testing::Range(0, 5)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).label) + "_" +
               std::to_string(std::get<1>(info.param));
    });

class SegmentKeptTest : public ServiceTest {};

// The reader checks the segment on every pass: passes that find it unchanged
// must not end the service.
TEST_F(SegmentKeptTest, ServiceGoesOnServingAfterIdlePasses) {
    peer();
    auto& service = start();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(ask(Request::CHECK_DEVICE), Response::UNKNOW_REQUEST);
    EXPECT_EQ(stop(), 0) << service.output();
    EXPECT_TRUE(messagesOf(consoleLog(), "error").empty()) << service.output();
}

} // namespace
} // namespace telvaron::test
