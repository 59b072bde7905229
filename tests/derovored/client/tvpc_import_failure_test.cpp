// A remote that imports a device and goes before the reply is through: the
// device is the kernel's, and the service keeps no descriptor of the
// connection, neither before STOP_LISTENING nor after it.
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/engine_test_helpers.h"
#include "tests/support/proc_status.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace telvaron::test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char DEVICE[] = "1-1";

// The device's usbip_sockfd as a FIFO: the data thread's hand-over of the
// connection blocks in its open until the test opens the other end, so the
// test decides what the importer has done before the reply is sent.
class HandOverGate {
public:
    explicit HandOverGate(std::string path) : m_path(std::move(path)) {
        ::unlink(m_path.c_str());
        m_ok = ::mkfifo(m_path.c_str(), 0600) == 0;
    }
    bool ok() const { return m_ok; }

    // Lets the hand-over through and returns what it wrote; empty when
    // nothing comes within PEER_WAIT.
    std::string open() const {
        // Non-blocking, so that a service that never hands over fails the
        // test instead of hanging it; the service's open for writing still
        // waits until this end is open.
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return {};
        }
        pollfd readable = {fd, POLLIN, 0};
        char text[32] = {};
        ssize_t size = -1;
        if (::poll(&readable, 1, static_cast<int>(PEER_WAIT.count())) > 0) {
            size = ::read(fd, text, sizeof text);
        }
        ::close(fd);
        return size > 0 ? std::string(text, static_cast<size_t>(size)) : std::string();
    }

private:
    std::string m_path;
    bool m_ok = false;
};

class LostImportReplyTest : public ServiceTest {
protected:
    std::map<int, std::string> sockets() { return socketDescriptors(service().pid()); }
};

TEST_F(LostImportReplyTest, ReplyThatCannotBeSentLeavesNoConnectionOpen) {
    TestImporter importer;
    addBindableDevice(DEVICE);
    peer();
    start({TestImporter::HOST, importer.portText()});
    const auto before = sockets();

    EXPECT_EQ(ask(Request::DEVICE_ATTACH, DEVICE), Response::SUCCESS);
    actAsKernelAfterBind(DEVICE);
    const HandOverGate gate(sysfs().realPath(sysfs().deviceFile(DEVICE, "usbip_sockfd")));
    ASSERT_TRUE(gate.ok());
    auto connection = importer.accept();
    ASSERT_TRUE(connection) << "the data thread did not connect";
    ASSERT_TRUE(connection->sendImportRequest(DEVICE));
    // Closed before the hand-over can finish, so before the reply: its first
    // send draws the reset, and the device record cannot follow.
    connection->close();

    ASSERT_THAT(gate.open(), MatchesRegex("[0-9]+\n"))
        << "the service did not hand the connection to the kernel";
    EXPECT_TRUE(eventually([&] { return sockets() == before; }))
        << "the service still holds the connection it gave the kernel";
    // Nothing was left open, so there is nothing for it to close.
    EXPECT_EQ(ask(Request::STOP_LISTENING), Response::FAILED);
    EXPECT_EQ(sockets(), before);
    EXPECT_EQ(stop(), 0);

    const auto lines = fileLog();
    std::vector<std::string> messages;
    for (const auto& line : lines) {
        messages.push_back(line.message);
    }
    EXPECT_THAT(messages, Contains("usbip_net_send failed: devinfo"));
    EXPECT_THAT(messages, Contains(AllOf(StartsWith("request 0x8003("), EndsWith("): failed"))));
    EXPECT_FALSE(hasLine(lines, "USBip::stopListening: data thread is null"));
    EXPECT_THAT(messagesOf(lines, "info", HANDLER_SOURCE),
                Not(Contains(StartsWith("sending request 'DEVICE_ATTACHED'"))));
    EXPECT_TRUE(importer.noConnectionWithin(0ms));
}

} // namespace
} // namespace telvaron::test
