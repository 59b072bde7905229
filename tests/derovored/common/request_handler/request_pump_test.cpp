#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/p_interface.h"
#include "derovored/common/include/shm_names.h"
#include "derovored/common/request_handler/request_handler_i.h"
#include "tests/derovored/common/support/shm_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_namespaces.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace telvaron::derovored {
namespace {

using namespace std::chrono_literals;
using boost::interprocess::managed_shared_memory;
using interproc::Communicator;
using telvaron::test::ChildProcess;
using telvaron::test::LogCapture;
using telvaron::test::LogRecord;
using telvaron::test::Pipe;
using telvaron::test::shmExists;
using telvaron::test::waitUntil;

using Handled = std::vector<std::pair<Request, size_t>>;

const std::string& REQUEST_NAME = USB_MEM_SHARED_STREAMING_REQ_NAME;
const std::string RECEIVED = "zedovevez-ori-vodur:streaming-request received new message";

const auto isStop = [](Request request) { return request == Request::STOP; };

// Records every request it is handed; a test may add what process() does.
class RecordingHandler : public RequestHandlerInterface<Request> {
public:
    explicit RecordingHandler(bool open = true)
        : RequestHandlerInterface(REQUEST_NAME.c_str(), open) {}
    ~RecordingHandler() override {
        stop();
        wait();
    }

    // Set before start(); runs on the listen thread inside process().
    std::function<void(Request)> onRequest;

    Handled handled() const {
        std::lock_guard<std::mutex> lock(m_HandledMutex);
        return m_Handled;
    }

    bool waitHandled(size_t count) const {
        return waitUntil([&] { return handled().size() >= count; }, 30s);
    }

protected:
    void process(void* event, size_t count) override {
        const Request request = *static_cast<Request*>(event);
        {
            std::lock_guard<std::mutex> lock(m_HandledMutex);
            m_Handled.emplace_back(request, count);
        }
        if (onRequest) {
            onRequest(request);
        }
    }

private:
    mutable std::mutex m_HandledMutex;
    Handled m_Handled;
};

// Holds every DEVICE_LIST inside process() until the promise is kept; set
// before start().
std::promise<void> holdDeviceLists(RecordingHandler& handler) {
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    handler.onRequest = [opened](Request request) {
        if (request == Request::DEVICE_LIST) {
            opened.wait();
        }
    };
    return gate;
}

// Lets a test act at the moment a line is logged.
class HookSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit HookSink(std::function<void(const std::string&)> hook) : m_Hook(std::move(hook)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        m_Hook(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    std::function<void(const std::string&)> m_Hook;
};

// Every test gets a /dev/shm of its own, the fixed segment as the peer makes
// it, and the default logger captured.
class PumpTest : public ::testing::Test {
protected:
    // The pump always maps the fixed name: a test that cannot have a /dev/shm
    // of its own fails here rather than touch the machine's segment.
    void SetUp() override { test::enterPrivateNamespaces(); }

    Communicator& peer() {
        if (!m_Peer) {
            m_Peer.emplace(USB_MEM_SHARED_NAME.c_str(), Communicator::create);
        }
        return *m_Peer;
    }

    bool requestGone() { return peer().find<Request>(REQUEST_NAME).second == 0; }

    // Posts as the peer does: one request at a time, after "response".
    static bool post(Communicator& to, Request request, bool withResponse = true) {
        if (withResponse && to.find<Response>(USB_MEM_SHARED_RESP_NAME).second == 0 &&
            to.construct<Response>(USB_MEM_SHARED_RESP_NAME, Response::NONE) == nullptr) {
            return false;
        }
        if (!waitUntil([&] { return to.find<Request>(REQUEST_NAME).second == 0; }, 30s)) {
            return false;
        }
        if (to.construct<Request>(REQUEST_NAME, request) == nullptr) {
            return false;
        }
        to.notify_all();
        return true;
    }

    // Posts and waits until the reader has taken the request into the queue.
    void postAndWaitQueued(Request request) {
        ASSERT_TRUE(post(peer(), request));
        ASSERT_TRUE(waitUntil([&] { return requestGone(); }, 30s));
    }

    std::vector<LogRecord> errors() const { return m_Logs.recordsAt(spdlog::level::err); }

    // The owner's check of the segment: unchanged until `changed`, then
    // `change`, counted in `checksAfterChange`.
    static void watchSegment(RecordingHandler& handler, const std::atomic<bool>& changed,
                             std::atomic<size_t>& checksAfterChange, const std::string& change) {
        handler.watchSegment(
            [&, change]() -> std::optional<std::string> {
                if (!changed) {
                    return std::nullopt;
                }
                ++checksAfterChange;
                return change;
            },
            isStop);
    }

    // Runs on the logging thread for each later record. Call before any thread starts.
    void hookLogs(std::function<void(const std::string&)> hook) {
        spdlog::default_logger()->sinks().push_back(std::make_shared<HookSink>(std::move(hook)));
    }

    LogCapture m_Logs;
    std::optional<Communicator> m_Peer;
};

TEST_F(PumpTest, RequestsOfAnotherProcessAreHandledOnceInOrder) {
    const std::vector<Request> requests = {Request::DEVICE_LIST, Request::DEVICE_ATTACH,
                                           Request::CHECK_DEVICE, Request::DEVICE_LIST,
                                           Request::STOP_LISTENING};
    peer();
    Pipe go;
    ChildProcess poster([&] {
        if (!go.receive(30s)) {
            return false;
        }
        Communicator own(USB_MEM_SHARED_NAME.c_str(), Communicator::open);
        for (auto request : requests) {
            if (!post(own, request)) {
                return false;
            }
        }
        return true;
    });

    RecordingHandler handler;
    handler.start();
    handler.start();
    go.send();
    EXPECT_EQ(poster.join(), 0);
    ASSERT_TRUE(handler.waitHandled(requests.size()));
    ASSERT_TRUE(waitUntil([&] { return requestGone(); }, 30s));
    handler.stop();
    handler.wait();
    // The reader's last line comes after its last pass: joined, it is there.
    handler.waitReader();

    Handled expected;
    for (auto request : requests) {
        expected.emplace_back(request, 1);
    }
    EXPECT_EQ(handler.handled(), expected);
    // The peer's "response" is only looked at, never consumed.
    EXPECT_EQ(peer().find<Response>(USB_MEM_SHARED_RESP_NAME).second, 1u);

    const std::vector<std::string> expectedLines = {
        "RequestHandlerInterface: zedovevez-ori-vodur",
        "zedovevez-ori-vodur:streaming-request started",
        RECEIVED,
        RECEIVED,
        RECEIVED,
        RECEIVED,
        RECEIVED,
        "zedovevez-ori-vodur:streaming-request stopped"};
    EXPECT_EQ(m_Logs.messages(), expectedLines);
    for (const auto& line : m_Logs.records()) {
        EXPECT_EQ(line.level, spdlog::level::info);
        EXPECT_THAT(line.file,
                    ::testing::EndsWith(line.message.rfind("RequestHandlerInterface", 0) == 0
                                            ? "/request_handler_i.h"
                                            : "/request_listener.h"));
    }
}

TEST_F(PumpTest, ReaderStopsWhenThePumpIsDestroyed) {
    peer();
    {
        RecordingHandler handler;
        handler.start();
        ASSERT_TRUE(waitUntil(
            [&] { return m_Logs.contains("zedovevez-ori-vodur:streaming-request started"); }, 30s));
        handler.stop();
        handler.wait();
    }
    EXPECT_EQ(m_Logs.messages().back(), "zedovevez-ori-vodur:streaming-request stopped");
}

TEST_F(PumpTest, RequestWithoutResponseWaitsInTheSegment) {
    peer();
    RecordingHandler handler;
    handler.start();
    ASSERT_TRUE(post(peer(), Request::DEVICE_ATTACH, false));
    // Longer than one wait slice of the reader, with a wake-up inside it.
    std::this_thread::sleep_for(600ms);
    peer().notify_all();
    std::this_thread::sleep_for(900ms);
    EXPECT_TRUE(handler.handled().empty());
    EXPECT_EQ(peer().find<Request>(REQUEST_NAME).second, 1u);
    EXPECT_FALSE(m_Logs.contains(RECEIVED));

    ASSERT_NE(peer().construct<Response>(USB_MEM_SHARED_RESP_NAME, Response::NONE), nullptr);
    peer().notify_all();
    ASSERT_TRUE(handler.waitHandled(1));
    ASSERT_TRUE(waitUntil([&] { return requestGone(); }, 30s));
    handler.stop();
    handler.wait();
    EXPECT_EQ(handler.handled(), (Handled{{Request::DEVICE_ATTACH, 1}}));
}

TEST_F(PumpTest, CountOfTheRequestObjectComesWithItsFirstValue) {
    peer();
    RecordingHandler handler;
    handler.start();
    peer().construct<Response>(USB_MEM_SHARED_RESP_NAME, Response::NONE);
    Request* values = peer()()->construct<Request>(REQUEST_NAME.c_str())[2](Request::STOP);
    values[0] = Request::DEVICE_UNBIND;
    peer().notify_all();
    ASSERT_TRUE(handler.waitHandled(1));
    handler.stop();
    handler.wait();
    EXPECT_EQ(handler.handled(), (Handled{{Request::DEVICE_UNBIND, 2}}));
}

TEST_F(PumpTest, StopHandlesTheRequestsQueuedBehindIt) {
    peer();
    RecordingHandler handler;
    std::promise<void> gate;
    auto opened = gate.get_future().share();
    handler.onRequest = [&](Request request) {
        if (request == Request::STOP) {
            opened.wait();
            handler.stop();
        }
    };
    handler.start();

    postAndWaitQueued(Request::STOP);
    ASSERT_TRUE(handler.waitHandled(1));
    postAndWaitQueued(Request::DEVICE_LIST);
    postAndWaitQueued(Request::DEVICE_UNBIND_FORCE);
    gate.set_value();
    handler.wait();

    EXPECT_EQ(handler.handled(), (Handled{{Request::STOP, 1},
                                          {Request::DEVICE_LIST, 1},
                                          {Request::DEVICE_UNBIND_FORCE, 1}}));
}

TEST_F(PumpTest, RequestFoundWhenStopComesStaysInTheSegment) {
    peer();
    std::promise<void> stopped;
    std::atomic<bool> first{true};
    Handled handledBeforeEnd;
    {
        RecordingHandler handler;
        // The stop comes after the reader has found the request, before it queues it.
        hookLogs([&](const std::string& message) {
            if (message == RECEIVED && first.exchange(false)) {
                handler.stop();
                handler.wait();
                stopped.set_value();
            }
        });
        handler.start();
        ASSERT_TRUE(post(peer(), Request::DEVICE_LIST));
        ASSERT_EQ(stopped.get_future().wait_for(30s), std::future_status::ready);
        handledBeforeEnd = handler.handled();
    }
    EXPECT_TRUE(handledBeforeEnd.empty());
    // Nobody would handle it any more: the peer's request is left for a later reader.
    const auto [request, count] = peer().find<Request>(REQUEST_NAME);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(*request, Request::DEVICE_LIST);
}

TEST_F(PumpTest, RequestQueuedDuringProcessIsHandledRightAfter) {
    peer();
    RecordingHandler handler;
    auto gate = holdDeviceLists(handler);
    handler.start();

    postAndWaitQueued(Request::DEVICE_LIST);
    ASSERT_TRUE(handler.waitHandled(1));
    postAndWaitQueued(Request::DEVICE_ATTACH);
    const auto released = std::chrono::steady_clock::now();
    gate.set_value();
    ASSERT_TRUE(handler.waitHandled(2));
    // Well inside the listen thread's 20000 ms wait for a new request.
    EXPECT_LT(std::chrono::steady_clock::now() - released, 10s);
    handler.stop();
    handler.wait();
}

TEST_F(PumpTest, ExceptionFromProcessDoesNotEndTheListenThread) {
    peer();
    RecordingHandler handler;
    handler.onRequest = [](Request request) {
        if (request == Request::DEVICE_LIST) {
            throw std::runtime_error("boom");
        }
    };
    handler.start();
    postAndWaitQueued(Request::DEVICE_LIST);
    postAndWaitQueued(Request::DEVICE_ATTACH);
    ASSERT_TRUE(handler.waitHandled(2));
    handler.stop();
    handler.wait();

    EXPECT_EQ(handler.handled(), (Handled{{Request::DEVICE_LIST, 1}, {Request::DEVICE_ATTACH, 1}}));
    const auto errorLines = errors();
    ASSERT_EQ(errorLines.size(), 1u);
    EXPECT_NE(errorLines[0].message.find("boom"), std::string::npos);
}

// The owner's check of the segment, as a service whose peer makes the
// segment anew: the pump ends as after STOP, without one.
TEST_F(PumpTest, ChangedSegmentStopsThePumpAfterTheQueuedRequests) {
    peer();
    RecordingHandler handler;
    std::atomic<bool> changed{false};
    std::atomic<size_t> checksAfterChange{0};
    watchSegment(handler, changed, checksAfterChange, "was made anew");
    auto gate = holdDeviceLists(handler);
    handler.start();

    // While the segment is unchanged, requests are taken as ever.
    postAndWaitQueued(Request::DEVICE_LIST);
    ASSERT_TRUE(handler.waitHandled(1));
    postAndWaitQueued(Request::DEVICE_ATTACH);
    changed = true;
    ASSERT_TRUE(waitUntil([&] { return handler.segmentLost(); }, 30s));
    // The reader takes nothing more.
    ASSERT_TRUE(post(peer(), Request::CHECK_DEVICE));
    gate.set_value();
    // The listen thread handles what is queued and ends by itself.
    handler.wait();
    handler.waitReader();

    EXPECT_EQ(handler.handled(), (Handled{{Request::DEVICE_LIST, 1}, {Request::DEVICE_ATTACH, 1}}));
    const auto [request, count] = peer().find<Request>(REQUEST_NAME);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(*request, Request::CHECK_DEVICE);
    EXPECT_EQ(checksAfterChange, 1u);
    const auto errorLines = errors();
    ASSERT_EQ(errorLines.size(), 1u);
    EXPECT_EQ(errorLines[0].message, "the segment zedovevez-ori-vodur was made anew: stopping");
    EXPECT_THAT(errorLines[0].file, ::testing::EndsWith("/request_listener.h"));
    EXPECT_EQ(m_Logs.messages().back(), "zedovevez-ori-vodur:streaming-request stopped");
}

// A peer may remove its segment, or make it anew, as soon as its STOP has
// been taken: that is a stop, not a lost segment, even before the listen
// thread has handled the STOP.
TEST_F(PumpTest, ChangedSegmentAfterATakenStopIsNoLoss) {
    peer();
    RecordingHandler handler;
    std::atomic<bool> changed{false};
    std::atomic<size_t> checksAfterChange{0};
    watchSegment(handler, changed, checksAfterChange, "was removed");
    // The listen thread sits in the DEVICE_LIST until the end: the STOP
    // behind it stays queued.
    auto gate = holdDeviceLists(handler);
    handler.start();
    postAndWaitQueued(Request::DEVICE_LIST);
    postAndWaitQueued(Request::STOP);
    changed = true;
    // Several of the reader's passes, each of which would have checked.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(handler.segmentLost());
    EXPECT_EQ(checksAfterChange, 0u);
    gate.set_value();
    handler.stop();
    handler.wait();
    handler.waitReader();
    EXPECT_TRUE(errors().empty());
}

// A STOP that the reader cannot take (no "response") does not hide a
// changed segment: the service would never stop otherwise.
TEST_F(PumpTest, UntakenStopDoesNotHideAChangedSegment) {
    peer();
    RecordingHandler handler;
    std::atomic<bool> changed{false};
    std::atomic<size_t> checksAfterChange{0};
    watchSegment(handler, changed, checksAfterChange, "was removed");
    handler.start();
    ASSERT_TRUE(post(peer(), Request::STOP, false));
    changed = true;
    ASSERT_TRUE(waitUntil([&] { return handler.segmentLost(); }, 30s));
    handler.wait();
    handler.waitReader();
    EXPECT_TRUE(handler.handled().empty());
}

// The check costs system calls: however many passes the requests make, it
// runs about once a second.
TEST_F(PumpTest, SegmentCheckRunsAboutOnceASecond) {
    peer();
    RecordingHandler handler;
    std::atomic<size_t> checks{0};
    handler.watchSegment(
        [&]() -> std::optional<std::string> {
            ++checks;
            return std::nullopt;
        },
        isStop);
    handler.start();
    const auto start = std::chrono::steady_clock::now();
    constexpr size_t REQUESTS = 200;
    for (size_t i = 0; i < REQUESTS; ++i) {
        postAndWaitQueued(Request::CHECK_DEVICE);
    }
    ASSERT_TRUE(handler.waitHandled(REQUESTS));
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    handler.stop();
    handler.wait();
    handler.waitReader();
    // Each request wakes the reader at least once.
    EXPECT_LE(static_cast<double>(checks), seconds + 2) << "over " << seconds << " s";
}

// A second process that, on command, holds the segment's internal lock, so
// that every look-up, construction and removal in the segment times out.
class SegmentLocker {
public:
    SegmentLocker()
        : m_Child([this] {
              if (!m_LockNow.receive(30s)) {
                  return false;
              }
              managed_shared_memory segment(boost::interprocess::open_only,
                                            USB_MEM_SHARED_NAME.c_str());
              bool released = false;
              auto hold = [&] {
                  m_Locked.send();
                  released = m_Release.receive(60s);
              };
              segment.atomic_func(hold);
              return released;
          }) {}

    bool lock() {
        m_LockNow.send();
        return m_Locked.receive(30s);
    }

    // Lets go; true when the child held the lock until told.
    bool release() {
        m_Release.send();
        return m_Child.join() == 0;
    }

private:
    Pipe m_LockNow;
    Pipe m_Locked;
    Pipe m_Release;
    ChildProcess m_Child;
};

TEST_F(PumpTest, FailedRemovalNeverTakesTheRequestAgain) {
    peer();
    SegmentLocker locker;
    // Right after the reader has taken the request, before it removes it.
    std::atomic<bool> first{true};
    hookLogs([&](const std::string& message) {
        if (message == RECEIVED && first.exchange(false)) {
            locker.lock();
        }
    });

    RecordingHandler handler;
    handler.start();
    ASSERT_TRUE(post(peer(), Request::DEVICE_ATTACH));
    ASSERT_TRUE(waitUntil([&] { return !errors().empty(); }, 30s));
    EXPECT_TRUE(locker.release());

    // The reader goes on: the old request leaves the segment, a new one is taken.
    ASSERT_TRUE(waitUntil([&] { return requestGone(); }, 30s));
    postAndWaitQueued(Request::DEVICE_UNBIND);
    ASSERT_TRUE(handler.waitHandled(2));
    handler.stop();
    handler.wait();

    EXPECT_EQ(handler.handled(),
              (Handled{{Request::DEVICE_ATTACH, 1}, {Request::DEVICE_UNBIND, 1}}));
    const auto errorLines = errors();
    ASSERT_FALSE(errorLines.empty());
    EXPECT_NE(errorLines[0].message.find("Interprocess mutex timeout when locking"),
              std::string::npos);
    EXPECT_THAT(errorLines[0].file, ::testing::EndsWith("/request_listener.h"));
}

TEST_F(PumpTest, CreatingPumpWhoseSegmentIsStuckEndsWithoutCrash) {
    SegmentLocker locker;
    {
        RecordingHandler handler(false);
        ASSERT_TRUE(locker.lock());
    }
    EXPECT_TRUE(locker.release());
    const auto errorLines = errors();
    ASSERT_EQ(errorLines.size(), 1u);
    EXPECT_EQ(errorLines[0].message,
              "zedovevez-ori-vodur: cannot close: Interprocess mutex timeout when locking. "
              "Possible deadlock: owner died without unlocking?");
}

struct UnstartedCase {
    bool open;
    bool segmentRemains;
};

void PrintTo(const UnstartedCase& c, std::ostream* os) {
    *os << (c.open ? "open" : "create");
}

class UnstartedPumpTest : public PumpTest, public ::testing::WithParamInterface<UnstartedCase> {};

TEST_P(UnstartedPumpTest, JoinsNothingAndLeavesOrRemovesTheSegment) {
    ASSERT_NE(peer().construct<int>("marker", 1), nullptr);
    {
        RecordingHandler handler(GetParam().open);
        handler.wait();
        managed_shared_memory byName(boost::interprocess::open_only, USB_MEM_SHARED_NAME.c_str());
        // A created segment is a fresh one holding only "cond" and "mutex".
        EXPECT_EQ(byName.find<int>("marker").second, GetParam().open ? 1u : 0u);
        EXPECT_EQ(byName.get_num_named_objects(), GetParam().open ? 3u : 2u);
        EXPECT_EQ(byName.get_size(), GetParam().open ? peer()()->get_size() : 4096u);
    }
    EXPECT_EQ(shmExists(USB_MEM_SHARED_NAME), GetParam().segmentRemains);
    if (GetParam().segmentRemains) {
        Communicator after(USB_MEM_SHARED_NAME.c_str(), Communicator::open);
        EXPECT_EQ(after()->get_num_named_objects(), 3u);
    }
    EXPECT_EQ(m_Logs.messages(),
              std::vector<std::string>{"RequestHandlerInterface: zedovevez-ori-vodur"});
}

INSTANTIATE_TEST_SUITE_P(Modes, UnstartedPumpTest,
                         ::testing::Values(UnstartedCase{true, true}, UnstartedCase{false, false}));

TEST_F(PumpTest, MissingSegmentThrowsAndLogsNothing) {
    ASSERT_FALSE(shmExists(USB_MEM_SHARED_NAME));
    EXPECT_THROW(RecordingHandler handler, boost::interprocess::interprocess_exception);
    EXPECT_FALSE(shmExists(USB_MEM_SHARED_NAME));
    EXPECT_TRUE(m_Logs.records().empty());
}

} // namespace
} // namespace telvaron::derovored
