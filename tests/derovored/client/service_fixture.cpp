/*
 * Gtest fixture that runs the real service binary against a test peer's shared segment and a fake
 * /sys, inside private namespaces. SetUp prepares the environment, the namespaces and the sysfs
 * fixture, in that order. The peer is made on first use, and the service process on launch().
 * post() and ask() drive the peer's request and response protocol and leave the segment ready for
 * the next request. TearDown destroys the service, then the peer, then the sysfs fixture. The log
 * helpers parse the service's console output or its log files into lines that findLine() and
 * indexOf() search.
 */
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/fake_usb_device.h"
#include "tests/support/peer_namespaces.h"

#include <cstdlib>
#include <thread>

namespace telvaron::test {

namespace {

// launch() waits for this text in the service's output when asked to wait until the reader runs.
constexpr const char* READER_STARTED = "zedovevez-ori-vodur:streaming-request started";

} // namespace

void ServiceTest::SetUp() {
    // The service and the peer program run under umockdev's preload as well;
    // they take the sanitizer settings of the tests from the environment.
    // Set before the fixture starts threads that read the environment.
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    // The last argument 0 keeps any value that is already set, so settings from the environment
    // win.
    setenv("TSAN_OPTIONS", "ignore_noninstrumented_modules=1", 0);
    // The namespaces are entered before the sysfs fixture is created, so that fixture is made
    // inside them.
    enterPrivateNamespaces();
    m_sysfs = std::make_unique<SysfsFixture>();
}

void ServiceTest::TearDown() {
    // The service goes before the segment and the fake /sys that it uses.
    m_service.reset();
    m_peer.reset();
    m_sysfs.reset();
}

TestPeer& ServiceTest::peer(size_t size) {
    // `size` counts only on the first call; later calls return the existing peer whatever size
    // they pass.
    if (!m_peer) {
        m_peer = std::make_unique<TestPeer>(size);
    }
    return *m_peer;
}

ServiceOptions ServiceTest::options(std::vector<std::string> args) {
    ServiceOptions result;
    result.binary = TVPC_SERVICE_BINARY;
    result.args = std::move(args);
    return result;
}

ServiceProcess& ServiceTest::launch(ServiceOptions options, bool ready) {
    // The new process is constructed before the assignment destroys any previous one, so two can
    // run briefly.
    m_service = std::make_unique<ServiceProcess>(std::move(options));
    if (ready) {
        // EXPECT rather than ASSERT records a slow start as a failure but still returns the
        // process; the output is attached to help diagnose it.
        EXPECT_TRUE(m_service->awaitOutput(READER_STARTED, START_LIMIT)) << m_service->output();
    }
    return *m_service;
}

bool ServiceTest::post(int code, const std::optional<std::string>& busId, bool withResponse) {
    // The reader removes a request it has taken a moment after queueing it,
    // possibly after the answer.
    EXPECT_TRUE(peer().awaitGone(TestPeer::REQUEST, ANSWER_LIMIT));
    return peer().post(code, busId, withResponse);
}

std::optional<Response> ServiceTest::ask(int code, const std::optional<std::string>& busId) {
    EXPECT_TRUE(post(code, busId)) << "the peer's names are in use";
    const auto answer = peer().awaitAnswer(ANSWER_LIMIT);
    // Removing the response, and the busid when one was sent, lets the next post() create them
    // afresh; the answer is returned as awaitAnswer gave it, an empty optional included.
    peer().destroy(TestPeer::RESPONSE);
    if (busId) {
        peer().destroy(TestPeer::BUSID);
    }
    return answer;
}

void ServiceTest::postTaken(int code) {
    // These ASSERTs return from this function only, so callers go on after a failure unless they
    // check.
    ASSERT_TRUE(post(code, std::nullopt, false));
    ASSERT_TRUE(peer().awaitGone(TestPeer::REQUEST, ANSWER_LIMIT));
}

std::optional<int> ServiceTest::stop() {
    EXPECT_TRUE(post(static_cast<int>(Request::STOP)));
    // Requires a launched service, since m_service is dereferenced.
    return m_service->awaitExit(EXIT_LIMIT);
}

void ServiceTest::addBindableDevice(const std::string& busId) {
    // These vendor and product ids are the ones the peer program test expects in its device line,
    // 0781:5567.
    m_sysfs->addDevice(FakeUsbDevice(busId).ids(0x0781, 0x5567).interface(8, 6, 80));
}

void ServiceTest::actAsKernelAfterBind(const std::string& busId) {
    m_sysfs->setDriver(busId, SysfsFixture::USBIP_HOST);
    m_sysfs->setAttribute(busId, "usbip_status", "1\n");
    m_sysfs->setAttribute(busId, "usbip_sockfd", "");
}

std::unique_ptr<PeerConnection> ServiceTest::importDevice(TestImporter& importer,
                                                          const std::string& busId) {
    EXPECT_EQ(ask(Request::DEVICE_ATTACH, busId), Response::SUCCESS);
    actAsKernelAfterBind(busId);
    return completeImport(importer, busId);
}

std::unique_ptr<PeerConnection> ServiceTest::completeImport(TestImporter& importer,
                                                            const std::string& busId) {
    auto connection = importer.accept();
    EXPECT_TRUE(connection) << "the data thread did not connect";
    // The early return keeps the import request from being sent on a null connection.
    if (!connection) {
        return nullptr;
    }
    EXPECT_TRUE(connection->sendImportRequest(busId));
    const auto reply = connection->receiveImportReply();
    // A header status of 0 is taken as a successful import.
    EXPECT_TRUE(reply && reply->header.status == 0) << "the import failed";
    return connection;
}

void ServiceTest::failDataThreadRequest(PeerConnection& connection) {
    constexpr uint16_t NO_SUCH_REQUEST = 0x1234;
    EXPECT_TRUE(connection.sendHeader(NO_SUCH_REQUEST));
    // The code 0x1234 appears in the awaited log text; the two parts are awaited separately
    // because the text between them is not fixed.
    EXPECT_TRUE(m_service->awaitOutput("request 0x1234(", ANSWER_LIMIT));
    EXPECT_TRUE(m_service->awaitOutput("): failed", ANSWER_LIMIT));
}

std::vector<ServiceLogLine> ServiceTest::consoleLog() const {
    return parseServiceLog(m_service->output());
}

std::vector<ServiceLogLine> ServiceTest::fileLog() {
    return parseServiceLog(readServiceLogFiles());
}

std::optional<ServiceLogLine> findLine(const std::vector<ServiceLogLine>& lines,
                                       const std::string& message) {
    // Searches from the first line; an index of -1 yields an empty optional.
    const long index = indexOf(lines, message);
    return index < 0 ? std::nullopt : std::optional<ServiceLogLine>(lines[index]);
}

long indexOf(const std::vector<ServiceLogLine>& lines, const std::string& message, size_t from) {
    // An exact match on the message only; a `from` at or past the end returns -1 at once.
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].message == message) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

} // namespace telvaron::test
