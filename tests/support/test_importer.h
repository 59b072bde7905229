#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "derovored/usbip/backend/linux/usbip_network.h"

namespace telvaron::test {

using namespace std::chrono_literals;

// Generous bound for anything the engine does on loopback; hit only when a
// test fails.
constexpr std::chrono::milliseconds PEER_WAIT = 20s;

// One exported device as a device-list reply carries it (host byte order).
struct ExportedDevice {
    usbip_usb_device record;
    std::vector<usbip_usb_interface> interfaces;
};

// A device record with the given bus ID and IDs; bNumInterfaces follows `interfaces`.
ExportedDevice exportedDevice(const std::string& busId, uint16_t idVendor, uint16_t idProduct,
                              std::vector<usbip_usb_interface> interfaces = {});

// The bytes of a whole device-list reply for these devices.
std::vector<uint8_t> devlistReplyBytes(const std::vector<ExportedDevice>& devices);

// A header's bytes as they go on the wire.
std::vector<uint8_t> headerBytes(uint16_t code, uint32_t status = 0,
                                 uint16_t version = USBIP_VERSION);

// An accepted TCP connection, seen from the remote side.
class PeerConnection {
public:
    explicit PeerConnection(int fd) : m_fd(fd) {}
    ~PeerConnection();
    PeerConnection(const PeerConnection&) = delete;
    PeerConnection& operator=(const PeerConnection&) = delete;

    int fd() const { return m_fd; }

    bool send(const std::vector<uint8_t>& bytes);
    bool sendHeader(uint16_t code, uint32_t status = 0);
    bool sendDevlistRequest() { return sendHeader(OP_REQ_DEVLIST); }
    // The header and the 32-byte bus ID field (at most 31 characters, NUL-padded).
    bool sendImportRequest(const std::string& busId);

    // Exactly n bytes, or nullopt when the connection ends or PEER_WAIT passes.
    std::optional<std::vector<uint8_t>> receive(size_t n);
    // The header in host order, or nullopt.
    std::optional<op_common> receiveHeader();
    // A device-list reply after its header: the devices with their interfaces.
    std::optional<std::vector<ExportedDevice>> receiveDevlistReply();
    // An import reply: the header and, for status 0, the device record.
    struct ImportReply {
        op_common header;
        std::optional<usbip_usb_device> device;
    };
    std::optional<ImportReply> receiveImportReply();

    // True when the other side has closed or ended the connection (reads EOF)
    // within `wait`; false when it stays open that long. Consumes nothing else.
    bool closedByOtherSide(std::chrono::milliseconds wait = PEER_WAIT);
    // True while the connection is open and nothing has been sent to us.
    bool openAndQuiet();

    void close();

private:
    int m_fd;
};

// A remote host on 127.0.0.1: it listens on a port of its own, accepts the
// engine's connections and talks to them. Acting as the importer, the test
// drives each accepted connection; acting as an exporting side, serve() answers
// the engine's connections on a background thread.
//
//   TestImporter importer;
//   engine.connect(host, importer.port(), report);
//   auto connection = importer.accept();
//   connection->sendImportRequest("1-1");
//   auto reply = connection->receiveImportReply();   // status 0 and the record
//   auto next = importer.accept();                   // the engine dials again
class TestImporter {
public:
    TestImporter();
    ~TestImporter();
    TestImporter(const TestImporter&) = delete;
    TestImporter& operator=(const TestImporter&) = delete;

    static constexpr const char* HOST = "127.0.0.1";
    uint16_t port() const { return m_port; }
    std::string portText() const { return std::to_string(m_port); }

    // The next connection, or nullptr when none comes within `wait`.
    std::unique_ptr<PeerConnection> accept(std::chrono::milliseconds wait = PEER_WAIT);
    // True when no connection is pending or arrives within `wait`.
    bool noConnectionWithin(std::chrono::milliseconds wait);

    // Exporting side: answers the next connection with `script` on a thread of
    // its own, joined by wait() or the destructor.
    void serve(std::function<void(PeerConnection&)> script);
    void wait();

    // Waits for a serving thread, then stops listening: later connection
    // attempts are refused.
    void close();

private:
    int m_listenFd = -1;
    uint16_t m_port = 0;
    std::thread m_server;
};

// A loopback port on which nothing listens (bound, never listening).
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port = 0;
};

} // namespace telvaron::test
