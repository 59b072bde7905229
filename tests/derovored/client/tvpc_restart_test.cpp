// A supervisor restarts the service right after STOP. The old process may
// still be joining a data thread that waits for minutes in a connection
// attempt to an unreachable remote; the new one starts all the same, and the
// old one leaves the segment alone from then on.
#include "tests/derovored/client/service_fixture.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace telvaron::test {
namespace {

using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* READER_STARTED = "zedovevez-ori-vodur:streaming-request started";
// The old process's data thread ends at its connection attempt's next retry
// once the remote refuses; the retries come further and further apart.
constexpr auto OLD_EXIT_LIMIT = 90s;

// A remote on loopback that never answers a connection attempt: a listener
// with a backlog of 0 whose queue is full already drops every later SYN, so
// a dialler's connect() lasts until the system's TCP time-out.
class SilentRemote {
public:
    SilentRemote() {
        m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listenFd < 0 || bind(m_listenFd, asSocketAddress(address), length) != 0 ||
            listen(m_listenFd, 0) != 0 ||
            getsockname(m_listenFd, asSocketAddress(address), &length) != 0) {
            throw std::runtime_error("silent remote: cannot listen");
        }
        m_port = ntohs(address.sin_port);
        m_queuedFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_queuedFd < 0 || connect(m_queuedFd, asSocketAddress(address), length) != 0) {
            throw std::runtime_error("silent remote: cannot fill the queue");
        }
    }
    ~SilentRemote() { close(); }
    SilentRemote(const SilentRemote&) = delete;
    SilentRemote& operator=(const SilentRemote&) = delete;

    std::string portText() const { return std::to_string(m_port); }

    // True once a connection attempt to it waits for an answer (SYN-SENT in
    // the system's table of TCP sockets).
    bool awaitDialler(std::chrono::milliseconds limit) const {
        constexpr const char* SYN_SENT = "02";
        char remote[16];
        std::snprintf(remote, sizeof remote, "0100007F:%04X", m_port);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream table("/proc/net/tcp");
            for (std::string line; std::getline(table, line);) {
                std::istringstream fields(line);
                std::string slot, local, peer, state;
                fields >> slot >> local >> peer >> state;
                if (peer == remote && state == SYN_SENT) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // From now on connection attempts are refused, at their next retry.
    void close() {
        for (int* fd : {&m_queuedFd, &m_listenFd}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }

private:
    static sockaddr* asSocketAddress(sockaddr_in& address) {
        return reinterpret_cast<sockaddr*>(&address);
    }

    int m_listenFd = -1;
    int m_queuedFd = -1;
    uint16_t m_port = 0;
};

// Counts the wake-ups on "cond" while it lives.
class CondWatch {
public:
    explicit CondWatch(TestPeer& peer)
        : m_thread([this, &peer] {
              while (!m_done) {
                  if (peer.awaitNotification(50ms)) {
                      ++m_wakeUps;
                  }
              }
          }) {}
    ~CondWatch() { stop(); }
    CondWatch(const CondWatch&) = delete;
    CondWatch& operator=(const CondWatch&) = delete;

    size_t stop() {
        m_done = true;
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_wakeUps;
    }

private:
    std::atomic<bool> m_done{false};
    std::atomic<size_t> m_wakeUps{0};
    std::thread m_thread;
};

class RestartTest : public ServiceTest {
protected:
    // Starts services until one is accepted: a refused one ends at once.
    std::unique_ptr<ServiceProcess> startOnceAccepted(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto next = std::make_unique<ServiceProcess>(options({"127.0.0.1", "1"}));
            while (next->running() && std::chrono::steady_clock::now() < deadline) {
                if (next->output().find(READER_STARTED) != std::string::npos) {
                    return next;
                }
                std::this_thread::sleep_for(10ms);
            }
        }
        return nullptr;
    }
};

TEST_F(RestartTest, NextServiceServesWhileTheOldOneStillJoinsAConnectingDataThread) {
    SilentRemote remote;
    addBindableDevice("1-1");
    peer();
    auto& old = start({TestImporter::HOST, remote.portText()});
    // The data thread that the bind starts dials the silent remote.
    ASSERT_EQ(ask(Request::DEVICE_ATTACH, "1-1"), Response::SUCCESS);
    ASSERT_TRUE(remote.awaitDialler(ANSWER_LIMIT));
    ASSERT_TRUE(peer().postAndAwaitNotification(Request::STOP, ANSWER_LIMIT));
    ASSERT_TRUE(peer().awaitGone(TestPeer::REQUEST, ANSWER_LIMIT));
    peer().destroy(TestPeer::RESPONSE);

    // Nobody has cause to wake the peer until it posts again: the old service
    // has answered, and the next one only waits.
    CondWatch watch(peer());
    auto next = startOnceAccepted(START_LIMIT);
    EXPECT_EQ(watch.stop(), 0u) << "woken while the services changed over";
    ASSERT_TRUE(next) << old.output();
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS);
    ASSERT_TRUE(peer().postAndAwaitNotification(Request::STOP, ANSWER_LIMIT));
    EXPECT_EQ(next->awaitExit(EXIT_LIMIT), 0);
    peer().destroy(TestPeer::RESPONSE);
    ASSERT_TRUE(old.running()) << old.output();

    // The old service finishes its stop order without the segment: it takes
    // no "mutex" (which the peer holds meanwhile), and makes or removes nothing.
    const auto names = peer().names();
    const auto free = peer().freeMemory();
    {
        const auto held = peer().holdMutex();
        remote.close();
        EXPECT_EQ(old.awaitExit(OLD_EXIT_LIMIT), 0) << old.output();
    }
    EXPECT_EQ(peer().names(), names);
    EXPECT_EQ(peer().freeMemory(), free);
    EXPECT_THAT(
        parseServiceLog(old.output()),
        Not(Contains(::testing::Field(&ServiceLogLine::message, StartsWith("bip exception")))));
}

} // namespace
} // namespace telvaron::test
