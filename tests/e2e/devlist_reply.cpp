/*
 * Sends a device-list request and decodes the reply at fixed wire offsets, independent of the
 * engine. requestDeviceList reads an 8-byte header through checkHeader, then a 4-byte count, then
 * for each device a 312-byte record followed by as many 4-byte interface records as its byte 311
 * says. recordLine and interfaceField turn each into a "NAME=VALUE" line. A short read at any step
 * throws through receiveAll, and the reply must be followed by the other side closing.
 */
#include "tests/e2e/devlist_reply.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace telvaron::test {

namespace {

// Version 1, code 0x8005 (device list), status 0.
const std::vector<uint8_t> REQUEST = {0x00, 0x01, 0x80, 0x05, 0x00, 0x00, 0x00, 0x00};
constexpr uint16_t REPLY_CODE = 0x0005;
constexpr size_t HEADER_SIZE = 8;
constexpr size_t COUNT_SIZE = 4;
// The layout is path (256), busid (32) at 256, three 32-bit numbers at 288 to 299, three 16-bit
// numbers at 300 to 305, and six single bytes at 306 to 311: 256+32+12+6+6 = 312.
constexpr size_t RECORD_SIZE = 312;
constexpr size_t INTERFACE_SIZE = 4;

// The record's single-byte fields from offset 306 on, and whether each is
// shown in hexadecimal as sysfs shows it.
struct ByteField {
    const char* name;
    bool hex;
};
constexpr ByteField BYTE_FIELDS[] = {
    {"bDeviceClass", true},         {"bDeviceSubClass", true},     {"bDeviceProtocol", true},
    {"bConfigurationValue", false}, {"bNumConfigurations", false}, {"bNumInterfaces", false},
};
constexpr size_t BYTE_FIELDS_AT = 306;
// 306 + 5, the sixth of BYTE_FIELDS.
constexpr size_t NUM_INTERFACES_AT = 311;

uint32_t bigEndian32(const uint8_t* p) {
    // Bytes 00 00 01 02 give 0x102, 258.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint16_t bigEndian16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// A text field up to its first NUL; the whole field when it holds none.
std::string textField(const uint8_t* p, size_t width) {
    // When there is no NUL, find returns p + width, so a 32-character busid is kept whole.
    return std::string(p, std::find(p, p + width, 0));
}

std::string hex(unsigned value, int digits) {
    char text[16];
    // "%0*x" takes its width from `digits`, so hex(0x781, 4) gives "0781".
    std::snprintf(text, sizeof(text), "%0*x", digits, value);
    return text;
}

std::string field(const char* name, const std::string& value) {
    return std::string(" ") + name + "=" + value;
}

std::vector<uint8_t> receiveAll(PeerConnection& connection, size_t n, const std::string& what) {
    auto bytes = connection.receive(n);
    if (!bytes)
        throw std::runtime_error("the reply ends before its " + what);
    return *bytes;
}

std::string recordLine(const std::vector<uint8_t>& record) {
    const uint8_t* r = record.data();
    std::string line = "busid=" + textField(r + 256, 32);
    line += field("path", textField(r, 256));
    line += field("busnum", std::to_string(bigEndian32(r + 288)));
    line += field("devnum", std::to_string(bigEndian32(r + 292)));
    line += field("speed", std::to_string(bigEndian32(r + 296)));
    line += field("idVendor", hex(bigEndian16(r + 300), 4));
    line += field("idProduct", hex(bigEndian16(r + 302), 4));
    line += field("bcdDevice", hex(bigEndian16(r + 304), 4));
    const uint8_t* byte = r + BYTE_FIELDS_AT;
    // The loop relies on BYTE_FIELDS listing the bytes at 306 to 311 in wire order.
    for (const ByteField& f : BYTE_FIELDS) {
        line += field(f.name, f.hex ? hex(*byte, 2) : std::to_string(*byte));
        byte++;
    }
    return line;
}

std::string interfaceField(size_t index, const std::vector<uint8_t>& record) {
    const std::string name = "interface" + std::to_string(index);
    // Only the first three of the four interface bytes are shown.
    return field(name.c_str(),
                 hex(record[0], 2) + "/" + hex(record[1], 2) + "/" + hex(record[2], 2));
}

void checkHeader(const std::vector<uint8_t>& header) {
    const uint16_t version = bigEndian16(&header[0]);
    const uint16_t code = bigEndian16(&header[2]);
    const uint32_t status = bigEndian32(&header[4]);
    // A mismatch in any of the three fields throws, and the message shows all three decoded
    // values.
    if (version != 1 || code != REPLY_CODE || status != 0)
        throw std::runtime_error("reply header: version " + std::to_string(version) + ", code 0x" +
                                 hex(code, 4) + ", status " + std::to_string(status));
}

} // namespace

std::vector<std::string> requestDeviceList(PeerConnection& connection) {
    if (!connection.send(REQUEST))
        throw std::runtime_error("cannot send the device-list request");
    checkHeader(receiveAll(connection, HEADER_SIZE, "header"));
    const uint32_t count = bigEndian32(receiveAll(connection, COUNT_SIZE, "device count").data());
    std::vector<std::string> lines;
    for (uint32_t i = 0; i < count; i++) {
        const auto record =
            receiveAll(connection, RECORD_SIZE, "device record " + std::to_string(i));
        std::string line = recordLine(record);
        // The interface count is read from the record just received, so the interface records must
        // come right after their own device record.
        for (size_t j = 0; j < record[NUM_INTERFACES_AT]; j++)
            line += interfaceField(j, receiveAll(connection, INTERFACE_SIZE,
                                                 "interface record " + std::to_string(j) +
                                                     " of device " + std::to_string(i)));
        lines.push_back(std::move(line));
    }
    // The exporting side closes the connection after one reply.
    if (!connection.closedByOtherSide())
        throw std::runtime_error("more bytes after the reply, or the connection stays open");
    return lines;
}

} // namespace telvaron::test
