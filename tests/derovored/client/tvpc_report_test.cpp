#include "tests/derovored/client/service_fixture.h"

#include <gmock/gmock.h>

#include <thread>

namespace telvaron::test {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

constexpr const char* BUS_ID = "1-1";
// A report cut short gives its names back well before its own 20000 ms.
constexpr auto ABANDON_LIMIT = 10s;

// The log line carries the bus ID alone, without the NULs that pad it in the
// data thread's buffer.
std::string reportLine(const std::string& busId) {
    return "sending request 'DEVICE_ATTACHED', busid: " + busId;
}

class ReportTest : public ServiceTest {
protected:
    // The service with one bindable device, connected to `importer`.
    void startWithDevice(TestImporter& importer) {
        addBindableDevice(BUS_ID);
        peer();
        start({TestImporter::HOST, importer.portText()});
    }
    // Posts the request while a report holds "response" and "busid", so
    // without a "response" of its own, and answers the report at once when
    // `reportAnswer` is given. True once the report has given both names back
    // within `limit`.
    bool postBesideReport(Request code, std::optional<Response> reportAnswer,
                          std::chrono::milliseconds limit) {
        if (!post(static_cast<int>(code), std::nullopt, false)) {
            return false;
        }
        if (reportAnswer) {
            // Under "mutex", so that a report about to wait cannot miss it.
            auto held = peer().holdMutex();
            if (!peer().answer(*reportAnswer)) {
                return false;
            }
        }
        return peer().awaitGone(TestPeer::RESPONSE, limit) &&
               peer().awaitGone(TestPeer::BUSID, limit);
    }
    // The request's own objects, once the names are free, and the wake-up.
    bool giveOwnSlot(const std::optional<std::string>& busId) {
        if (busId && !peer().createBusId(*busId)) {
            return false;
        }
        if (!peer().createResponse()) {
            return false;
        }
        peer().notifyAll();
        return true;
    }
    // As the peer usually makes them: "response" first, "busid" a moment
    // later, each announced at once.
    bool giveOwnSlotResponseFirst(const std::string& busId) {
        constexpr auto GAP = 20ms;
        if (!peer().createResponse()) {
            return false;
        }
        peer().notifyAll();
        std::this_thread::sleep_for(GAP);
        if (!peer().createBusId(busId)) {
            return false;
        }
        peer().notifyAll();
        return true;
    }
    // The service with a report that the peer leaves unanswered, and `code`
    // posted beside it; the request's own "response" follows once the report
    // has given the names back.
    std::unique_ptr<PeerConnection> postBesideUnansweredReport(TestImporter& importer,
                                                               Request code) {
        startWithDevice(importer);
        auto connection = importDevice(importer, BUS_ID);
        awaitReport();
        EXPECT_TRUE(postBesideReport(code, std::nullopt, ABANDON_LIMIT))
            << "the report still holds the names";
        EXPECT_TRUE(giveOwnSlot(std::nullopt));
        return connection;
    }
    // Waits until the report's objects are in the segment.
    void awaitReport() {
        ASSERT_TRUE(peer().awaitExists(TestPeer::REPORT, ANSWER_LIMIT)) << service().output();
        ASSERT_TRUE(peer().awaitExists(TestPeer::RESPONSE, ANSWER_LIMIT));
        ASSERT_TRUE(peer().awaitExists(TestPeer::BUSID, ANSWER_LIMIT));
    }
};

class ReportAnswerTest : public ReportTest, public ::testing::WithParamInterface<Response> {};

TEST_P(ReportAnswerTest, PeerReceivesTheBusIdAndTheReportCleansUp) {
    TestImporter importer;
    startWithDevice(importer);
    auto connection = importDevice(importer, BUS_ID);
    awaitReport();

    EXPECT_EQ(peer().report(), static_cast<int>(Request::DEVICE_ATTACHED));
    EXPECT_EQ(peer().busId(), std::string(BUS_ID)); // no trailing NULs
    EXPECT_EQ(peer().response(), Response::NONE);
    ASSERT_TRUE(peer().answer(GetParam()));

    EXPECT_TRUE(peer().awaitGone(TestPeer::RESPONSE, ANSWER_LIMIT));
    EXPECT_TRUE(peer().awaitGone(TestPeer::BUSID, ANSWER_LIMIT));
    EXPECT_EQ(peer().report(), static_cast<int>(Request::DEVICE_ATTACHED));
    // Once the report has returned, the data thread dials again.
    EXPECT_NE(importer.accept(), nullptr);
    EXPECT_EQ(stop(), 0);

    const auto line = findLine(fileLog(), reportLine(BUS_ID));
    ASSERT_TRUE(line) << service().output();
    EXPECT_EQ(line->level, "info");
    EXPECT_EQ(line->file, HANDLER_SOURCE);
    // grep takes a log with a NUL in it for a binary file.
    EXPECT_EQ(readServiceLogFiles().find('\0'), std::string::npos);
    EXPECT_EQ(service().output().find('\0'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Answers, ReportAnswerTest,
                         ::testing::Values(Response::SUCCESS, Response::FAILED),
                         [](const auto& info) { return responseName(info.param); });

TEST_F(ReportTest, UnansweredReportGivesUpAfterItsTimeLimit) {
    TestImporter importer;
    startWithDevice(importer);
    auto connection = importDevice(importer, BUS_ID);
    awaitReport();
    const auto posted = std::chrono::steady_clock::now();

    EXPECT_TRUE(peer().awaitGone(TestPeer::RESPONSE, 60s));
    const auto waited = std::chrono::steady_clock::now() - posted;
    EXPECT_GT(waited, 15s);
    EXPECT_LT(waited, 45s);
    EXPECT_FALSE(peer().exists(TestPeer::BUSID));
    EXPECT_NE(importer.accept(), nullptr);
    EXPECT_EQ(stop(), 0);
}

// The peer's own objects hold the names: the report does not wait and leaves
// them as they are.
struct PeerObjectsCase {
    const char* label;
    std::optional<Response> peerResponse;
    std::optional<std::string> peerBusId;
};

void PrintTo(const PeerObjectsCase& param, std::ostream* out) {
    *out << param.label;
}

class PeerObjectsTest : public ReportTest, public ::testing::WithParamInterface<PeerObjectsCase> {};

TEST_P(PeerObjectsTest, ReportSkipsItsWaitAndLeavesThePeersObjects) {
    TestImporter importer;
    startWithDevice(importer);
    EXPECT_EQ(ask(Request::DEVICE_ATTACH, std::string(BUS_ID)), Response::SUCCESS);
    actAsKernelAfterBind(BUS_ID);
    if (GetParam().peerResponse) {
        ASSERT_TRUE(peer().createResponse(*GetParam().peerResponse));
    }
    if (GetParam().peerBusId) {
        ASSERT_TRUE(peer().createBusId(*GetParam().peerBusId));
    }
    auto connection = completeImport(importer, BUS_ID);
    ASSERT_TRUE(peer().awaitExists(TestPeer::REPORT, ANSWER_LIMIT));

    // Without a wait, the data thread dials again well before the report's
    // 20000 ms would have passed.
    EXPECT_NE(importer.accept(10s), nullptr);
    EXPECT_EQ(peer().response(), GetParam().peerResponse);
    EXPECT_EQ(peer().busId(), GetParam().peerBusId);
    EXPECT_THAT(messagesOf(consoleLog(), "warning"), Contains(StartsWith("bip exception: ")));
    peer().destroy(TestPeer::RESPONSE);
    peer().destroy(TestPeer::BUSID);
    EXPECT_EQ(stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PeerObjectsTest,
    ::testing::Values(PeerObjectsCase{"ResponseOnly", Response::FAILED, std::nullopt},
                      PeerObjectsCase{"BusIdOnly", std::nullopt, "7-7"},
                      PeerObjectsCase{"ResponseAndBusId", Response::FAILED, "7-7"}),
    [](const auto& info) { return std::string(info.param.label); });

// A request that the reader takes while a report holds "response": it is
// answered into the peer's own "response" once the report is over, never
// into the report's, and it reads the peer's "busid", never the report's.
// Whether the service first sees the report let go or the peer's own
// "response" appear depends on the moment; each round plays it once more.
struct PendingCase {
    const char* label;
    Request request;
    std::optional<std::string> busId;
    Response answer;
    std::string line;       // a line that shows which objects the handler read
    bool busIdLast = false; // the peer makes "busid" after "response"
};

void PrintTo(const PendingCase& param, std::ostream* out) {
    *out << param.label;
}

class RequestDuringReportTest : public ReportTest,
                                public ::testing::WithParamInterface<PendingCase> {};

TEST_P(RequestDuringReportTest, WaitsForTheReportAndAnswersThePeer) {
    constexpr int ROUNDS = 30;
    const auto& param = GetParam();
    TestImporter importer;
    startWithDevice(importer);
    EXPECT_EQ(ask(Request::DEVICE_ATTACH, std::string(BUS_ID)), Response::SUCCESS);
    actAsKernelAfterBind(BUS_ID);

    std::vector<std::unique_ptr<PeerConnection>> connections;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        connections.push_back(completeImport(importer, BUS_ID));
        ASSERT_NO_FATAL_FAILURE(awaitReport());
        ASSERT_TRUE(postBesideReport(param.request, Response::SUCCESS, ANSWER_LIMIT));
        ASSERT_TRUE(param.busIdLast ? giveOwnSlotResponseFirst(*param.busId)
                                    : giveOwnSlot(param.busId));
        ASSERT_EQ(peer().awaitAnswer(ANSWER_LIMIT), param.answer) << service().output();
        peer().destroy(TestPeer::RESPONSE);
        peer().destroy(TestPeer::BUSID);
        peer().destroy(TestPeer::DEVICES);
        peer().destroy(TestPeer::REPORT);
    }
    EXPECT_EQ(stop(), 0);
    const auto lines = fileLog();
    EXPECT_EQ(countMessage(lines, param.line), static_cast<size_t>(ROUNDS));
    EXPECT_FALSE(hasLine(lines, "failed to find 'response' field, skipping request"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestDuringReportTest,
    ::testing::Values(PendingCase{"DeviceList", Request::DEVICE_LIST, std::nullopt,
                                  Response::SUCCESS, "found 1 devices"},
                      PendingCase{"UnbindReadsThePeersBusId", Request::DEVICE_UNBIND, "9-9",
                                  Response::FAILED, "failed to unbind device 9-9, error: -1"},
                      PendingCase{"UnbindWaitsForABusIdMadeLast", Request::DEVICE_UNBIND, "9-9",
                                  Response::FAILED, "failed to unbind device 9-9, error: -1", true},
                      PendingCase{"AttachWaitsForABusIdMadeLast", Request::DEVICE_ATTACH, "9-9",
                                  Response::FAILED, "failed to bind device 9-9, error: -1", true}),
    [](const auto& info) { return std::string(info.param.label); });

// STOP_LISTENING and STOP end the data thread, and with it a report that the
// peer leaves unanswered, so that the request can have its own "response".

TEST_F(ReportTest, StopListeningEndsAnUnansweredReport) {
    TestImporter importer;
    auto connection = postBesideUnansweredReport(importer, Request::STOP_LISTENING);
    EXPECT_EQ(peer().awaitAnswer(ANSWER_LIMIT), Response::SUCCESS);
    EXPECT_EQ(peer().report(), static_cast<int>(Request::DEVICE_ATTACHED));
    peer().destroy(TestPeer::RESPONSE);
    EXPECT_EQ(stop(), 0);
}

TEST_F(ReportTest, StopEndsAnUnansweredReportAndTheService) {
    TestImporter importer;
    auto connection = postBesideUnansweredReport(importer, Request::STOP);
    EXPECT_EQ(service().awaitExit(ABANDON_LIMIT), 0);
    // STOP leaves its answer IN_PROGRESS; the report's objects are gone.
    EXPECT_EQ(peer().response(), Response::IN_PROGRESS);
    EXPECT_FALSE(peer().exists(TestPeer::BUSID));
    EXPECT_EQ(peer().report(), static_cast<int>(Request::DEVICE_ATTACHED));
}

TEST_F(ReportTest, RequestLeftWithoutItsOwnResponseIsSkippedWithoutWakingAnyone) {
    TestImporter importer;
    startWithDevice(importer);
    auto connection = importDevice(importer, BUS_ID);
    awaitReport();

    // Even a STOP, which ends the report: it has no "response" of its own
    // once the report is over. The wait outlasts the grace for the peer's own.
    ASSERT_TRUE(postBesideReport(Request::STOP, std::nullopt, ABANDON_LIMIT));
    EXPECT_FALSE(peer().awaitNotification(3s));
    EXPECT_TRUE(service().running());
    EXPECT_EQ(ask(Request::CHECK_DEVICE), Response::UNKNOW_REQUEST);
    EXPECT_EQ(stop(), 0);

    const auto lines = fileLog();
    const auto line = findLine(lines, "failed to find 'response' field, skipping request");
    ASSERT_TRUE(line) << service().output();
    EXPECT_EQ(line->level, "error");
    EXPECT_EQ(line->file, HANDLER_SOURCE);
    EXPECT_EQ(countMessage(lines, "received stop"), 1u);
}

TEST_F(ReportTest, ReportLeftByAnEarlierOneIsKeptAndTheNextReportGoesOn) {
    TestImporter importer;
    startWithDevice(importer);
    auto first = importDevice(importer, BUS_ID);
    awaitReport();
    ASSERT_TRUE(peer().answer(Response::SUCCESS));
    ASSERT_TRUE(peer().awaitGone(TestPeer::RESPONSE, ANSWER_LIMIT));

    // The peer keeps "client-periphery-request"; the device is imported again.
    auto second = completeImport(importer, BUS_ID);
    awaitReport();
    EXPECT_EQ(peer().report(), static_cast<int>(Request::DEVICE_ATTACHED));
    ASSERT_TRUE(peer().answer(Response::SUCCESS));
    EXPECT_TRUE(peer().awaitGone(TestPeer::RESPONSE, ANSWER_LIMIT));
    EXPECT_EQ(countMessage(consoleLog(), reportLine(BUS_ID)), 2u);
    EXPECT_THAT(messagesOf(consoleLog(), "warning"), Contains(StartsWith("bip exception: ")));
    EXPECT_EQ(stop(), 0);
}

} // namespace
} // namespace telvaron::test
