// The engine's data thread against a remote importer on loopback TCP: one
// request per connection, imports reported and left to the kernel, and every
// way of stopping the thread.
#include "derovored/usbip/usbip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "tests/support/engine_test_helpers.h"
#include "tests/support/log_capture.h"
#include "tests/support/proc_status.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/test_importer.h"

namespace telvaron::test {
namespace {

using periphery::USBip;

constexpr char DEVICE_A[] = "1-1.2";
constexpr char DEVICE_B[] = "2-1";
constexpr char DEVICE_IN_USE[] = "3-1";

// The 32-character buffer the callback gets: the bus ID, then NULs.
std::string busIdBuffer(const std::string& busId) {
    return busId + std::string(32 - busId.size(), '\0');
}

// True once some thread of this process blocks in the system call `number`,
// and, when `thread` is given, that thread.
bool waitUntilBlockedIn(long number, const std::atomic<pid_t>* thread = nullptr) {
    return eventually([number, thread] {
        for (const BlockedCall& call : blockedCalls(getpid())) {
            if (call.number == number && (!thread || call.thread == thread->load()))
                return true;
        }
        return false;
    });
}

// True once some thread of this process is blocked receiving (the data thread
// waiting for a request): a stop then finds the connection recorded.
bool waitUntilAThreadReceives() {
    return waitUntilBlockedIn(SYS_recvfrom);
}

// True once the thread `tid` of this process waits on a futex, as a join does.
bool waitUntilThreadWaits(const std::atomic<pid_t>& tid) {
    return waitUntilBlockedIn(SYS_futex, &tid);
}

// The callback's side: what it was called with, optionally held at a gate.
class Reports {
public:
    void operator()(const std::string& busid) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered.push_back(busid);
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_gateOpen; });
        m_returned++;
        m_changed.notify_all();
        if (m_throw)
            throw std::runtime_error("report failed");
    }

    bool waitEntered(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, PEER_WAIT, [&] { return m_entered.size() >= count; });
    }
    std::vector<std::string> entered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entered;
    }
    size_t returned() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_returned;
    }
    void closeGate() { setGate(false); }
    void openGate() { setGate(true); }
    void throwOnReturn() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_throw = true;
    }

private:
    void setGate(bool open) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_gateOpen = open;
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_entered;
    size_t m_returned = 0;
    bool m_gateOpen = true;
    bool m_throw = false;
};

// Holds the thread that logs `message` until the test lets it go.
class LogGate : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogGate(std::string message) : m_message(std::move(message)) {}

    bool waitReached() {
        std::unique_lock<std::mutex> lock(m_stateMutex);
        return m_changed.wait_for(lock, PEER_WAIT, [this] { return m_reached; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_open = true;
        m_changed.notify_all();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string(msg.payload.data(), msg.payload.size()) != m_message)
            return;
        std::unique_lock<std::mutex> lock(m_stateMutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    void flush_() override {}

private:
    const std::string m_message;
    std::mutex m_stateMutex;
    std::condition_variable m_changed;
    bool m_reached = false;
    bool m_open = false;
};

class DataThreadTest : public ::testing::Test {
protected:
    DataThreadTest() {
        m_sysfs.addDevice(
            FakeUsbDevice(DEVICE_A).ids(0x0781, 0x5567).interface(8, 6, 80).boundToUsbipHost());
        m_sysfs.addDevice(
            FakeUsbDevice(DEVICE_B).ids(0x046d, 0xc52b).interface(3).boundToUsbipHost());
        m_sysfs.addDevice(FakeUsbDevice(DEVICE_IN_USE).interface(8).boundToUsbipHost(2));
        m_engine = std::make_unique<USBip>();
    }
    ~DataThreadTest() override { m_engine.reset(); }

    void connect(uint16_t port) {
        m_engine->connect(m_host, port, [this](const std::string& busid) { m_reports(busid); });
    }
    void connectToImporter() { connect(m_importer.port()); }

    // Imports the device on a fresh connection and checks the reply.
    std::unique_ptr<PeerConnection> importOnNextConnection(const std::string& busId) {
        auto connection = m_importer.accept();
        EXPECT_TRUE(connection);
        if (!connection)
            return nullptr;
        EXPECT_TRUE(connection->sendImportRequest(busId));
        const auto reply = connection->receiveImportReply();
        EXPECT_TRUE(reply && reply->header.status == 0 && reply->device);
        if (reply && reply->device) {
            EXPECT_EQ(std::string(reply->device->busid), busId);
        }
        return connection;
    }

    // The next connection, once the data thread waits on it for a request.
    std::unique_ptr<PeerConnection> acceptWaitingConnection() {
        auto connection = m_importer.accept();
        EXPECT_TRUE(waitUntilAThreadReceives());
        return connection;
    }

    // The descriptor the engine wrote for the kernel, -1 when none.
    int handedOverDescriptor(const std::string& busId) {
        const std::string text = m_sysfs.read(m_sysfs.deviceFile(busId, "usbip_sockfd"));
        return text.empty() ? -1 : std::stoi(text);
    }

    bool waitForLogStartingWith(const std::string& prefix) {
        return eventuallyLogged(m_logs, prefix);
    }

    LogCapture m_logs;
    SysfsFixture m_sysfs;
    TestImporter m_importer;
    std::string m_host = TestImporter::HOST;
    Reports m_reports;
    std::unique_ptr<USBip> m_engine;
};

TEST_F(DataThreadTest, DeviceListRequestIsAnsweredAndANewConnectionFollows) {
    connectToImporter();
    auto first = m_importer.accept();
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->sendDevlistRequest());
    const auto devices = first->receiveDevlistReply();
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->size(), 2u);
    EXPECT_TRUE(first->closedByOtherSide());

    auto second = m_importer.accept();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->sendDevlistRequest());
    EXPECT_TRUE(second->receiveDevlistReply());
    EXPECT_TRUE(second->closedByOtherSide());

    auto third = acceptWaitingConnection();
    ASSERT_TRUE(third);
    EXPECT_EQ(m_engine->stopListening(), 0);
    EXPECT_TRUE(third->closedByOtherSide());
    EXPECT_TRUE(m_importer.noConnectionWithin(0ms));
    EXPECT_TRUE(m_reports.entered().empty());
}

TEST_F(DataThreadTest, ImportIsReportedAndItsConnectionLeftToTheKernel) {
    connectToImporter();
    auto firstImport = importOnNextConnection(DEVICE_A);
    ASSERT_TRUE(firstImport);
    ASSERT_TRUE(m_reports.waitEntered(1));
    const int handedOver = handedOverDescriptor(DEVICE_A);
    ASSERT_GE(handedOver, 0);

    // The shorter bus ID shows that the buffer was cleared after the first report.
    auto secondImport = importOnNextConnection(DEVICE_B);
    ASSERT_TRUE(secondImport);
    ASSERT_TRUE(m_reports.waitEntered(2));
    EXPECT_EQ(m_reports.entered(),
              (std::vector<std::string>{busIdBuffer(DEVICE_A), busIdBuffer(DEVICE_B)}));

    auto waiting = acceptWaitingConnection();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(m_engine->stopListening(), 0);
    EXPECT_TRUE(waiting->closedByOtherSide());

    // The kernel keeps its own reference to a handed-over connection and the
    // engine releases its descriptor; with no kernel behind the fixture the
    // importer sees the close, with nothing sent after the import reply.
    EXPECT_GE(handedOverDescriptor(DEVICE_B), 0);
    EXPECT_TRUE(firstImport->closedByOtherSide());
    EXPECT_TRUE(secondImport->closedByOtherSide());
}

TEST_F(DataThreadTest, FailedRequestEndsTheThreadAndStopClosesItsConnection) {
    struct Case {
        const char* name;
        std::function<void(PeerConnection&)> request;
        const char* lastLinePrefix; // the backend's last word on the request
    } cases[] = {
        {"remote closes without a request", [](PeerConnection& c) { ::shutdown(c.fd(), SHUT_WR); },
         "could not receive opcode: 0"},
        {"unknown code", [](PeerConnection& c) { c.sendHeader(0x1234); }, "request 0x1234("},
        {"header with a failure status", [](PeerConnection& c) { c.sendHeader(OP_REQ_DEVLIST, 1); },
         "could not receive opcode: 0"},
        {"import of a device nobody exports",
         [](PeerConnection& c) {
             c.sendImportRequest("9-9");
             const auto reply = c.receiveImportReply();
             EXPECT_TRUE(reply && reply->header.status == 4);
         },
         "request 0x8003("},
        // The kernel refuses the hand-over: the connection stays the engine's.
        {"import of a device in use",
         [](PeerConnection& c) {
             c.sendImportRequest(DEVICE_IN_USE);
             const auto reply = c.receiveImportReply();
             EXPECT_TRUE(reply && reply->header.status == 2);
         },
         "request 0x8003("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_logs.clear();
        connectToImporter();
        auto connection = m_importer.accept();
        ASSERT_TRUE(connection);
        c.request(*connection);
        ASSERT_TRUE(waitForLogStartingWith(c.lastLinePrefix));

        connect(m_importer.port());
        EXPECT_TRUE(m_logs.contains("USBip::connect: thread alredy exists"));
        EXPECT_EQ(sourceFileOf(m_logs, "USBip::connect: thread alredy exists"), "");
        EXPECT_EQ(m_engine->stopListening(), 0);
        // Joined: any further attempt would be waiting in the importer's queue.
        EXPECT_TRUE(m_importer.noConnectionWithin(0ms));
        EXPECT_TRUE(connection->closedByOtherSide());
        EXPECT_TRUE(m_reports.entered().empty());
    }
}

TEST_F(DataThreadTest, NoListenerEndsTheThreadAfterOneAttempt) {
    RefusingPort refusing;
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"nothing listens", TestImporter::HOST, refusing.port()},
        {"no host and port 0", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_logs.clear();
        m_host = c.host;
        connect(c.port);
        // recv_pdu refuses the attempt's negative result, and the thread ends.
        ASSERT_TRUE(waitForLogStartingWith("could not receive opcode: 0"));
        connect(c.port);
        EXPECT_TRUE(m_logs.contains("USBip::connect: thread alredy exists"));
        EXPECT_EQ(m_engine->stopListening(), -1);
        EXPECT_FALSE(m_logs.contains("USBip::stopListening: data thread is null"));
        // Joined: every attempt made has failed its request, once each.
        const auto messages = m_logs.messages();
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "could not receive opcode: 0"), 1);

        // The slot is free again: the next connect starts a thread that connects.
        m_host = TestImporter::HOST;
        connectToImporter();
        auto connection = acceptWaitingConnection();
        ASSERT_TRUE(connection);
        EXPECT_EQ(m_engine->stopListening(), 0);
    }
}

TEST_F(DataThreadTest, StopWhileTheThreadWaitsEndsTheWaitAtOnce) {
    connectToImporter();
    auto connection = acceptWaitingConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(m_engine->stopListening(), 0);
    EXPECT_TRUE(connection->closedByOtherSide());
    EXPECT_TRUE(m_importer.noConnectionWithin(0ms));
    EXPECT_FALSE(m_logs.contains("USBip::stopListening: data thread is null"));
}

TEST_F(DataThreadTest, StopWithoutThreadIsRefused) {
    // A fresh engine, then a second stop right after a first one.
    EXPECT_EQ(m_engine->stopListening(), -1);
    EXPECT_TRUE(m_logs.contains("USBip::stopListening: data thread is null"));
    EXPECT_EQ(sourceFileOf(m_logs, "USBip::stopListening: data thread is null"), "");

    connectToImporter();
    auto connection = acceptWaitingConnection();
    ASSERT_TRUE(connection);
    EXPECT_EQ(m_engine->stopListening(), 0);
    m_logs.clear();
    EXPECT_EQ(m_engine->stopListening(), -1);
    EXPECT_TRUE(m_logs.contains("USBip::stopListening: data thread is null"));
}

TEST_F(DataThreadTest, StopDuringTheReportWaitsForItAndLeavesTheImport) {
    m_reports.closeGate();
    connectToImporter();
    auto imported = importOnNextConnection(DEVICE_A);
    ASSERT_TRUE(imported);
    ASSERT_TRUE(m_reports.waitEntered(1));

    std::atomic<pid_t> stopper{0};
    auto stopped = std::async(std::launch::async, [this, &stopper] {
        stopper = static_cast<pid_t>(::syscall(SYS_gettid));
        return m_engine->stopListening();
    });
    // The report returns only once the stop waits to join the data thread.
    EXPECT_TRUE(waitUntilThreadWaits(stopper));
    m_reports.openGate();
    const int result = stopped.get();
    EXPECT_EQ(m_reports.returned(), 1u);
    EXPECT_EQ(result, -1);
    EXPECT_GE(handedOverDescriptor(DEVICE_A), 0);
    EXPECT_TRUE(imported->closedByOtherSide());
    EXPECT_TRUE(m_importer.noConnectionWithin(0ms));
}

TEST_F(DataThreadTest, FailingReportIsLoggedAndTheThreadGoesOn) {
    m_reports.throwOnReturn();
    connectToImporter();
    auto imported = importOnNextConnection(DEVICE_A);
    ASSERT_TRUE(imported);
    auto next = acceptWaitingConnection();
    ASSERT_TRUE(next);
    EXPECT_TRUE(waitForLogStartingWith("USBip: report of imported device 1-1.2 failed"));
    // A line of the engine's own: it carries its source location.
    EXPECT_EQ(sourceFileOf(m_logs, "USBip: report of imported device 1-1.2 failed"), "usbip.cpp");
    EXPECT_EQ(m_engine->stopListening(), 0);
    EXPECT_TRUE(imported->closedByOtherSide());
}

TEST_F(DataThreadTest, DestroyingTheEngineStopsTheWaitingThread) {
    connectToImporter();
    auto connection = acceptWaitingConnection();
    ASSERT_TRUE(connection);
    m_engine.reset();
    EXPECT_TRUE(connection->closedByOtherSide());
    EXPECT_TRUE(m_importer.noConnectionWithin(0ms));
    EXPECT_FALSE(m_logs.contains("USBip::stopListening: data thread is null"));
}

// The stop that comes after the request was read but before the hand-over
// ends the connection; the hand-over is then refused, so the kernel never gets
// a connection that the engine has ended.
TEST_F(DataThreadTest, StopJustBeforeTheHandOverRefusesIt) {
    auto gate = std::make_shared<LogGate>(std::string("found requested device: ") + DEVICE_A);
    spdlog::default_logger()->sinks().push_back(gate);
    connectToImporter();
    auto connection = m_importer.accept();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->sendImportRequest(DEVICE_A));
    ASSERT_TRUE(gate->waitReached());

    auto stopped = std::async(std::launch::async, [this] { return m_engine->stopListening(); });
    // The stop has ended the connection while the thread is about to hand it over.
    EXPECT_TRUE(connection->closedByOtherSide());
    gate->open();
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(handedOverDescriptor(DEVICE_A), -1);
    EXPECT_TRUE(m_reports.entered().empty());
    EXPECT_TRUE(m_importer.noConnectionWithin(0ms));
}

// A stop racing an import never touches a connection the kernel took: either
// the import is refused, or its reply, sent after the hand-over, arrives whole.
TEST_F(DataThreadTest, StopRacingAnImportNeverEndsAHandedOverConnection) {
    for (int round = 0; round < 40; round++) {
        SCOPED_TRACE(round);
        m_sysfs.clear(m_sysfs.deviceFile(DEVICE_A, "usbip_sockfd"));
        connectToImporter();
        auto connection = m_importer.accept();
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->sendImportRequest(DEVICE_A));
        if (round % 2)
            std::this_thread::yield();
        m_engine->stopListening();
        // A connection the thread made after the import, if it was that fast.
        while (m_importer.accept(0ms)) {
        }
        const auto reply = connection->receiveImportReply();
        if (reply && reply->header.status == 0) {
            EXPECT_GE(handedOverDescriptor(DEVICE_A), 0);
        } else {
            EXPECT_EQ(handedOverDescriptor(DEVICE_A), -1);
            EXPECT_TRUE(connection->closedByOtherSide());
        }
    }
}

} // namespace
} // namespace telvaron::test
