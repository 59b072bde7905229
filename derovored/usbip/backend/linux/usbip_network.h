#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "derovored/usbip/backend/linux/usbip_common.h"

// The process-wide USB/IP port for listening and for the device-list client:
// 3240 and "3240" until usbip_setup_port_number accepts another.
extern int usbip_port;
extern char* usbip_port_string;

void usbip_setup_port_number(const char* arg);

// Every header sent carries this version, every header received must.
constexpr uint16_t USBIP_VERSION = 0x0001;

// Operation codes.
constexpr uint16_t OP_REQ_DEVLIST = 0x8005;
constexpr uint16_t OP_REP_DEVLIST = 0x0005;
constexpr uint16_t OP_REQ_IMPORT = 0x8003;
constexpr uint16_t OP_REP_IMPORT = 0x0003;

// Operation statuses carried in the header.
enum op_status : uint32_t {
    OP_STATUS_OK = 0,
    OP_STATUS_FAILED = 1,     // the device was found, handing it to the kernel failed
    OP_STATUS_DEV_BUSY = 2,   // exported device in use
    OP_STATUS_DEV_ERROR = 3,  // exported device in error
    OP_STATUS_NO_DEV = 4,     // no exported device with that bus ID
    OP_STATUS_UNEXPECTED = 5, // set locally only: a header with another code than expected
};

// The header at the start of every message; all three fields big-endian.
struct op_common {
    uint16_t version;
    uint16_t code;
    uint32_t status;
};

static_assert(sizeof(op_common) == 8, "the header is 8 bytes on the wire");
static_assert(offsetof(op_common, code) == 2);
static_assert(offsetof(op_common, status) == 4);

// The device-list request is the header alone.

// Device-list reply body: the count, then ndev device records, each followed
// by its bNumInterfaces interface records.
struct op_devlist_reply {
    uint32_t ndev; // big-endian
};

static_assert(sizeof(op_devlist_reply) == 4);

// Import request body: the bus ID, sent without conversion.
struct op_import_request {
    char busid[SYSFS_BUS_ID_SIZE];
};

static_assert(sizeof(op_import_request) == 32);

// Import reply body, only when the header's status is 0.
struct op_import_reply {
    usbip_usb_device udev;
};

static_assert(sizeof(op_import_reply) == 312);

// Byte order: pack 1 converts host to wire order, 0 wire to host order.
uint32_t usbip_net_pack_uint32_t(int pack, uint32_t num);
uint16_t usbip_net_pack_uint16_t(int pack, uint16_t num);
void usbip_net_pack_usb_device(int pack, usbip_usb_device* udev);
void usbip_net_pack_usb_interface(int pack, usbip_usb_interface* udev);

// Exact-length transfer: bufflen once every byte moved, 0 for bufflen 0,
// -1 on failure or when the peer closed. A send to a closed peer only fails.
ssize_t usbip_net_recv(int sockfd, void* buff, size_t bufflen);
ssize_t usbip_net_send(int sockfd, const void* buff, size_t bufflen);

// Sends a header with version 1; 0 or -1.
int usbip_net_send_op_common(int sockfd, uint32_t code, uint32_t status);
// Receives and checks a header. On entry *code is the expected code, 0 for
// any; on success *code and *status hold what arrived. A wrong code sets
// *status to OP_STATUS_UNEXPECTED, a failure status lands in *status.
int usbip_net_recv_op_common(int sockfd, uint16_t* code, int* status);

// Each sets one option to 1 and returns the option call's result.
int usbip_net_set_reuseaddr(int sockfd);
int usbip_net_set_nodelay(int sockfd);
int usbip_net_set_keepalive(int sockfd);
int usbip_net_set_v6only(int sockfd);

// A connected TCP socket (TCP_NODELAY, SO_KEEPALIVE), else the resolver's
// negative code, or EAI_SYSTEM (-11) when no address connects.
int usbip_net_tcp_connect(const char* hostname, const char* service);
