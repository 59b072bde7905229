/*
 * Plays the remote end of USB/IP connections on loopback for tests. Free functions build the wire
 * bytes of headers and device-list replies. PeerConnection sends and receives whole protocol
 * messages over one accepted socket. TestImporter listens on a system-chosen port and hands out
 * connections, either to the test through accept() or to a script that serve() runs on a thread of
 * its own. Records pass through usbip_net_pack_usb_device with flag 1 before sending and 0 after
 * receiving, and header fields are swapped with htons/htonl.
 */
#include "tests/support/test_importer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace telvaron::test {

namespace {

// poll takes an int of milliseconds; PEER_WAIT, 20 s, becomes 20000.
int waitMs(std::chrono::milliseconds wait) {
    return static_cast<int>(wait.count());
}

// False on timeout and on any poll error other than an interrupt; an interrupt is retried with the
// full wait again.
bool waitReadable(int fd, std::chrono::milliseconds wait) {
    pollfd p = {fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, waitMs(wait));
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

// Copies the value's raw bytes as they lie in memory, so multi-byte fields must already be in wire
// order.
template <typename T> void append(std::vector<uint8_t>& bytes, const T& value) {
    // resize + memcpy: GCC 12 takes a range insert into an empty vector for
    // an overflow at -O2.
    const size_t at = bytes.size();
    bytes.resize(at + sizeof(value));
    memcpy(bytes.data() + at, &value, sizeof(value));
}

// A TCP socket on 127.0.0.1 with a port of the system's choice; returns the port.
uint16_t bindLoopback(int fd) {
    // The zeroed address leaves port 0, so bind lets the system pick a free port, which
    // getsockname then reads back in network order.
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error(std::string("loopback bind: ") + strerror(errno));
    return ntohs(addr.sin_port);
}

int tcpSocket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error(std::string("socket: ") + strerror(errno));
    return fd;
}

} // namespace

ExportedDevice exportedDevice(const std::string& busId, uint16_t idVendor, uint16_t idProduct,
                              std::vector<usbip_usb_interface> interfaces) {
    ExportedDevice device{};
    snprintf(device.record.path, sizeof(device.record.path), "/sys/devices/pci0000:00/usb1/%s",
             busId.c_str());
    // 32 characters fill the field without a NUL.
    memcpy(device.record.busid, busId.data(), std::min(busId.size(), sizeof(device.record.busid)));
    device.record.busnum = 1;
    device.record.devnum = 2;
    device.record.speed = USB_SPEED_HIGH;
    device.record.idVendor = idVendor;
    device.record.idProduct = idProduct;
    device.record.bConfigurationValue = 1;
    device.record.bNumConfigurations = 1;
    device.record.bNumInterfaces = static_cast<uint8_t>(interfaces.size());
    device.interfaces = std::move(interfaces);
    return device;
}

std::vector<uint8_t> headerBytes(uint16_t code, uint32_t status, uint16_t version) {
    std::vector<uint8_t> bytes;
    append(bytes, op_common{htons(version), htons(code), htonl(status)});
    return bytes;
}

std::vector<uint8_t> devlistReplyBytes(const std::vector<ExportedDevice>& devices) {
    std::vector<uint8_t> bytes = headerBytes(OP_REP_DEVLIST);
    // The device count goes in network order right after the header, then each record followed by
    // its interfaces, appended as given.
    append(bytes, htonl(static_cast<uint32_t>(devices.size())));
    for (const ExportedDevice& device : devices) {
        usbip_usb_device wire = device.record;
        usbip_net_pack_usb_device(1, &wire);
        append(bytes, wire);
        for (const usbip_usb_interface& intf : device.interfaces)
            append(bytes, intf);
    }
    return bytes;
}

PeerConnection::~PeerConnection() {
    close();
}

void PeerConnection::close() {
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

bool PeerConnection::send(const std::vector<uint8_t>& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE;
        // after a partial send the loop continues from where it stopped.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool PeerConnection::sendHeader(uint16_t code, uint32_t status) {
    return send(headerBytes(code, status));
}

bool PeerConnection::sendImportRequest(const std::string& busId) {
    std::vector<uint8_t> bytes = headerBytes(OP_REQ_IMPORT);
    // The zeroed request and a copy of at most 31 characters keep a NUL at the end of the field; a
    // longer bus ID is cut.
    op_import_request request = {};
    strncpy(request.busid, busId.c_str(), sizeof(request.busid) - 1);
    append(bytes, request);
    return send(bytes);
}

std::optional<std::vector<uint8_t>> PeerConnection::receive(size_t n) {
    std::vector<uint8_t> bytes(n);
    size_t got = 0;
    // Each recv waits up to PEER_WAIT on its own, so a message arriving in pieces can take longer
    // in total; n of 0 returns an empty vector at once.
    while (got < n) {
        if (!waitReadable(m_fd, PEER_WAIT))
            return std::nullopt;
        const ssize_t r = ::recv(m_fd, bytes.data() + got, n - got, 0);
        if (r <= 0)
            return std::nullopt;
        got += static_cast<size_t>(r);
    }
    return bytes;
}

std::optional<op_common> PeerConnection::receiveHeader() {
    const auto bytes = receive(sizeof(op_common));
    if (!bytes)
        return std::nullopt;
    op_common header;
    memcpy(&header, bytes->data(), sizeof(header));
    return op_common{ntohs(header.version), ntohs(header.code), ntohl(header.status)};
}

std::optional<std::vector<ExportedDevice>> PeerConnection::receiveDevlistReply() {
    const auto header = receiveHeader();
    // Anything but a successful device-list header ends the read without consuming the rest.
    if (!header || header->code != OP_REP_DEVLIST || header->status != 0)
        return std::nullopt;
    const auto count = receive(sizeof(uint32_t));
    if (!count)
        return std::nullopt;
    uint32_t ndev;
    memcpy(&ndev, count->data(), sizeof(ndev));
    std::vector<ExportedDevice> devices;
    // Each record is read and converted before its interfaces, because its bNumInterfaces tells
    // how many interface records follow.
    for (uint32_t i = 0; i < ntohl(ndev); i++) {
        const auto record = receive(sizeof(usbip_usb_device));
        if (!record)
            return std::nullopt;
        ExportedDevice device{};
        memcpy(&device.record, record->data(), sizeof(device.record));
        usbip_net_pack_usb_device(0, &device.record);
        for (int j = 0; j < device.record.bNumInterfaces; j++) {
            const auto intf = receive(sizeof(usbip_usb_interface));
            if (!intf)
                return std::nullopt;
            usbip_usb_interface value;
            memcpy(&value, intf->data(), sizeof(value));
            device.interfaces.push_back(value);
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

std::optional<PeerConnection::ImportReply> PeerConnection::receiveImportReply() {
    const auto header = receiveHeader();
    if (!header)
        return std::nullopt;
    ImportReply reply{*header, std::nullopt};
    // An error status or another code carries no record, so only the header is returned and device
    // stays empty.
    if (header->code == OP_REP_IMPORT && header->status == 0) {
        const auto record = receive(sizeof(usbip_usb_device));
        if (!record)
            return std::nullopt;
        usbip_usb_device device;
        memcpy(&device, record->data(), sizeof(device));
        usbip_net_pack_usb_device(0, &device);
        reply.device = device;
    }
    return reply;
}

bool PeerConnection::closedByOtherSide(std::chrono::milliseconds wait) {
    if (!waitReadable(m_fd, wait))
        return false;
    char byte;
    // MSG_PEEK leaves waiting data unread; when data is waiting, recv returns more than zero, so
    // the result is false.
    return ::recv(m_fd, &byte, 1, MSG_PEEK) <= 0;
}

bool PeerConnection::openAndQuiet() {
    // The zero timeout makes this a snapshot: POLLRDHUP flags a peer that shut down, POLLIN
    // incoming data, and either makes poll return nonzero.
    pollfd p = {m_fd, POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
}

TestImporter::TestImporter() : m_listenFd(tcpSocket()) {
    const int one = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    m_port = bindLoopback(m_listenFd);
    // A backlog of 16 lets the engine's connections queue until the test accepts them.
    if (::listen(m_listenFd, 16) != 0)
        throw std::runtime_error(std::string("listen: ") + strerror(errno));
}

TestImporter::~TestImporter() {
    // The serving thread is joined before the listening socket closes, since the thread may still
    // be waiting in accept on it.
    wait();
    close();
}

std::unique_ptr<PeerConnection> TestImporter::accept(std::chrono::milliseconds wait) {
    if (m_listenFd < 0 || !waitReadable(m_listenFd, wait))
        return nullptr;
    const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    return fd >= 0 ? std::make_unique<PeerConnection>(fd) : nullptr;
}

bool TestImporter::noConnectionWithin(std::chrono::milliseconds wait) {
    return m_listenFd >= 0 && !waitReadable(m_listenFd, wait);
}

void TestImporter::serve(std::function<void(PeerConnection&)> script) {
    // Any earlier serving thread is joined first, so at most one runs and m_server is never
    // assigned while joinable, which would end the process through std::terminate.
    wait();
    m_server = std::thread([this, script = std::move(script)] {
        // The connection lives only while the script runs and closes when it returns; if no
        // connection comes within PEER_WAIT, the script never runs.
        if (auto connection = accept())
            script(*connection);
    });
}

void TestImporter::wait() {
    if (m_server.joinable())
        m_server.join();
}

void TestImporter::close() {
    wait();
    if (m_listenFd >= 0)
        ::close(m_listenFd);
    m_listenFd = -1;
}

// m_fd is declared before m_port, so the socket exists before bindLoopback uses it. Bound but
// never listening, it refuses connections while keeping the port taken.
RefusingPort::RefusingPort() : m_fd(tcpSocket()), m_port(bindLoopback(m_fd)) {}

RefusingPort::~RefusingPort() {
    ::close(m_fd);
}

} // namespace telvaron::test
