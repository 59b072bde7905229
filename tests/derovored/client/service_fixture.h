#pragma once

#include "tests/support/peer_log.h"
#include "tests/support/peer_segment.h"
#include "tests/support/peer_service.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/test_importer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvaron::test {

using namespace std::chrono_literals;

// Bounds that only a failing test reaches.
constexpr auto START_LIMIT = 20s;
constexpr auto ANSWER_LIMIT = 20s;
constexpr auto EXIT_LIMIT = 20s;

// The source files that the service's lines name.
constexpr const char* MAIN_SOURCE = "tvpc_main.cpp";
constexpr const char* HANDLER_SOURCE = "tvpc_request_handler.cpp";

// The real service with a test peer, under a fake /sys, in namespaces of
// the test's own.
class ServiceTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The peer, making the segment on first use.
    TestPeer& peer(size_t size = TestPeer::DEFAULT_SIZE);
    SysfsFixture& sysfs() { return *m_sysfs; }
    ServiceProcess& service() { return *m_service; }

    static ServiceOptions options(std::vector<std::string> args);
    // Starts the service; `ready` waits until its reader runs.
    ServiceProcess& launch(ServiceOptions options, bool ready = true);
    ServiceProcess& start(std::vector<std::string> args = {"127.0.0.1", "1"}) {
        return launch(options(std::move(args)));
    }

    // Posts the request once the previous one has left the segment.
    bool post(int code, const std::optional<std::string>& busId = std::nullopt,
              bool withResponse = true);
    // Posts the request with a fresh "response" (and "busid" when given),
    // waits for the answer, removes the peer's objects again.
    std::optional<Response> ask(int code, const std::optional<std::string>& busId = std::nullopt);
    std::optional<Response> ask(Request code,
                                const std::optional<std::string>& busId = std::nullopt) {
        return ask(static_cast<int>(code), busId);
    }
    // Posts the request without a "response" and waits until the reader has
    // taken it (it takes a request whenever any "response" exists).
    void postTaken(int code);
    // STOP, then the exit status.
    std::optional<int> stop();

    // A device with its usual driver, which DEVICE_ATTACH can bind.
    void addBindableDevice(const std::string& busId);
    // What the kernel does after a bind: usbip-host holds the device, available.
    void actAsKernelAfterBind(const std::string& busId);
    // DEVICE_ATTACH, the data thread's connection to `importer`, and the
    // import of the device; the connection stays open, as the kernel's.
    std::unique_ptr<PeerConnection> importDevice(TestImporter& importer, const std::string& busId);
    // The import alone, on the data thread's next connection.
    std::unique_ptr<PeerConnection> completeImport(TestImporter& importer,
                                                   const std::string& busId);

    // Ends the data thread with a request that it cannot serve; its
    // connection stays recorded, so that STOP_LISTENING then closes it.
    void failDataThreadRequest(PeerConnection& connection);

    std::vector<ServiceLogLine> consoleLog() const;
    // The log file's lines: complete once the service has exited.
    static std::vector<ServiceLogLine> fileLog();

private:
    std::unique_ptr<SysfsFixture> m_sysfs;
    std::unique_ptr<TestPeer> m_peer;
    std::unique_ptr<ServiceProcess> m_service;
};

// The first line logged with this message, if any.
std::optional<ServiceLogLine> findLine(const std::vector<ServiceLogLine>& lines,
                                       const std::string& message);
inline bool hasLine(const std::vector<ServiceLogLine>& lines, const std::string& message) {
    return findLine(lines, message).has_value();
}
// Index of the first line with this message at or after `from`; -1 when none.
long indexOf(const std::vector<ServiceLogLine>& lines, const std::string& message, size_t from = 0);

} // namespace telvaron::test
