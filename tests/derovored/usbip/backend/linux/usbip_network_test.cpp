#include "derovored/usbip/backend/linux/usbip_network.h"

#include <csignal>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/log_capture.h"

namespace {

using telvaron::test::LogCapture;
using Bytes = std::vector<uint8_t>;

// Two connected stream sockets, closed at the end.
class SocketPair : public ::testing::Test {
protected:
    void SetUp() override {
        // A broken pipe must show as a failed send, never as the default
        // action of SIGPIPE, which would end this test program.
        std::signal(SIGPIPE, SIG_DFL);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, m_Fd), 0);
    }

    void TearDown() override {
        closeEnd(0);
        closeEnd(1);
    }

    // Setting the slot to -1 keeps TearDown from closing a descriptor twice after a test closed
    // one end early.
    void closeEnd(int end) {
        if (m_Fd[end] >= 0) {
            close(m_Fd[end]);
            m_Fd[end] = -1;
        }
    }

    // Writes into the peer end, so the bytes become readable on local().
    void put(const Bytes& bytes) {
        ASSERT_EQ(write(m_Fd[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    // Everything the local end sent, once it has stopped sending.
    Bytes sent() {
        // Half-closing the local write side lets the read loop end at end-of-file once buffered
        // bytes are drained; without it the read would block for good.
        shutdown(m_Fd[0], SHUT_WR);
        Bytes out;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(m_Fd[1], buf, sizeof(buf))) > 0) {
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }

    int local() const { return m_Fd[0]; }

    // m_Fd[0] is the end under test, m_Fd[1] the peer; -1 marks an end already closed.
    int m_Fd[2] = {-1, -1};
};

struct SendHeaderCase {
    uint32_t code;
    uint32_t status;
    Bytes wire;
};

void PrintTo(const SendHeaderCase& c, std::ostream* os) {
    *os << std::hex << "code 0x" << c.code << " status " << c.status;
}

class SendHeader : public SocketPair, public ::testing::WithParamInterface<SendHeaderCase> {};

// The header is version 0x0001, the code and the status, all big-endian: OP_REP_IMPORT with status
// 4 becomes 00 01 00 03 00 00 00 04.
TEST_P(SendHeader, EightBigEndianBytesWithVersionOne) {
    ASSERT_EQ(usbip_net_send_op_common(local(), GetParam().code, GetParam().status), 0);
    EXPECT_EQ(sent(), GetParam().wire);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, SendHeader,
    ::testing::Values(SendHeaderCase{OP_REQ_DEVLIST, 0, {0x00, 0x01, 0x80, 0x05, 0, 0, 0, 0}},
                      SendHeaderCase{OP_REP_IMPORT, 4, {0x00, 0x01, 0x00, 0x03, 0, 0, 0, 4}},
                      SendHeaderCase{
                          OP_REP_DEVLIST, 0x01020304, {0x00, 0x01, 0x00, 0x05, 1, 2, 3, 4}},
                      // Only the low 16 bits of the code travel.
                      SendHeaderCase{0x18003, 0, {0x00, 0x01, 0x80, 0x03, 0, 0, 0, 0}}));

struct RecvHeaderCase {
    const char* name;
    Bytes wire;
    uint16_t expectedCode; // *code on entry
    int ret;
    uint16_t code;   // *code afterwards
    int status;      // *status afterwards; STATUS_SENTINEL when untouched
    std::string log; // the one line logged, empty for none
    spdlog::level::level_enum level;
};

// No header in these cases sets status to 77, so a status still at this value shows the call
// returned before storing one.
const int STATUS_SENTINEL = 77;

void PrintTo(const RecvHeaderCase& c, std::ostream* os) {
    *os << c.name;
}

class RecvHeader : public SocketPair, public ::testing::WithParamInterface<RecvHeaderCase> {};

TEST_P(RecvHeader, ChecksVersionCodeAndStatus) {
    const RecvHeaderCase& c = GetParam();
    put(c.wire);
    // Closing the peer after writing turns a short or empty header into end-of-file instead of a
    // receive that blocks.
    closeEnd(1);
    LogCapture logs;

    uint16_t code = c.expectedCode;
    int status = STATUS_SENTINEL;
    EXPECT_EQ(usbip_net_recv_op_common(local(), &code, &status), c.ret);

    EXPECT_EQ(code, c.code);
    EXPECT_EQ(status, c.status);
    const auto records = logs.records();
    if (c.log.empty()) {
        EXPECT_TRUE(records.empty());
    } else {
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, c.log);
        EXPECT_EQ(records[0].level, c.level);
    }
}

const auto INFO = spdlog::level::info;
const auto ERR = spdlog::level::err;

// Version is checked first: 0x0111 is logged as 273 at error level with status untouched. A code
// other than the expected one stores OP_STATUS_UNEXPECTED and keeps the code; an expected code of
// 0 accepts any and stores the received one, unless the status is non-zero, which returns -1,
// keeps the code and logs the status at info level.
INSTANTIATE_TEST_SUITE_P(
    Headers, RecvHeader,
    ::testing::Values(
        RecvHeaderCase{"VersionMismatch",
                       {0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0},
                       OP_REP_DEVLIST,
                       -1,
                       OP_REP_DEVLIST,
                       STATUS_SENTINEL,
                       "USBIP Kernel and tool version mismatch: 273 1:",
                       ERR},
        RecvHeaderCase{"UnexpectedCode",
                       {0x00, 0x01, 0x00, 0x03, 0, 0, 0, 0},
                       OP_REP_DEVLIST,
                       -1,
                       OP_REP_DEVLIST,
                       OP_STATUS_UNEXPECTED,
                       "unexpected pdu 0x3 for 0x5",
                       INFO},
        RecvHeaderCase{"AnyCodeAccepted",
                       {0x00, 0x01, 0x80, 0x03, 0, 0, 0, 0},
                       0,
                       0,
                       OP_REQ_IMPORT,
                       0,
                       "",
                       INFO},
        RecvHeaderCase{"ExpectedCode",
                       {0x00, 0x01, 0x00, 0x05, 0, 0, 0, 0},
                       OP_REP_DEVLIST,
                       0,
                       OP_REP_DEVLIST,
                       0,
                       "",
                       INFO},
        RecvHeaderCase{"FailureStatus",
                       {0x00, 0x01, 0x00, 0x03, 0, 0, 0, 4},
                       OP_REP_IMPORT,
                       -1,
                       OP_REP_IMPORT,
                       4,
                       "request failed at peer: 4",
                       INFO},
        RecvHeaderCase{"FailureStatusLeavesAnyCodeUnchanged",
                       {0x00, 0x01, 0x00, 0x03, 0, 0, 0, 1},
                       0,
                       -1,
                       0,
                       1,
                       "request failed at peer: 1",
                       INFO},
        RecvHeaderCase{"ShortHeader",
                       {0x00, 0x01, 0x00, 0x05},
                       OP_REP_DEVLIST,
                       -1,
                       OP_REP_DEVLIST,
                       STATUS_SENTINEL,
                       "usbip_net_recv failed: -1",
                       INFO},
        RecvHeaderCase{"Closed", {}, 0, -1, 0, STATUS_SENTINEL, "usbip_net_recv failed: -1", INFO}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SocketPair, ZeroLengthTransfersTouchNothing) {
    put({1, 2, 3});
    uint8_t buf[3] = {9, 9, 9};

    // A zero length returns 0 without reading, writing or even checking the descriptor, and the
    // three queued bytes are still there for the full read after.
    EXPECT_EQ(usbip_net_recv(local(), buf, 0), 0);
    EXPECT_EQ(usbip_net_send(local(), buf, 0), 0);
    // Not even a descriptor is needed.
    EXPECT_EQ(usbip_net_recv(-1, buf, 0), 0);
    EXPECT_EQ(usbip_net_send(-1, buf, 0), 0);

    EXPECT_EQ(usbip_net_recv(local(), buf, sizeof(buf)), 3);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
}

TEST_F(SocketPair, ReceiveWaitsForTheWholeLength) {
    Bytes data(312);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    // The data arrives in two writes of 100 and 212 bytes, yet the receive returns only once all
    // 312 are in.
    put(Bytes(data.begin(), data.begin() + 100));
    put(Bytes(data.begin() + 100, data.end()));

    Bytes buf(312);
    EXPECT_EQ(usbip_net_recv(local(), buf.data(), buf.size()), 312);
    EXPECT_EQ(buf, data);
}

TEST_F(SocketPair, PeerClosingMidMessageFailsTheReceive) {
    put(Bytes(100, 0xab));
    // The peer sends 100 of the 312 bytes a device record needs and closes; the receive reports -1
    // rather than a partial count.
    closeEnd(1);

    usbip_usb_device udev;
    EXPECT_EQ(usbip_net_recv(local(), &udev, sizeof(udev)), -1);
}

TEST_F(SocketPair, SendToAClosedPeerFailsWithoutASignal) {
    closeEnd(1);
    LogCapture logs;
    const uint8_t byte = 1;

    EXPECT_EQ(usbip_net_send(local(), &byte, 1), -1);
    EXPECT_EQ(usbip_net_send_op_common(local(), OP_REP_DEVLIST, 0), -1);
    // Both calls fail with -1 while exactly one failure line is logged across the two.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{"usbip_net_send failed: -1"});
}

TEST_F(SocketPair, InvalidDescriptorFailsBothWays) {
    uint8_t buf[8] = {};
    EXPECT_EQ(usbip_net_send(-1, buf, sizeof(buf)), -1);
    EXPECT_EQ(usbip_net_recv(-1, buf, sizeof(buf)), -1);
}

usbip_usb_device sample_device() {
    usbip_usb_device udev;
    std::memset(&udev, 0, sizeof(udev));
    for (size_t i = 0; i < sizeof(udev.path); ++i) {
        // Every byte value 0..255, NULs included, shows that text fields are copied as raw bytes
        // rather than as strings.
        udev.path[i] = static_cast<char>(i); // every byte value, NULs included
    }
    std::strcpy(udev.busid, "1-2.3");
    // The last busid byte is made non-NUL for the same reason; each integer below uses distinct
    // bytes so any missing or misplaced swap would show.
    udev.busid[31] = 'z';
    udev.busnum = 0x01020304;
    udev.devnum = 0x05060708;
    udev.speed = USB_SPEED_SUPER;
    udev.idVendor = 0x1234;
    udev.idProduct = 0x5678;
    udev.bcdDevice = 0x9abc;
    udev.bDeviceClass = 0xd1;
    udev.bDeviceSubClass = 0xd2;
    udev.bDeviceProtocol = 0xd3;
    udev.bConfigurationValue = 0xd4;
    udev.bNumConfigurations = 0xd5;
    udev.bNumInterfaces = 0xd6;
    return udev;
}

TEST_F(SocketPair, DeviceRecordGoesOutBigEndianWithTextsByteForByte) {
    const usbip_usb_device udev = sample_device();
    usbip_usb_device copy = udev;
    usbip_net_pack_usb_device(1, &copy);

    ASSERT_EQ(usbip_net_send(local(), &copy, sizeof(copy)), 312);
    const Bytes wire = sent();

    ASSERT_EQ(wire.size(), 312u);
    const auto* raw = reinterpret_cast<const uint8_t*>(&udev);
    // The first 288 bytes, path 256 plus busid 32, travel unchanged; the 24 after them are busnum,
    // devnum and speed (5 as 00 00 00 05) in four big-endian bytes each, then idVendor, idProduct
    // and bcdDevice in two, then six single bytes.
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 288), Bytes(raw, raw + 288));
    EXPECT_EQ(Bytes(wire.begin() + 288, wire.end()),
              (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x00, 0x00, 0x00, 0x05,
                     0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6}));
}

TEST_F(SocketPair, DeviceRecordRoundTrips) {
    const usbip_usb_device udev = sample_device();
    usbip_usb_device copy = udev;
    usbip_net_pack_usb_device(1, &copy);
    ASSERT_EQ(usbip_net_send(local(), &copy, sizeof(copy)), 312);

    usbip_usb_device got;
    ASSERT_EQ(usbip_net_recv(m_Fd[1], &got, sizeof(got)), 312);
    // Unpacking with flag 0 on the receiving side must restore the exact original record, compared
    // byte for byte.
    usbip_net_pack_usb_device(0, &got);
    EXPECT_EQ(std::memcmp(&got, &udev, sizeof(udev)), 0);
}

TEST(Pack, IntegersSwapInBothDirections) {
    // Packing and unpacking are the same byte swap, so either flag turns 0x11223344 into
    // 0x44332211 and 0x1122 into 0x2211.
    for (int pack : {0, 1}) {
        EXPECT_EQ(usbip_net_pack_uint32_t(pack, 0x11223344u), 0x44332211u);
        EXPECT_EQ(usbip_net_pack_uint32_t(pack, 0u), 0u);
        EXPECT_EQ(usbip_net_pack_uint16_t(pack, 0x1122), 0x2211);
        EXPECT_EQ(usbip_net_pack_uint16_t(pack, 0xff00), 0x00ff);
    }
}

TEST(Pack, InterfaceRecordIsLeftAlone) {
    // The interface record holds only single bytes, so neither direction changes anything, padding
    // included.
    usbip_usb_interface uinf{1, 2, 3, 4};
    for (int pack : {0, 1}) {
        usbip_net_pack_usb_interface(pack, &uinf);
        EXPECT_EQ(uinf.bInterfaceClass, 1);
        EXPECT_EQ(uinf.bInterfaceSubClass, 2);
        EXPECT_EQ(uinf.bInterfaceProtocol, 3);
        EXPECT_EQ(uinf.padding, 4);
    }
}

// Whole messages as the sending side puts them together.
struct MessageCase {
    const char* name;
    uint16_t code;
    uint32_t status;
    bool withDevlistCount;
    std::vector<int> interfacesPerDevice; // one device record per entry
    bool withBusid;
    size_t size;
};

void PrintTo(const MessageCase& c, std::ostream* os) {
    *os << c.name;
}

class MessageSize : public SocketPair, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(MessageSize, BytesOnTheWire) {
    const MessageCase& c = GetParam();
    ASSERT_EQ(usbip_net_send_op_common(local(), c.code, c.status), 0);
    if (c.withDevlistCount) {
        // The device count goes out big-endian, like every other integer on the wire.
        op_devlist_reply reply{
            usbip_net_pack_uint32_t(1, static_cast<uint32_t>(c.interfacesPerDevice.size()))};
        ASSERT_EQ(usbip_net_send(local(), &reply, sizeof(reply)), 4);
    }
    if (c.withBusid) {
        op_import_request request{};
        std::strcpy(request.busid, "1-1");
        ASSERT_EQ(usbip_net_send(local(), &request, sizeof(request)), 32);
    }
    for (int interfaces : c.interfacesPerDevice) {
        usbip_usb_device udev{};
        udev.bNumInterfaces = static_cast<uint8_t>(interfaces);
        usbip_net_pack_usb_device(1, &udev);
        ASSERT_EQ(usbip_net_send(local(), &udev, sizeof(udev)), 312);
        for (int i = 0; i < interfaces; ++i) {
            usbip_usb_interface uinf{};
            ASSERT_EQ(usbip_net_send(local(), &uinf, sizeof(uinf)), 4);
        }
    }

    EXPECT_EQ(sent().size(), c.size);
}

// Sizes add up as an 8-byte header, a 32-byte busid, a 4-byte count, 312 bytes per device and 4
// per interface: two devices with 1 and 3 interfaces give 8 + 4 + 316 + 324 = 652.
INSTANTIATE_TEST_SUITE_P(
    Messages, MessageSize,
    ::testing::Values(MessageCase{"ImportRequest", OP_REQ_IMPORT, 0, false, {}, true, 40},
                      MessageCase{"ImportReplyOk", OP_REP_IMPORT, 0, false, {0}, false, 320},
                      MessageCase{"ImportReplyFailed", OP_REP_IMPORT, 1, false, {}, false, 8},
                      MessageCase{"DevlistRequest", OP_REQ_DEVLIST, 0, false, {}, false, 8},
                      MessageCase{
                          "DevlistReplyTwoDevices", OP_REP_DEVLIST, 0, true, {1, 3}, false, 652},
                      MessageCase{"DevlistReplyEmpty", OP_REP_DEVLIST, 0, true, {}, false, 12}),
    [](const auto& info) { return std::string(info.param.name); });

// A listening TCP socket on 127.0.0.1 with a port of the system's choice.
class Loopback : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_DFL);
        m_Listener = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(m_Listener, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays zero from the zeroed address, so bind lets the system choose one, which
        // getsockname then reads back into m_Port.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(m_Listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(m_Listener, 4), 0);
        socklen_t len = sizeof(addr);
        ASSERT_EQ(getsockname(m_Listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
        m_Port = std::to_string(ntohs(addr.sin_port));
    }

    void TearDown() override {
        for (int fd : {m_Listener, m_Client, m_Server}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    // Connects through the code under test, then accepts on the listener to get the server end of
    // the same connection.
    void connectPair() {
        m_Client = usbip_net_tcp_connect("127.0.0.1", m_Port.c_str());
        ASSERT_GE(m_Client, 0);
        m_Server = accept(m_Listener, nullptr, nullptr);
        ASSERT_GE(m_Server, 0);
    }

    int m_Listener = -1;
    int m_Client = -1;
    int m_Server = -1;
    std::string m_Port;
};

// Reads an int option; any non-zero value means the option is on.
int option_of(int fd, int level, int option) {
    int value = 0;
    socklen_t len = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, option, &value, &len), 0);
    return value;
}

TEST_F(Loopback, ConnectGivesASocketWithNoDelayAndKeepAlive) {
    LogCapture logs;
    connectPair();

    EXPECT_NE(option_of(m_Client, IPPROTO_TCP, TCP_NODELAY), 0);
    EXPECT_NE(option_of(m_Client, SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_TRUE(logs.records().empty());

    // The connection carries a header both ways.
    ASSERT_EQ(usbip_net_send_op_common(m_Client, OP_REQ_DEVLIST, 0), 0);
    uint16_t code = OP_REQ_DEVLIST;
    int status = -1;
    EXPECT_EQ(usbip_net_recv_op_common(m_Server, &code, &status), 0);
    EXPECT_EQ(status, 0);
}

TEST_F(Loopback, RefusedPortGivesMinusElevenAndNoLine) {
    // With the listener closed, connecting by numeric address and by name both return -11 and log
    // nothing.
    close(m_Listener);
    m_Listener = -1;
    LogCapture logs;

    EXPECT_EQ(usbip_net_tcp_connect("127.0.0.1", m_Port.c_str()), -11);
    EXPECT_EQ(usbip_net_tcp_connect("localhost", m_Port.c_str()), -11);
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(Loopback, WriteToAClosedPeerFailsWithoutASignal) {
    connectPair();
    close(m_Server);
    m_Server = -1;
    LogCapture logs;

    // The first writes may still be accepted locally; the peer's reset then
    // fails the next one.
    int ret = 0;
    // The loop is bounded at 100 attempts so a send that never fails ends the test instead of
    // looping forever.
    for (int attempt = 0; attempt < 100 && ret == 0; ++attempt) {
        ret = usbip_net_send_op_common(m_Client, OP_REP_DEVLIST, 0);
    }
    EXPECT_EQ(ret, -1);
    EXPECT_TRUE(logs.contains("usbip_net_send failed: -1"));
}

struct ResolveCase {
    const char* host;
    const char* service;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
    *os << c.host << " " << c.service;
}

class Unresolvable : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Unresolvable, GivesTheResolversCodeAfterItsLine) {
    LogCapture logs;

    const int ret = usbip_net_tcp_connect(GetParam().host, GetParam().service);

    // The return is the resolver's own error code, negative here, and the logged line ends with
    // gai_strerror of that same code.
    EXPECT_LT(ret, 0);
    const std::string line = std::string("getaddrinfo: ") + GetParam().host + " service " +
                             GetParam().service + ": " + gai_strerror(ret);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{line});
}

INSTANTIATE_TEST_SUITE_P(Names, Unresolvable,
                         ::testing::Values(ResolveCase{"127.0.0.1", "no-such-service-tvpc"},
                                           ResolveCase{"no-such-host.invalid", "3240"}));

TEST(Unresolvable, UnknownServiceIsTheResolversServiceCode) {
    LogCapture logs;
    // For an unknown service that code is exactly EAI_SERVICE.
    EXPECT_EQ(usbip_net_tcp_connect("127.0.0.1", "no-such-service-tvpc"), EAI_SERVICE);
}

struct OptionCase {
    const char* name;
    int (*set)(int);
    int level;
    int option;
    const char* failure;
};

void PrintTo(const OptionCase& c, std::ostream* os) {
    *os << c.name;
}

class SocketOption : public ::testing::TestWithParam<OptionCase> {};

TEST_P(SocketOption, SetsTheOptionToOne) {
    const OptionCase& c = GetParam();
    // An IPv6 stream socket lets one fixture cover all four options, IPV6_V6ONLY included.
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    LogCapture logs;

    EXPECT_EQ(c.set(fd), 0);
    EXPECT_EQ(option_of(fd, c.level, c.option), 1);
    EXPECT_TRUE(logs.records().empty());
    close(fd);
}

TEST_P(SocketOption, FailureIsLoggedAndReturned) {
    const OptionCase& c = GetParam();
    LogCapture logs;

    // setsockopt fails on descriptor -1, so each setter returns a negative value after one info
    // line naming its option.
    EXPECT_LT(c.set(-1), 0);
    ASSERT_EQ(logs.messages(), std::vector<std::string>{c.failure});
    EXPECT_EQ(logs.records()[0].level, spdlog::level::info);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SocketOption,
    ::testing::Values(OptionCase{"reuseaddr", usbip_net_set_reuseaddr, SOL_SOCKET, SO_REUSEADDR,
                                 "setsockopt: SO_REUSEADDR"},
                      OptionCase{"nodelay", usbip_net_set_nodelay, IPPROTO_TCP, TCP_NODELAY,
                                 "setsockopt: TCP_NODELAY"},
                      OptionCase{"keepalive", usbip_net_set_keepalive, SOL_SOCKET, SO_KEEPALIVE,
                                 "setsockopt: SO_KEEPALIVE"},
                      OptionCase{"v6only", usbip_net_set_v6only, IPPROTO_IPV6, IPV6_V6ONLY,
                                 "setsockopt: IPV6_V6ONLY"}),
    [](const auto& info) { return std::string(info.param.name); });

struct PortCase {
    const char* name;
    std::string arg;
    int port;        // the port afterwards; -1 when refused
    std::string log; // the line after "parsing port arg '...'"
    spdlog::level::level_enum level;
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

class PortSetting : public ::testing::TestWithParam<PortCase> {
protected:
    void SetUp() override {
        // Starts every case from 4321 so a refused text can be seen leaving both globals
        // untouched.
        usbip_setup_port_number("4321");
        ASSERT_EQ(usbip_port, 4321);
    }
};

TEST_P(PortSetting, AcceptsDecimalPortsAndLeavesTheGlobalsOnRefusal) {
    const PortCase& c = GetParam();
    LogCapture logs;

    usbip_setup_port_number(c.arg.c_str());

    const auto records = logs.records();
    // Every call logs exactly two lines: the argument it is parsing, then either the port it uses
    // or why it refused.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "parsing port arg '" + c.arg + "'");
    EXPECT_EQ(records[0].level, spdlog::level::info);
    EXPECT_EQ(records[1].message, c.log);
    EXPECT_EQ(records[1].level, c.level);
    if (c.port >= 0) {
        EXPECT_EQ(usbip_port, c.port);
        EXPECT_EQ(std::string(usbip_port_string), c.arg);
    } else {
        EXPECT_EQ(usbip_port, 4321);
        EXPECT_STREQ(usbip_port_string, "4321");
    }
}

const auto PORT_ERR = spdlog::level::err;

// Leading blanks and a plus sign are accepted while a trailing blank counts as garbage; -1 and
// numbers far beyond the range are reported as too high, and text with no digits cannot be parsed
// at all.
INSTANTIATE_TEST_SUITE_P(
    Texts, PortSetting,
    ::testing::Values(
        PortCase{"Default", "3240", 3240, "using port 3240 (\"3240\")", INFO},
        PortCase{"Zero", "0", 0, "using port 0 (\"0\")", INFO},
        PortCase{"Highest", "65535", 65535, "using port 65535 (\"65535\")", INFO},
        PortCase{"BlanksAndSign", " +12", 12, "using port 12 (\" +12\")", INFO},
        PortCase{"TooHigh", "65536", -1, "port: 65536 too high (max=65535)", PORT_ERR},
        PortCase{"MinusOne", "-1", -1, "port: -1 too high (max=65535)", PORT_ERR},
        PortCase{"Huge", "99999999999999999999999", -1,
                 "port: 99999999999999999999999 too high (max=65535)", PORT_ERR},
        PortCase{"Garbage", "32a", -1, "port: garbage at end of '32a'", PORT_ERR},
        PortCase{"TrailingBlank", "32 ", -1, "port: garbage at end of '32 '", PORT_ERR},
        PortCase{"Empty", "", -1, "port: could not parse '' as a decimal integer", PORT_ERR},
        PortCase{"Letters", "abc", -1, "port: could not parse 'abc' as a decimal integer",
                 PORT_ERR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortSetting, KeepsItsOwnCopyOfTheText) {
    LogCapture logs;
    std::string arg = "5555";

    usbip_setup_port_number(arg.c_str());
    // Changing the caller's text afterwards must not touch usbip_port_string, which therefore
    // holds its own copy rather than the pointer.
    arg = "9999";

    EXPECT_EQ(usbip_port, 5555);
    EXPECT_STREQ(usbip_port_string, "5555");
}

} // namespace
