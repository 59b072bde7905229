/*
 * Tests how the service answers requests that the peer posts into shared memory, driving it
 * through the ServiceTest fixture. Codes with no handler are answered UNKNOW_REQUEST.
 * DEVICE_ATTACH answers according to the bus ID and the fake sysfs, and only a successful bind
 * starts a data thread that dials the importer. DEVICE_UNBIND and DEVICE_UNBIND_FORCE answer
 * alike. STOP_LISTENING ends the data thread, and STOP ends the service after the requests queued
 * behind it. BindGate puts a FIFO in place of a sysfs unbind file, so the listen thread blocks
 * inside an attach while StopTest queues requests for the reader. Log checks run after stop(), by
 * level, source file and order.
 */
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/fake_usb_device.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace telvaron::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The handler logs this line before it handles each request.
std::string processingLine(unsigned logged) {
    return "processing new request: " + std::to_string(logged);
}

// Codes without a handler, sent as requests, and the number that each is
// logged with: its low 16 bits.
struct UnknownCase {
    int code;
    // The low 16 bits of the code: -1 as an int has all bits set, so it is logged as 65535.
    unsigned logged;
};

void PrintTo(const UnknownCase& param, std::ostream* out) {
    *out << param.code;
}

class UnknownRequestTest : public ServiceTest, public ::testing::WithParamInterface<UnknownCase> {};

// peer() sets up the peer's side before start(), so that the first request has somewhere to go.
TEST_P(UnknownRequestTest, IsAnsweredUnknownRequest) {
    peer();
    start();
    EXPECT_EQ(ask(GetParam().code), Response::UNKNOW_REQUEST);
    EXPECT_EQ(stop(), 0);

    const auto lines = fileLog();
    // indexOf returns a negative value when the line is absent, so the assert guards the indexing
    // below.
    const long processing = indexOf(lines, processingLine(GetParam().logged));
    ASSERT_GE(processing, 0) << service().output();
    EXPECT_EQ(lines[processing].file, HANDLER_SOURCE);
    // The answer's line comes straight after the processing line.
    EXPECT_EQ(lines[processing + 1].message, "response: UNKNOW_REQUEST");
    // An unknown code is not an error, so no error line may appear at all.
    EXPECT_THAT(messagesOf(lines, "error"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Codes, UnknownRequestTest,
                         ::testing::Values(UnknownCase{2, 2}, UnknownCase{5, 5}, UnknownCase{6, 6},
                                           UnknownCase{7, 7}, UnknownCase{8, 8},
                                           UnknownCase{11, 11}, UnknownCase{-1, 65535}),
                         [](const auto& info) {
                             const int code = info.param.code;
                             // gtest test names allow no minus sign, so -1 becomes "Minus1".
                             return code < 0 ? "Minus" + std::to_string(-code)
                                             : std::to_string(code);
                         });

// DEVICE_ATTACH: the bus ID, the bind, and the data thread that a bind starts.
struct AttachCase {
    const char* label;
    // Fills the fake sysfs before the service starts.
    std::function<void(SysfsFixture&)> devices;
    std::optional<std::string> busId;
    Response answer;
    std::string errorLine; // prefix of the handler's error line; empty: none
    bool connects;         // the data thread dials the remote host
};

void PrintTo(const AttachCase& param, std::ostream* out) {
    *out << param.label;
}

class AttachTest : public ServiceTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(AttachTest, AnswersAndStartsTheDataThreadOnlyAfterABind) {
    const auto& param = GetParam();
    // Devices go in before start(), so they are already there when the first request arrives.
    param.devices(sysfs());
    TestImporter importer;
    peer();
    // The importer's host and port, which the data thread dials after a bind.
    start({TestImporter::HOST, importer.portText()});

    EXPECT_EQ(ask(Request::DEVICE_ATTACH, param.busId), param.answer);
    if (param.connects) {
        // Waits for the data thread's connection, which only the "Bindable" case makes.
        auto connection = importer.accept();
        ASSERT_NE(connection, nullptr);
        failDataThreadRequest(*connection);
    }
    // With a data thread, STOP_LISTENING closes its connection.
    EXPECT_EQ(ask(Request::STOP_LISTENING), param.connects ? Response::SUCCESS : Response::FAILED);
    EXPECT_EQ(stop(), 0);

    // Counts only error lines from the handler's source file.
    const auto errors = messagesOf(fileLog(), "error", HANDLER_SOURCE);
    if (param.errorLine.empty()) {
        EXPECT_THAT(errors, IsEmpty());
    } else {
        EXPECT_THAT(errors, Contains(StartsWith(param.errorLine)));
    }
    // Logged exactly when STOP_LISTENING finds no data thread, which is when no bind succeeded.
    EXPECT_EQ(hasLine(fileLog(), "USBip::stopListening: data thread is null"), !param.connects);
}

void oneDevice(SysfsFixture& sysfs) {
    sysfs.addDevice(FakeUsbDevice("1-1").ids(0x0781, 0x5567).interface(8, 6, 80));
}

void oneExportedDevice(SysfsFixture& sysfs) {
    // The same device, already bound to usbip-host, so binding it again fails.
    sysfs.addDevice(
        FakeUsbDevice("1-1").ids(0x0781, 0x5567).interface(8, 6, 80).boundToUsbipHost());
}

// A missing bus ID fails before any bind. Only "Bindable" answers SUCCESS and connects, and it
// logs no handler error.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttachTest,
    ::testing::Values(AttachCase{"NoBusId", oneDevice, std::nullopt, Response::FAILED,
                                 "failed to find 'busid' field", false},
                      AttachCase{"UnknownDevice", oneDevice, "9-9", Response::FAILED,
                                 "failed to bind device 9-9, error: ", false},
                      AttachCase{"AlreadyOnUsbipHost", oneExportedDevice, "1-1", Response::FAILED,
                                 "failed to bind device 1-1, error: ", false},
                      AttachCase{"Bindable", oneDevice, "1-1", Response::SUCCESS, "", true}),
    [](const auto& info) { return std::string(info.param.label); });

// A second bind while a data thread is recorded still answers SUCCESS and starts no second
// connection.
TEST_F(AttachTest, SecondBindWithAThreadRecordedIsAnsweredSuccess) {
    addBindableDevice("1-1");
    addBindableDevice("1-2");
    TestImporter importer;
    peer();
    start({TestImporter::HOST, importer.portText()});

    EXPECT_EQ(ask(Request::DEVICE_ATTACH, "1-1"), Response::SUCCESS);
    auto connection = importer.accept();
    EXPECT_NE(connection, nullptr);
    EXPECT_EQ(ask(Request::DEVICE_ATTACH, "1-2"), Response::SUCCESS);
    EXPECT_EQ(stop(), 0);

    const auto lines = fileLog();
    const auto exists = findLine(lines, "USBip::connect: thread alredy exists");
    ASSERT_TRUE(exists);
    // An empty file field: this line does not come from the handler's source file.
    EXPECT_EQ(exists->file, "");
    EXPECT_EQ(countMessage(lines, "response: SUCCESS"), 2u);
    // The stop order ended the data thread's connection.
    ASSERT_NE(connection, nullptr);
    // stop() closed the data thread's connection from the service's side.
    EXPECT_TRUE(connection->closedByOtherSide());
}

// DEVICE_UNBIND and DEVICE_UNBIND_FORCE give the same answer for the same state.
struct UnbindCase {
    const char* label;
    std::function<void(SysfsFixture&)> devices;
    std::optional<std::string> busId;
    Response answer;
    std::string errorLine;
};

void PrintTo(const UnbindCase& param, std::ostream* out) {
    *out << param.label;
}

// The bool picks DEVICE_UNBIND_FORCE, so each case runs under both codes.
class UnbindTest : public ServiceTest,
                   public ::testing::WithParamInterface<std::tuple<UnbindCase, bool>> {};

TEST_P(UnbindTest, AnswersAlikeForBothCodes) {
    const auto& [param, force] = GetParam();
    param.devices(sysfs());
    peer();
    start();
    EXPECT_EQ(ask(force ? Request::DEVICE_UNBIND_FORCE : Request::DEVICE_UNBIND, param.busId),
              param.answer);
    EXPECT_EQ(stop(), 0);

    const auto lines = fileLog();
    // Exactly one of the two processing lines shows that each code takes its own branch, even
    // though the answers match.
    EXPECT_TRUE(hasLine(lines, force ? "processing 'DEVICE_UNBIND_FORCE' request"
                                     : "processing 'DEVICE_UNBIND' request"));
    EXPECT_FALSE(hasLine(lines, force ? "processing 'DEVICE_UNBIND' request"
                                      : "processing 'DEVICE_UNBIND_FORCE' request"));
    const auto errors = messagesOf(lines, "error", HANDLER_SOURCE);
    if (param.errorLine.empty()) {
        EXPECT_THAT(errors, IsEmpty());
    } else {
        EXPECT_THAT(errors, Contains(StartsWith(param.errorLine)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnbindTest,
    ::testing::Combine(
        ::testing::Values(UnbindCase{"OnUsbipHost", oneExportedDevice, "1-1", Response::SUCCESS,
                                     ""},
                          UnbindCase{"NotOnUsbipHost", oneDevice, "1-1", Response::FAILED,
                                     "failed to unbind device 1-1, error: "},
                          UnbindCase{"UnknownDevice", oneDevice, "9-9", Response::FAILED,
                                     "failed to unbind device 9-9, error: "},
                          UnbindCase{"NoBusId", oneDevice, std::nullopt, Response::FAILED,
                                     "failed to find 'busid' field"}),
        ::testing::Bool()),
    [](const auto& info) {
        // For example "OnUsbipHost" and "OnUsbipHostForce".
        return std::string(std::get<0>(info.param).label) +
               (std::get<1>(info.param) ? "Force" : "");
    });

// Holds the listen thread inside a DEVICE_ATTACH: the bind's first write, to
// the device driver's unbind file, blocks on a FIFO until the test reads it.
class BindGate {
public:
    // The real path of the fake driver's unbind file, the first file that a bind writes.
    explicit BindGate(SysfsFixture& sysfs)
        : m_path(sysfs.realPath(SysfsFixture::driverFile("usb", "unbind"))) {
        // mkfifo fails on an existing path, so any regular file is removed first.
        unlink(m_path.c_str());
        m_ok = mkfifo(m_path.c_str(), 0600) == 0;
    }
    bool ok() const { return m_ok; }
    // Lets the blocked write through and returns what it wrote.
    std::string open() {
        // Opening the read end lets the writer's blocked open on the FIFO go on.
        const int fd = ::open(m_path.c_str(), O_RDONLY);
        char text[64] = {};
        // Reads at most 63 bytes, so the zeroed buffer always keeps a terminating NUL.
        const ssize_t size = fd < 0 ? -1 : read(fd, text, sizeof text - 1);
        if (fd >= 0) {
            close(fd);
        }
        // An empty string when the open fails or nothing was written.
        return size > 0 ? std::string(text, size) : std::string();
    }

private:
    std::string m_path;
    bool m_ok = false;
};

class StopTest : public ServiceTest {
protected:
    // Starts the service and holds its listen thread in a DEVICE_ATTACH whose
    // "response" stays: the reader then takes every further request.
    void holdListenThreadInAttach() {
        addBindableDevice("1-1");
        m_gate = std::make_unique<BindGate>(sysfs());
        ASSERT_TRUE(m_gate->ok());
        peer();
        start({TestImporter::HOST, m_importer.portText()});
        // Posted without waiting for an answer, because the bind blocks on the FIFO.
        ASSERT_TRUE(post(static_cast<int>(Request::DEVICE_ATTACH), std::string("1-1")));
        // The request object is gone once the listen thread has taken it, so the attach is now
        // blocked.
        ASSERT_TRUE(peer().awaitGone(TestPeer::REQUEST, ANSWER_LIMIT));
    }
    // Lets the attach go on.
    void releaseListenThread() { EXPECT_EQ(m_gate->open(), "1-1"); }

private:
    TestImporter m_importer;
    std::unique_ptr<BindGate> m_gate;
};

TEST_F(StopTest, StopListeningWithoutADataThreadIsAnsweredFailed) {
    peer();
    start();
    EXPECT_EQ(ask(Request::STOP_LISTENING), Response::FAILED);
    // The answer is stored before its error line is written.
    EXPECT_TRUE(service().awaitOutput("failed to list usb devices, error: -1", ANSWER_LIMIT));
    const auto lines = consoleLog();
    EXPECT_TRUE(hasLine(lines, "USBip::stopListening: data thread is null"));
    const auto error = findLine(lines, "failed to list usb devices, error: -1");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->file, HANDLER_SOURCE);
}

TEST_F(StopTest, StopWakesThePeerAndLeavesTheResponseInProgress) {
    peer();
    start();
    // STOP wakes the peer but never sets a final answer.
    EXPECT_TRUE(peer().postAndAwaitNotification(Request::STOP, ANSWER_LIMIT));
    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 0);
    EXPECT_EQ(peer().response(), Response::IN_PROGRESS);
}

// The reader takes all three requests while the listen thread is held. After the release, STOP is
// logged first and then each queued request is handled in turn.
TEST_F(StopTest, RequestsQueuedBehindStopAreAnsweredThenTheServiceEnds) {
    holdListenThreadInAttach();
    postTaken(static_cast<int>(Request::STOP));
    postTaken(static_cast<int>(Request::DEVICE_LIST));
    postTaken(static_cast<int>(Request::CHECK_DEVICE));
    releaseListenThread();

    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 0);
    // The reader's last wait of at most 1000 ms, with room to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);

    const auto lines = fileLog();
    const long stop = indexOf(lines, "received stop");
    ASSERT_GE(stop, 0) << service().output();
    // DEVICE_LIST is logged as 0 and CHECK_DEVICE as 8. Each search starts at the index of the
    // line before it, which checks the order.
    const long list = indexOf(lines, processingLine(0), stop);
    ASSERT_GT(list, stop);
    EXPECT_GT(indexOf(lines, "response: SUCCESS", list), list);
    const long check = indexOf(lines, processingLine(8), list);
    ASSERT_GT(check, list);
    EXPECT_GT(indexOf(lines, "response: UNKNOW_REQUEST", check), check);
    EXPECT_EQ(peer().response(), Response::UNKNOW_REQUEST);
    // DEVICE_LIST wrote its device list, so it was really handled before the exit.
    EXPECT_TRUE(peer().devices().has_value());
}

TEST_F(StopTest, RequestFoundAfterStopStaysInTheSegment) {
    holdListenThreadInAttach();
    postTaken(static_cast<int>(Request::STOP));

    {
        // The reader waits for "mutex" while STOP is handled and the next
        // request arrives; then its last pass finds that request.
        auto held = peer().holdMutex();
        releaseListenThread();
        ASSERT_TRUE(service().awaitOutput("received stop", ANSWER_LIMIT));
        // Made while "mutex" is still held, so the reader can see it only on the pass after the
        // release.
        ASSERT_TRUE(peer().createRequest(static_cast<int>(Request::DEVICE_LIST)));
    }
    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 0);

    // The late request is left in the segment as the peer posted it.
    EXPECT_EQ(peer().request(), static_cast<int>(Request::DEVICE_LIST));
    const auto lines = fileLog();
    EXPECT_EQ(countMessage(lines, "zedovevez-ori-vodur:streaming-request received new message"),
              2u);
    // No processing line for code 0: the request found after STOP is never handled.
    EXPECT_FALSE(hasLine(lines, processingLine(0)));
}

} // namespace
} // namespace telvaron::test
