// e2e_loopback_lend BUSID VHCI_PORT
// Hands both ends of one loopback TCP connection to the kernel: the exporting
// end to the usbip-host device BUSID (usbip_sockfd), the importing end to
// vhci_hcd.0 port VHCI_PORT (attach). The kernel keeps its own references, so
// the program may exit right after. Proves the drivers work without the engine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <stdexcept>
#include <string>

namespace {

const std::string DEVICES = "/sys/bus/usb/devices/";
const std::string VHCI_ATTACH = "/sys/devices/platform/vhci_hcd.0/attach";

// errno is read when the error is built, so this must be called right after the call that failed.
std::runtime_error sysError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string readAttribute(const std::string& path) {
    std::ifstream in(path);
    std::string value;
    // Extraction stops at whitespace, so only the first token is read and the trailing newline of
    // a sysfs value is dropped.
    if (!(in >> value)) {
        throw std::runtime_error("cannot read " + path);
    }
    return value;
}

void writeAttribute(const std::string& path, const std::string& value) {
    std::ofstream out(path);
    // The flush comes before the stream check, so a write that the kernel rejects shows up in the
    // stream state.
    out << value << std::flush;
    if (!out) {
        throw sysError("cannot write '" + value + "' to " + path);
    }
}

// The wire speed code of a sysfs speed text.
int speedCode(const std::string& sysfsSpeed) {
    // Only these texts are accepted, and both "10000" and "20000" give 6; any other speed text
    // throws.
    static const std::map<std::string, int> codes = {{"1.5", 1},  {"12", 2},    {"480", 3},
                                                     {"5000", 5}, {"10000", 6}, {"20000", 6}};
    auto it = codes.find(sysfsSpeed);
    if (it == codes.end()) {
        throw std::runtime_error("unknown speed " + sysfsSpeed);
    }
    return it->second;
}

struct Connection {
    int exporting = -1;
    int importing = -1;
};

Connection loopbackConnection() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the kernel choose a free port, and getsockname then writes that port back into
    // `addr` for connect.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The calls stop at the first one that fails, so errno belongs to that call.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw sysError("listen on loopback");
    }
    Connection c;
    c.importing = socket(AF_INET, SOCK_STREAM, 0);
    // The connection completes against the listen backlog of 1 before accept is called.
    if (c.importing < 0 || connect(c.importing, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        throw sysError("connect on loopback");
    }
    c.exporting = accept(listener, nullptr, nullptr);
    if (c.exporting < 0) {
        throw sysError("accept on loopback");
    }
    // Only the listener is closed; both connected ends stay open for the writes below.
    close(listener);
    return c;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: e2e_loopback_lend BUSID VHCI_PORT\n";
        return 2;
    }
    const std::string busId = argv[1];
    const std::string port = argv[2];
    try {
        const std::string dev = DEVICES + busId + "/";
        // busnum sits in the upper 16 bits and devnum in the lower: bus 1, device 3 gives 65539.
        const unsigned devId = std::stoul(readAttribute(dev + "busnum")) << 16 |
                               std::stoul(readAttribute(dev + "devnum"));
        const int speed = speedCode(readAttribute(dev + "speed"));
        Connection c = loopbackConnection();
        // The kernel reads a descriptor number of this process from this attribute.
        writeAttribute(dev + "usbip_sockfd", std::to_string(c.exporting) + "\n");
        // The text is "PORT FD DEVID SPEED", for example "0 5 65539 3" for port 0, descriptor 5,
        // bus 1 device 3, and speed "480".
        writeAttribute(VHCI_ATTACH, port + " " + std::to_string(c.importing) + " " +
                                        std::to_string(devId) + " " + std::to_string(speed));
        std::cout << "lent " << busId << " to vhci port " << port << " (devid " << devId
                  << ", speed " << speed << ")\n";
    } catch (const std::exception& e) {
        std::cerr << "e2e_loopback_lend: " << e.what() << "\n";
        // Exit code 1 marks a failure while lending, apart from the usage error's 2.
        return 1;
    }
    return 0;
}
