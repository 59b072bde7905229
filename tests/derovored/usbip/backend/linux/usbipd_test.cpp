// The request server: one USB/IP request per call of recv_pdu over a
// socketpair, answered from the devices bound to usbip-host in a fake sysfs.
#include "derovored/usbip/backend/linux/usbip_host_driver.h"
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "derovored/usbip/backend/linux/usbipd.h"
#include "tests/support/log_capture.h"
#include "tests/support/sysfs_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace telvaron::test {
namespace {

using Bytes = std::vector<uint8_t>;

// Size of the fixed reply header built by header(): two leading bytes, a 16-bit code and a 32-bit
// status.
constexpr size_t HEADER = 8;
// Bytes in one exported-device record; each interface follows it as its own 4-byte entry.
constexpr size_t RECORD = 312;
// Offset of the 32-byte bus ID field inside a device record.
constexpr size_t BUSID_OFFSET = 256;
constexpr size_t ID_VENDOR_OFFSET = 300;

// Builds the 8-byte header big-endian: 0x00 0x01, then the code's high and low byte, then the
// status from most to least significant byte. For example, header(0x1234, 1) gives 00 01 12 34 00
// 00 00 01. The same bytes serve as a request to send and as the reply expected back.
Bytes header(uint16_t code, uint32_t status) {
    return {0x00,
            0x01,
            static_cast<uint8_t>(code >> 8),
            static_cast<uint8_t>(code),
            static_cast<uint8_t>(status >> 24),
            static_cast<uint8_t>(status >> 16),
            static_cast<uint8_t>(status >> 8),
            static_cast<uint8_t>(status)};
}

// Reads a big-endian 16-bit value; at() throws on a short reply instead of reading past its end.
uint16_t be16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

// Takes the text of a bus ID field: everything up to the first NUL, but never more than the 32
// bytes of the field.
std::string textAt(const Bytes& b, size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at),
                       strnlen(reinterpret_cast<const char*>(b.data() + at), 32));
}

class RecvPduTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds), 0);
        // Fills all 40 bytes so that bytes 32 to 39, which recv_pdu is never allowed to touch,
        // keep 'Z' and show any write past the 32-byte limit.
        memset(m_busid, 'Z', sizeof(m_busid));
    }

    // Closes only descriptors still open, since some tests close the client end themselves and set
    // it to -1.
    void TearDown() override {
        for (int fd : m_fds)
            if (fd >= 0)
                close(fd);
        // Closing the driver and setting first back to 1 makes the next test's recv_pdu open the
        // driver again and rescan the fixture's sysfs, instead of reusing this test's device list.
        usbip_generic_driver_close(&host_driver);
        first = 1;
    }

    int server() const { return m_fds[0]; }
    int client() const { return m_fds[1]; }

    void send(const Bytes& bytes) {
        ASSERT_EQ(::write(client(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }

    // The import request with the 32-byte field as given (zero-padded).
    void sendImport(const std::string& busid) {
        Bytes msg = header(OP_REQ_IMPORT, 0);
        Bytes field(32, 0);
        // Longer bus IDs are cut to the 32-byte field; shorter ones keep the zeros from field's
        // initialisation as padding.
        memcpy(field.data(), busid.data(), std::min<size_t>(busid.size(), 32));
        msg.insert(msg.end(), field.begin(), field.end());
        send(msg);
    }

    // The limit of 32 is smaller than the 40-byte buffer, leaving the guard bytes checked by
    // BusIdOfThirtyTwoBytesWithoutNulIsTakenWhole.
    int serve() { return recv_pdu(server(), m_busid, 32, &m_code); }

    // Everything the server has sent so far.
    Bytes reply() {
        // recv_pdu has already run to completion in this thread, so everything it sent is
        // buffered. Non-blocking reads drain that buffer and then stop with -1 instead of waiting
        // forever for data that will not come.
        fcntl(client(), F_SETFL, O_NONBLOCK);
        Bytes out;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(client(), buf, sizeof(buf))) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }

    std::string sockfdFile(const std::string& busId) {
        return m_sysfs.read(m_sysfs.deviceFile(busId, "usbip_sockfd"));
    }

    SysfsFixture m_sysfs;
    LogCapture m_logs;
    int m_fds[2] = {-1, -1};
    char m_busid[40];
    // -7 is no request code, so a test can tell whether recv_pdu stored a code at all.
    int m_code = -7;
};

TEST_F(RecvPduTest, DeviceListWithoutDevices) {
    send(header(OP_REQ_DEVLIST, 0));
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(m_code, OP_REQ_DEVLIST);
    // With no devices the reply is the header (code 0x0005, status 0) followed by a 32-bit device
    // count of 0: 12 bytes in all.
    EXPECT_EQ(reply(), (Bytes{0, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(m_logs.contains("exportable devices: 0"));
    EXPECT_TRUE(m_logs.contains("request 0x8005(" + std::to_string(server()) + "): complete"));
}

TEST_F(RecvPduTest, DeviceListLeavesOutTheDeviceInUse) {
    // A device marked used must not be offered; only 1-2 is listed.
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost(SDEV_ST_USED).interface(3));
    m_sysfs.addDevice(FakeUsbDevice("1-2")
                          .boundToUsbipHost()
                          .ids(0x0781, 0x5567)
                          .interface(8, 6, 80)
                          .interface(3, 1, 2));
    send(header(OP_REQ_DEVLIST, 0));
    ASSERT_EQ(serve(), 0);

    const Bytes r = reply();
    // 8 + 4 + 312 + 2 × 4 = 332 bytes: header, count, one record and the two interface entries of
    // 1-2.
    ASSERT_EQ(r.size(), HEADER + 4 + RECORD + 2 * 4);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 12), (Bytes{0, 1, 0, 5, 0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(textAt(r, 12 + BUSID_OFFSET), "1-2");
    EXPECT_EQ(be16(r, 12 + ID_VENDOR_OFFSET), 0x0781);
    // The first interface entry starts right after the record and carries the three values given
    // to interface(); its fourth byte is not checked.
    EXPECT_EQ(Bytes(r.begin() + 12 + RECORD, r.begin() + 12 + RECORD + 3), (Bytes{8, 6, 80}));
    EXPECT_EQ(Bytes(r.begin() + 16 + RECORD, r.begin() + 16 + RECORD + 3), (Bytes{3, 1, 2}));
    EXPECT_TRUE(m_logs.contains("exportable devices: 1"));
}

// 652 = 12 + (312 + 3 × 4) + (312 + 1 × 4). That size holds only if the errored device is counted
// and each record is followed directly by its own interfaces.
TEST_F(RecvPduTest, DeviceListRunsNewestFirstWithInterfacesAfterEachRecord) {
    // A device in error is still listed.
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost(SDEV_ST_ERROR).interface(9));
    m_sysfs.addDevice(
        FakeUsbDevice("1-2").boundToUsbipHost().interface(3).interface(8).interface(0xff));
    send(header(OP_REQ_DEVLIST, 0));
    ASSERT_EQ(serve(), 0);

    const Bytes r = reply();
    ASSERT_EQ(r.size(), 652u);
    // Low byte of the big-endian device count.
    EXPECT_EQ(r[11], 2);
    size_t at = 12;
    // 1-2 was added last but comes first, so the list runs newest first.
    EXPECT_EQ(textAt(r, at + BUSID_OFFSET), "1-2");
    at += RECORD;
    // The three interface entries of 1-2 are 4 bytes apart; their first bytes are the values given
    // to interface().
    EXPECT_EQ((Bytes{r[at], r[at + 4], r[at + 8]}), (Bytes{3, 8, 0xff}));
    at += 3 * 4;
    EXPECT_EQ(textAt(r, at + BUSID_OFFSET), "1-1");
    // The single interface of 1-1 follows its record directly.
    EXPECT_EQ(r[at + RECORD], 9);
}

// One failing import: declare sets up sysfs before the request, and status is the value expected
// in the reply header.
struct ImportFailure {
    const char* name;
    std::function<void(SysfsFixture&)> declare;
    uint32_t status;
};

// Lets gtest print a case by its name instead of dumping the function object.
void PrintTo(const ImportFailure& c, std::ostream* os) {
    *os << c.name;
}

class ImportFailureTest : public RecvPduTest,
                          public ::testing::WithParamInterface<ImportFailure> {};

TEST_P(ImportFailureTest, AnsweredWithTheStatusAlone) {
    GetParam().declare(m_sysfs);
    sendImport("1-1");
    // A failed import still gets a reply, but recv_pdu returns -1.
    EXPECT_EQ(serve(), -1);
    EXPECT_EQ(m_code, OP_REQ_IMPORT);
    // On failure the reply is the bare 8-byte header: no device record follows.
    EXPECT_EQ(reply(), header(OP_REP_IMPORT, GetParam().status));
    // The whole 32-byte field lands in m_busid as sent, zero padding included.
    EXPECT_EQ(std::string(m_busid, 32), std::string("1-1") + std::string(29, '\0'));
    EXPECT_TRUE(m_logs.contains("import request busid 1-1: failed"));
    EXPECT_TRUE(m_logs.contains("request 0x8003(" + std::to_string(server()) + "): failed"));
}

INSTANTIATE_TEST_SUITE_P(
    Imports, ImportFailureTest,
    ::testing::Values(
        ImportFailure{
            "Missing",
            [](SysfsFixture& s) { s.addDevice(FakeUsbDevice("1-10").boundToUsbipHost()); }, 4},
        ImportFailure{"InUse",
                      [](SysfsFixture& s) {
                          s.addDevice(FakeUsbDevice("1-1").boundToUsbipHost(SDEV_ST_USED));
                      },
                      2},
        ImportFailure{"InError",
                      [](SysfsFixture& s) {
                          s.addDevice(FakeUsbDevice("1-1").boundToUsbipHost(SDEV_ST_ERROR));
                      },
                      3},
        ImportFailure{
            "UnknownStatus",
            [](SysfsFixture& s) { s.addDevice(FakeUsbDevice("1-1").boundToUsbipHost(0)); }, 1},
        ImportFailure{"ExportFails",
                      [](SysfsFixture& s) {
                          s.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
                          // The import hands the socket over by writing to the device's
                          // usbip_sockfd file. Making that write fail has to turn into status 1.
                          s.breakWrites(s.deviceFile("1-1", "usbip_sockfd"));
                      },
                      1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RecvPduTest, ImportHandsTheSocketOverThenReplies) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost().ids(0x046d, 0xc52b).interface(3));
    sendImport("1-1");
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(m_code, OP_REQ_IMPORT);
    // The server end's descriptor number is written to usbip_sockfd with a newline; this happens
    // before the reply is sent.
    EXPECT_EQ(sockfdFile("1-1"), std::to_string(server()) + "\n");

    const Bytes r = reply();
    ASSERT_EQ(r.size(), HEADER + RECORD);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), header(OP_REP_IMPORT, 0));
    EXPECT_EQ(textAt(r, HEADER + BUSID_OFFSET), "1-1");
    EXPECT_EQ(be16(r, HEADER + ID_VENDOR_OFFSET), 0x046d);
    EXPECT_STREQ(m_busid, "1-1");
    EXPECT_TRUE(m_logs.contains("connect: 1-1"));
}

TEST_F(RecvPduTest, ImportWhoseReplyCannotBeSentStaysHandedOver) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
    sendImport("1-1");
    // The import request is already buffered at the server end, so it can still be read after the
    // client closes. Only sending the reply fails.
    close(m_fds[1]);
    m_fds[1] = -1;
    EXPECT_EQ(serve(), -1);
    // The handover is not undone when the reply cannot be sent: usbip_sockfd still holds the
    // descriptor.
    EXPECT_EQ(sockfdFile("1-1"), std::to_string(server()) + "\n");
    EXPECT_TRUE(m_logs.contains("usbip_net_send_op_common failed: 0x3"));
}

TEST_F(RecvPduTest, BusIdOfThirtyTwoBytesWithoutNulIsTakenWhole) {
    const std::string requested = "1-1.2.3.4.5.6.7.1.2.3.4.5.6.7.1X"; // 32, no NUL
    ASSERT_EQ(requested.size(), 32u);
    // Its first 31 characters name a device; the 32nd must still count.
    m_sysfs.addDevice(FakeUsbDevice(requested.substr(0, 31)).boundToUsbipHost());
    sendImport(requested);
    EXPECT_EQ(serve(), -1);
    // Status 4, as for a device not found, proves the 32nd character took part in the lookup.
    EXPECT_EQ(reply(), header(OP_REP_IMPORT, 4));
    EXPECT_TRUE(m_logs.contains("requested device not found: " + requested));
    EXPECT_EQ(std::string(m_busid, 32), requested);
    // None of the guard bytes beyond the 32 allowed may change.
    EXPECT_EQ(std::string(m_busid + 32, 8), std::string(8, 'Z')) << "written past 32 bytes";
}

// What a remote would like to see at the start of a line in the service's log.
const std::string FORGED_LINE = "[2026-01-01 00:00:00.000] FO";

// A remote's bus ID that is no bus ID: the log shows it escaped, on its line.
struct HostileRemoteBusId {
    // name labels the case; field is sent as the bus ID; shown is how the log must print it.
    const char* name;
    std::string field;
    std::string shown;
};

void PrintTo(const HostileRemoteBusId& c, std::ostream* os) {
    *os << c.name;
}

class HostileRemoteBusIdTest : public RecvPduTest,
                               public ::testing::WithParamInterface<HostileRemoteBusId> {
protected:
    // Counts exact matches of whole messages, so a message split across lines would count as 0.
    size_t countMessages(const std::string& message) const {
        const auto all = m_logs.messages();
        return static_cast<size_t>(std::count(all.begin(), all.end(), message));
    }
};

TEST_P(HostileRemoteBusIdTest, LoggedEscapedWithoutLinesOfItsOwn) {
    const auto& c = GetParam();
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
    sendImport(c.field);
    EXPECT_EQ(serve(), -1);
    EXPECT_EQ(reply(), header(OP_REP_IMPORT, 4));
    // Only the log lines change: the bus ID is handed on as it came.
    EXPECT_EQ(std::string(m_busid, c.field.size()), c.field);

    // Each message must appear exactly once, whole, with the bus ID escaped as in shown.
    EXPECT_EQ(countMessages("requested device not found: " + c.shown), 1u);
    EXPECT_EQ(countMessages("import request busid " + c.shown + ": failed"), 1u);
    for (const auto& record : m_logs.records()) {
        // Every captured line must hold only printable ASCII from space to '~', so no control byte
        // from the remote reaches the log.
        const bool printable = std::all_of(record.text.begin(), record.text.end(),
                                           [](char ch) { return ch >= ' ' && ch <= '~'; });
        EXPECT_TRUE(printable) << record.text;
        // No record's message may begin with the text the remote sent, and no line may contain it
        // after a newline, so it can never appear as a log line of its own.
        EXPECT_NE(record.message.rfind(FORGED_LINE, 0), 0u) << record.text;
        EXPECT_EQ(record.text.find("\n" + FORGED_LINE), std::string::npos) << record.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Imports, HostileRemoteBusIdTest,
    ::testing::Values(HostileRemoteBusId{"ForgedLogLine", "\n" + FORGED_LINE + "\x1b",
                                         "\\x0a" + FORGED_LINE + "\\x1b"},
                      // 32 bytes, no NUL.
                      HostileRemoteBusId{"HighBytesBellAndBackslash",
                                         "\x80\xff\a\\" + std::string(28, 'A'),
                                         "\\x80\\xff\\x07\\x5c" + std::string(28, 'A')}),
    [](const auto& info) { return std::string(info.param.name); });

// An unknown code is still stored in m_code, but nothing is written back and the call returns -1.
TEST_F(RecvPduTest, UnknownCodeGetsNoAnswer) {
    send(header(0x1234, 0));
    EXPECT_EQ(serve(), -1);
    EXPECT_EQ(m_code, 0x1234);
    EXPECT_TRUE(reply().empty());
    EXPECT_TRUE(m_logs.contains("received an unknown opcode: 0x1234"));
}

// The first request fills the driver's list with 1-1, so ndevs is 1.
TEST_F(RecvPduTest, FailureStatusIsRefusedBeforeTheListIsRebuilt) {
    m_sysfs.addDevice(FakeUsbDevice("1-1").boundToUsbipHost());
    send(header(OP_REQ_DEVLIST, 0));
    ASSERT_EQ(serve(), 0);
    reply();
    ASSERT_EQ(host_driver.ndevs, 1);

    // A second device appears before the failing request; if the list were rebuilt, ndevs would
    // become 2.
    m_sysfs.addDevice(FakeUsbDevice("1-2").boundToUsbipHost());
    m_code = -7;
    m_logs.clear();
    // A request header carrying status 1 is refused before its code is stored (m_code stays -7)
    // and before any rescan of sysfs.
    send(header(OP_REQ_DEVLIST, 1));
    EXPECT_EQ(serve(), -1);
    EXPECT_EQ(m_code, -7);
    EXPECT_EQ(host_driver.ndevs, 1);
    EXPECT_EQ(m_logs.messages(), (std::vector<std::string>{"request failed at peer: 1",
                                                           "could not receive opcode: 0"}));
}

int failingOpen(usbip_host_driver*) {
    return -1;
}

TEST_F(RecvPduTest, FailedFirstOpenIsTriedAgainOnTheNextCall) {
    send(header(OP_REQ_DEVLIST, 0));
    host_driver.ops.open = failingOpen;
    // If opening fails, recv_pdu returns -1 before reading anything from the socket.
    EXPECT_EQ(serve(), -1);
    host_driver.ops.open = usbip_host_driver_open;
    // first stays 1 after a failed open, so the next call tries to open the driver again.
    EXPECT_EQ(first, 1);
    EXPECT_EQ(m_code, -7);

    // Nothing was read: the same request is served now.
    EXPECT_EQ(serve(), 0);
    EXPECT_EQ(first, 0);
    // The request left in the socket is answered as a list with no devices: 12 bytes.
    EXPECT_EQ(reply().size(), 12u);
}

// The listening road on a free loopback port, stopped from another thread.
class ListeningRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears a stop request left by an earlier test, so the accept loop does not end before
        // the test starts it.
        usbipd_clear_stop();
        m_port = freePort();
        ASSERT_GT(m_port, 0);
        // Every following call to do_standalone_mode uses the free port, until TearDown sets back
        // the default 3240.
        usbip_setup_port_number(std::to_string(m_port).c_str());
        m_logs.clear();
    }

    void TearDown() override {
        usbipd_clear_stop();
        usbip_setup_port_number("3240");
        if (m_sockfd >= 0)
            close(m_sockfd);
    }

    // Binds to port 0 so the kernel picks a free port, reads the chosen number back and closes the
    // socket. Returns -1 if bind or getsockname fails.
    static int freePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        socklen_t len = sizeof(addr);
        int port = -1;
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port = ntohs(addr.sin_port);
        close(fd);
        return port;
    }

    // Waits (generously) until a line with this message has been logged.
    bool awaitLine(const std::string& message) {
        // At most 2000 checks 5 ms apart: about 10 seconds before it gives up.
        for (int i = 0; i < 2000; ++i) {
            if (m_logs.contains(message))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    int connectLoopback() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(m_port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        return fd;
    }

    SysfsFixture m_sysfs;
    LogCapture m_logs;
    int m_port = -1;
    int m_sockfd = -1;
    // -2 differs from -1, so a test can see do_standalone_mode store -1 into the connection
    // descriptor.
    int m_connfd = -2;
};

TEST_F(ListeningRoadTest, StopEndsTheAcceptLoop) {
    int result = -2;
    // do_standalone_mode blocks in its accept loop, so it runs on its own thread and the test
    // stops it from outside.
    std::thread road([&] { result = do_standalone_mode(&m_sockfd, &m_connfd); });
    const std::string address = "0.0.0.0:" + std::to_string(m_port);
    // Waiting for this line makes sure the socket listens before the client connects.
    ASSERT_TRUE(awaitLine("listening on " + address));

    const int client = connectLoopback();
    EXPECT_TRUE(awaitLine("new conn"));
    // Stopping only after "new conn" shows the loop had accepted a connection and gone on before
    // the stop ended it.
    usbipd_stop_standalone_mode();
    road.join();
    close(client);

    EXPECT_EQ(result, 0);
    // The loop leaves no connection descriptor behind, but the listening socket stays open in
    // m_sockfd; TearDown closes it.
    EXPECT_EQ(m_connfd, -1);
    EXPECT_GE(m_sockfd, 0);
    const std::vector<std::string> lines = {"starting usbipd (0.1.0)", "opening " + address,
                                            "listening on 1 address", "shutting down usbipd"};
    for (const auto& line : lines)
        EXPECT_TRUE(m_logs.contains(line)) << line;
}

TEST_F(ListeningRoadTest, StopRequestedBeforeStartEndsBeforeTheFirstAccept) {
    // The stop request is made before the loop starts; it must end without any failed accept
    // logged.
    usbipd_stop_standalone_mode();
    EXPECT_EQ(do_standalone_mode(&m_sockfd, &m_connfd), 0);
    EXPECT_EQ(m_connfd, -1);
    EXPECT_FALSE(m_logs.contains("failed to accept connection"));
    EXPECT_TRUE(m_logs.contains("shutting down usbipd"));
}

TEST_F(ListeningRoadTest, CannotStart) {
    int connfd = 0;
    // A null pointer for either descriptor output makes the call fail at once with -1.
    EXPECT_EQ(do_standalone_mode(nullptr, &connfd), -1);
    EXPECT_EQ(do_standalone_mode(&connfd, nullptr), -1);

    // Someone else listens on the port already.
    const int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(m_port));
    // addr is all zeros apart from family and port, so the other socket holds the port on every
    // IPv4 address.
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(other, 1), 0);
    EXPECT_EQ(do_standalone_mode(&m_sockfd, &m_connfd), -1);
    close(other);
    EXPECT_TRUE(m_logs.contains("failed to open a listening socket"));
    // When no socket could listen, m_sockfd is left at -1.
    EXPECT_EQ(m_sockfd, -1);
}

TEST_F(ListeningRoadTest, AddressesThatDoNotResolve) {
    char* saved = usbip_port_string;
    char service[] = "no-such-usbip-service";
    // A service name that cannot be resolved makes address lookup fail. The pointer is set back
    // before service, a local array, goes out of scope.
    usbip_port_string = service;
    EXPECT_EQ(do_getaddrinfo(nullptr, AF_INET), nullptr);
    EXPECT_EQ(do_standalone_mode(&m_sockfd, &m_connfd), -1);
    usbip_port_string = saved;
    const auto messages = m_logs.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.rfind("failed to get a network address no-such-usbip-service: ", 0) == 0;
    }));
}

TEST_F(ListeningRoadTest, ListensOnNoMoreThanAsked) {
    struct addrinfo* ai = do_getaddrinfo(nullptr, AF_INET);
    ASSERT_NE(ai, nullptr);
    int fds[1] = {-1};
    // A limit of 0 sockets opens none and returns 0; fds keeps its -1.
    EXPECT_EQ(listen_all_addrinfo(ai, fds, 0), 0);
    // An empty address list also yields 0 sockets.
    EXPECT_EQ(listen_all_addrinfo(nullptr, fds, 1), 0);
    EXPECT_EQ(fds[0], -1);
    freeaddrinfo(ai);
}

TEST(PidFileTest, WrittenOnlyWhenAPathIsSet) {
    LogCapture logs;
    // With no pid file path set, nothing is written and nothing is logged.
    write_pid_file();
    EXPECT_TRUE(logs.messages().empty());

    char path[] = "/tmp/usbipd-pid-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The stale content is longer than any pid line; the check below proves the file is truncated,
    // not just overwritten at the start.
    ASSERT_EQ(::write(fd, "stale content that is longer\n", 29), 29);
    close(fd);
    pid_file = path;
    write_pid_file();
    std::string content(64, '\0');
    FILE* in = fopen(path, "r");
    ASSERT_NE(in, nullptr);
    // Cuts the string to the number of bytes actually read.
    content.resize(fread(content.data(), 1, content.size(), in));
    fclose(in);
    unlink(path);
    EXPECT_EQ(content, std::to_string(getpid()) + "\n");

    pid_file = "/nonexistent-dir/usbipd.pid";
    write_pid_file();
    // Clears the path again so no later test writes a pid file.
    pid_file = nullptr;
    // A failure to open the file is logged with the path, errno 2 and its text, and is not treated
    // as fatal.
    EXPECT_TRUE(
        logs.contains("pid_file: /nonexistent-dir/usbipd.pid: 2 (No such file or directory)"));
}

} // namespace
} // namespace telvaron::test
