// The request server asks the serving thread before it hands a connection to
// the kernel, and gives the connection back when the kernel did not take it.
#include "derovored/usbip/backend/linux/usbip_handover.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "derovored/usbip/backend/linux/usbipd.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture.h"
#include "tests/support/test_importer.h"

namespace telvaron::test {
namespace {

// Bus id that serveImport asks for; each test adds a fake device under this id, except the
// missing-device case, which uses another id.
constexpr char DEVICE[] = "1-1";

// Records every socket fd passed to the guard's claim and give-back callbacks; allowClaim decides
// what the claim callback answers.
struct GuardLog {
    bool allowClaim = true;
    std::vector<int> claimed;
    std::vector<int> givenBack;
};

// The claim callback logs the fd and answers allowClaim, and the give-back callback only logs the
// fd; arg stays null here and serveImport fills it in a copy.
const usbip_handover_guard GUARD{
    [](void* arg, int sockfd) {
        auto* log = static_cast<GuardLog*>(arg);
        log->claimed.push_back(sockfd);
        return log->allowClaim;
    },
    [](void* arg, int sockfd) { static_cast<GuardLog*>(arg)->givenBack.push_back(sockfd); },
    nullptr};

class HandoverTest : public ::testing::Test {
protected:
    HandoverTest() {
        // fds[0] becomes the server side that recv_pdu reads, and fds[1] is driven by
        // PeerConnection as the remote importer.
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_serverFd = fds[0];
        m_peer = std::make_unique<PeerConnection>(fds[1]);
    }
    ~HandoverTest() override {
        // Drops any guard still installed, so a later test never calls into this fixture's
        // GuardLog.
        usbip_handover_set_guard(nullptr);
        ::close(m_serverFd);
    }

    // Serves one import of DEVICE with the guard installed; the reply's status.
    uint32_t serveImport() {
        // A stack copy lets arg point at this fixture's log without touching the shared constant,
        // which is why the guard is removed again before returning.
        usbip_handover_guard guard = GUARD;
        guard.arg = &m_guardLog;
        usbip_handover_set_guard(&guard);
        // The request sits in the socket buffer before recv_pdu runs, so the whole import is
        // served on this one thread.
        EXPECT_TRUE(m_peer->sendImportRequest(DEVICE));
        char busid[32] = {};
        int code = 0;
        // The return value is not checked here; the outcome is read from GuardLog, the reply and
        // sysfs.
        recv_pdu(m_serverFd, busid, sizeof(busid), &code);
        usbip_handover_set_guard(nullptr);
        const auto reply = m_peer->receiveImportReply();
        // 0xffffffff stands for no reply and matches none of the statuses the tests expect.
        return reply ? reply->header.status : 0xffffffff;
    }

    // Empty when the server never handed the socket over, otherwise the fd followed by a newline.
    std::string handedOver() { return m_sysfs.read(m_sysfs.deviceFile(DEVICE, "usbip_sockfd")); }

    LogCapture m_logs;
    SysfsFixture m_sysfs;
    int m_serverFd = -1;
    std::unique_ptr<PeerConnection> m_peer;
    GuardLog m_guardLog;
};

// A refused claim gives reply status 1 and no handover, and nothing is given back because nothing
// was claimed.
TEST_F(HandoverTest, RefusedClaimAnswersFailedWithoutHandingOver) {
    m_sysfs.addDevice(FakeUsbDevice(DEVICE).interface(8).boundToUsbipHost());
    m_guardLog.allowClaim = false;
    EXPECT_EQ(serveImport(), 1u);
    EXPECT_EQ(m_guardLog.claimed, std::vector<int>{m_serverFd});
    EXPECT_TRUE(m_guardLog.givenBack.empty());
    EXPECT_EQ(handedOver(), "");
}

struct ExportCase {
    const char* name;
    int usbipStatus;
    uint32_t replyStatus;
    bool handedOver;
};

class ClaimedExportTest : public HandoverTest, public ::testing::WithParamInterface<ExportCase> {};

TEST_P(ClaimedExportTest, ConnectionIsGivenBackWhenTheKernelDidNotTakeIt) {
    const ExportCase& c = GetParam();
    m_sysfs.addDevice(FakeUsbDevice(DEVICE).interface(8).boundToUsbipHost(c.usbipStatus));
    EXPECT_EQ(serveImport(), c.replyStatus);
    EXPECT_EQ(m_guardLog.claimed, std::vector<int>{m_serverFd});
    EXPECT_EQ(m_guardLog.givenBack,
              c.handedOver ? std::vector<int>{} : std::vector<int>{m_serverFd});
    EXPECT_EQ(handedOver(), c.handedOver ? std::to_string(m_serverFd) + "\n" : "");
}

// Only sysfs status 1 hands over with reply 0. Statuses 2 and 3 come back unchanged as the reply
// status, and 0 becomes 1, with the claimed fd given back in each of these three.
INSTANTIATE_TEST_SUITE_P(Statuses, ClaimedExportTest,
                         ::testing::Values(ExportCase{"Available", 1, 0, true},
                                           ExportCase{"InUse", 2, 2, false},
                                           ExportCase{"InError", 3, 3, false},
                                           ExportCase{"UnknownStatus", 0, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The lookup fails before any claim, so the reply is 4 and the guard is never called.
TEST_F(HandoverTest, ImportOfAMissingDeviceClaimsNothing) {
    m_sysfs.addDevice(FakeUsbDevice("2-2").interface(8).boundToUsbipHost());
    EXPECT_EQ(serveImport(), 4u);
    EXPECT_TRUE(m_guardLog.claimed.empty());
    EXPECT_TRUE(m_guardLog.givenBack.empty());
}

// With no guard installed, claim answers true and give_back changes nothing, so the import hands
// the fd to usbip_sockfd.
TEST_F(HandoverTest, WithoutGuardTheImportGoesAhead) {
    m_sysfs.addDevice(FakeUsbDevice(DEVICE).interface(8).boundToUsbipHost());
    EXPECT_TRUE(usbip_handover_claim(m_serverFd));
    usbip_handover_give_back(m_serverFd);
    ASSERT_TRUE(m_peer->sendImportRequest(DEVICE));
    char busid[32] = {};
    int code = 0;
    EXPECT_EQ(recv_pdu(m_serverFd, busid, sizeof(busid), &code), 0);
    EXPECT_EQ(handedOver(), std::to_string(m_serverFd) + "\n");
}

} // namespace
} // namespace telvaron::test
