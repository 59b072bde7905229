/*
 * Implements the USB/IP wire layer: port selection, byte-order conversion of headers and device
 * records, exact-length send and receive, header exchange with version and code checks, socket
 * options, and outgoing TCP connects. Senders fill structures in host order and pack them with 1
 * just before sending, while receivers read raw bytes and then pack with 0. Both usbip_net_send
 * and usbip_net_recv go through one loop that repeats until every byte has moved. The usbip_port
 * and usbip_port_string pair is process-wide state, read where connections are made or addresses
 * are resolved for listening.
 */
#include "derovored/usbip/backend/linux/usbip_network.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The default lives in writable storage so usbip_port_string can point at it without a cast; it is
// never freed.
char default_port_string[] = "3240";

const unsigned long MAX_PORT = 65535;

// usbip_net_tcp_connect returns EAI_SYSTEM when no address connects, and its header promises -11,
// so this assertion ties the two together.
static_assert(EAI_SYSTEM == -11, "no connectable address is reported as EAI_SYSTEM");

} // namespace

int usbip_port = 3240;
char* usbip_port_string = default_port_string;

void usbip_setup_port_number(const char* arg) {
    log_dbg("parsing port arg '%s'", arg);

    char* end = nullptr;
    // Base 10 with end tracking: "32" parses, "" or "x" leaves end at arg, and "32a" leaves end at
    // 'a'. strtoul accepts a leading minus, so "-1" wraps to ULONG_MAX, and the MAX_PORT check
    // then rejects it.
    const unsigned long port = std::strtoul(arg, &end, 10);

    if (end == arg) {
        log_err("port: could not parse '%s' as a decimal integer", arg);
        return;
    }
    if (*end != '\0') {
        log_err("port: garbage at end of '%s'", arg);
        return;
    }
    // Port 0 is accepted; only values above 65535 are refused. Every rejection leaves the previous
    // port in place.
    if (port > MAX_PORT) {
        log_err("port: %s too high (max=%d)", arg, static_cast<int>(MAX_PORT));
        return;
    }

    // The text is copied so the port string outlives arg. The old string is freed only when it is
    // a heap copy, never the static default.
    char* copy = strdup(arg);
    if (copy == nullptr) {
        log_err("port: out of memory for '%s'", arg);
        return;
    }
    if (usbip_port_string != default_port_string) {
        std::free(usbip_port_string);
    }
    usbip_port = static_cast<int>(port);
    usbip_port_string = copy;
    log_info("using port %d (\"%s\")", usbip_port, usbip_port_string);
}

// pack is ignored. On a little-endian host htonl reverses the bytes, so 0x00000005 becomes
// 0x05000000 in either direction; on a big-endian host it changes nothing.
uint32_t usbip_net_pack_uint32_t(int, uint32_t num) {
    // Host to wire and wire to host are the same swap.
    return htonl(num);
}

uint16_t usbip_net_pack_uint16_t(int, uint16_t num) {
    return htons(num);
}

// Only these three 32-bit and three 16-bit fields are converted; every other field travels as it
// is.
void usbip_net_pack_usb_device(int pack, usbip_usb_device* udev) {
    udev->busnum = usbip_net_pack_uint32_t(pack, udev->busnum);
    udev->devnum = usbip_net_pack_uint32_t(pack, udev->devnum);
    udev->speed = usbip_net_pack_uint32_t(pack, udev->speed);

    udev->idVendor = usbip_net_pack_uint16_t(pack, udev->idVendor);
    udev->idProduct = usbip_net_pack_uint16_t(pack, udev->idProduct);
    udev->bcdDevice = usbip_net_pack_uint16_t(pack, udev->bcdDevice);
}

void usbip_net_pack_usb_interface(int, usbip_usb_interface*) {
    // Single bytes only: nothing to convert.
}

namespace {

void pack_op_common(int pack, op_common* op) {
    op->version = usbip_net_pack_uint16_t(pack, op->version);
    op->code = usbip_net_pack_uint16_t(pack, op->code);
    op->status = usbip_net_pack_uint32_t(pack, op->status);
}

// Even with MSG_WAITALL, a recv can return early, so the loop continues from where the last call
// stopped. A return of 0, meaning the peer closed, fails just like -1. Example: asking for 8
// bytes, getting 3 and then 5, advances at by 3 and then by 5, and returns 8.
ssize_t usbip_net_xmit(int sockfd, void* buff, size_t bufflen, bool sending) {
    // Zero length returns before any system call, so a zero-length receive never blocks and never
    // notices a closed peer.
    if (bufflen == 0) {
        return 0;
    }

    auto* at = static_cast<char*>(buff);
    size_t total = 0;
    do {
        // MSG_NOSIGNAL: a peer that has gone makes the send fail, not SIGPIPE.
        const ssize_t nbytes = sending ? send(sockfd, at, bufflen, MSG_NOSIGNAL)
                                       : recv(sockfd, at, bufflen, MSG_WAITALL);
        if (nbytes <= 0) {
            return -1;
        }
        at += nbytes;
        bufflen -= static_cast<size_t>(nbytes);
        total += static_cast<size_t>(nbytes);
    } while (bufflen > 0);

    return static_cast<ssize_t>(total);
}

} // namespace

ssize_t usbip_net_recv(int sockfd, void* buff, size_t bufflen) {
    return usbip_net_xmit(sockfd, buff, bufflen, false);
}

ssize_t usbip_net_send(int sockfd, const void* buff, size_t bufflen) {
    // send() never writes through the pointer.
    return usbip_net_xmit(sockfd, const_cast<void*>(buff), bufflen, true);
}

int usbip_net_send_op_common(int sockfd, uint32_t code, uint32_t status) {
    op_common op_common;
    std::memset(&op_common, 0, sizeof(op_common));

    op_common.version = USBIP_VERSION;
    // Codes are 16 bits on the wire, so any higher bits of code are dropped.
    op_common.code = static_cast<uint16_t>(code);
    op_common.status = status;

    // Conversion happens in place after every field is filled, so version, code and status all go
    // out big-endian.
    pack_op_common(1, &op_common);

    const ssize_t rc = usbip_net_send(sockfd, &op_common, sizeof(op_common));
    if (rc < 0) {
        log_dbg("usbip_net_send failed: %d", static_cast<int>(rc));
        return -1;
    }
    return 0;
}

int usbip_net_recv_op_common(int sockfd, uint16_t* code, int* status) {
    op_common op_common;
    std::memset(&op_common, 0, sizeof(op_common));

    const ssize_t rc = usbip_net_recv(sockfd, &op_common, sizeof(op_common));
    if (rc < 0) {
        log_dbg("usbip_net_recv failed: %d", static_cast<int>(rc));
        return -1;
    }

    // The header is converted before any check, because version and code are compared in host
    // order.
    pack_op_common(0, &op_common);

    if (op_common.version != USBIP_VERSION) {
        log_err("USBIP Kernel and tool version mismatch: %d %d:", op_common.version, USBIP_VERSION);
        return -1;
    }

    // The checks run in order: version, then expected code, then status. A version mismatch
    // returns -1 with *status left as the caller set it, which is why callers set it beforehand.
    if (*code != 0 && *code != op_common.code) {
        log_dbg("unexpected pdu %#0x for %#0x", op_common.code, *code);
        *status = OP_STATUS_UNEXPECTED;
        return -1;
    }

    *status = static_cast<int>(op_common.status);
    // *status already holds the peer's value here, so a caller can report it; *code keeps its
    // value from entry.
    if (op_common.status != OP_STATUS_OK) {
        log_dbg("request failed at peer: %d", *status);
        return -1;
    }

    *code = op_common.code;
    return 0;
}

namespace {

// val 1 turns the boolean option on. A failure is only logged, and the setsockopt result is passed
// back.
int set_option(int sockfd, int level, int option, const char* failure) {
    const int val = 1;
    const int ret = setsockopt(sockfd, level, option, &val, sizeof(val));
    if (ret < 0) {
        log_dbg("%s", failure);
    }
    return ret;
}

} // namespace

int usbip_net_set_reuseaddr(int sockfd) {
    return set_option(sockfd, SOL_SOCKET, SO_REUSEADDR, "setsockopt: SO_REUSEADDR");
}

int usbip_net_set_nodelay(int sockfd) {
    return set_option(sockfd, IPPROTO_TCP, TCP_NODELAY, "setsockopt: TCP_NODELAY");
}

int usbip_net_set_keepalive(int sockfd) {
    return set_option(sockfd, SOL_SOCKET, SO_KEEPALIVE, "setsockopt: SO_KEEPALIVE");
}

int usbip_net_set_v6only(int sockfd) {
    return set_option(sockfd, IPPROTO_IPV6, IPV6_V6ONLY, "setsockopt: IPV6_V6ONLY");
}

// ai_family is left at 0, so the resolver may return both IPv4 and IPv6 addresses, and each is
// tried in the order returned.
int usbip_net_tcp_connect(const char* hostname, const char* service) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_socktype = SOCK_STREAM;

    addrinfo* res = nullptr;
    const int ret = getaddrinfo(hostname, service, &hints, &res);
    if (ret != 0) {
        log_dbg("getaddrinfo: %s service %s: %s", hostname, service, gai_strerror(ret));
        return ret;
    }

    for (const addrinfo* rp = res; rp != nullptr; rp = rp->ai_next) {
        const int sockfd = socket(rp->ai_family, rp->ai_socktype, rp->ai_protocol);
        if (sockfd < 0) {
            continue;
        }

        // Both options are set before connect, and any failure to set them is ignored.
        usbip_net_set_nodelay(sockfd);
        usbip_net_set_keepalive(sockfd);

        // The first address that connects wins and its socket is returned open; the socket for
        // each failed address is closed before the next one is tried.
        if (connect(sockfd, rp->ai_addr, rp->ai_addrlen) == 0) {
            freeaddrinfo(res);
            return sockfd;
        }
        close(sockfd);
    }

    freeaddrinfo(res);
    return EAI_SYSTEM;
}
