/*
 * Runs the exporting side of USB/IP: a standalone accept loop on one IPv4 listening socket, plus
 * per-connection handling of device-list and import requests, answered from the usbip-host
 * driver's exported devices. recv_pdu opens the driver on first use, reads one header, refreshes
 * the device list, then dispatches by code, and the replies read that refreshed list through
 * for_each_edev over the global driver. do_standalone_mode publishes its listening and connection
 * sockets through the caller's slots and through listening_fd. usbipd_stop_standalone_mode, run
 * from another thread, sets stop_requested and shuts the listening socket so accept returns.
 * usbipd_clear_stop must run before a new start after a stop.
 */
#include "derovored/usbip/backend/linux/usbipd.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "derovored/usbip/backend/linux/usbip_handover.h"
#include "derovored/usbip/backend/linux/usbip_host_driver.h"
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "derovored/usbip/backend/linux/utils.h"

// Set to &host_driver by open_driver_once or do_standalone_mode; for_each_edev reads it, so it
// must be set before any reply is built.
usbip_host_driver* driver = nullptr;
// Stays nonzero until open_driver_once has opened the driver successfully.
int first = 1;
const char* pid_file = nullptr;
const char usbip_version_string[6] = "0.1.0";

namespace {

constexpr int NI_HOST_SIZE = 1025;
constexpr int NI_SERV_SIZE = 32;
constexpr int LISTEN_BACKLOG = 128;

// The listening road's stop request and its current listening socket, shared
// with the stopping thread.
std::atomic<bool> stop_requested{false};
std::atomic<int> listening_fd{-1};

// A driver without an open hook counts as failing to open.
int usbip_driver_open(usbip_host_driver* hdriver) {
    if (!hdriver->ops.open)
        return -1;
    return hdriver->ops.open(hdriver);
}

void usbip_driver_close(usbip_host_driver* hdriver) {
    if (!hdriver->ops.close)
        return;
    hdriver->ops.close(hdriver);
}

// Returns -EOPNOTSUPP when the hook is absent; recv_pdu treats any negative result as a failure.
int usbip_refresh_device_list(usbip_host_driver* hdriver) {
    if (!hdriver->ops.refresh_device_list)
        return -EOPNOTSUPP;
    return hdriver->ops.refresh_device_list(hdriver);
}

// Walks the exported devices of `driver` in list order (newest first).
#define for_each_edev(edev)                                                                        \
    for (list_head* pos_ = driver->edev_list.next;                                                 \
         pos_ != &driver->edev_list && ((edev) = edev_of(pos_)); pos_ = pos_->next)

int send_device_record(int connfd, const usbip_usb_device* udev) {
    // A copy is packed, so the stored record stays in host order for later requests.
    usbip_usb_device pdu_udev = *udev;
    usbip_net_pack_usb_device(1, &pdu_udev);
    return usbip_net_send(connfd, &pdu_udev, sizeof(pdu_udev)) < 0 ? -1 : 0;
}

int send_reply_devlist(int connfd) {
    usbip_exported_device* edev;
    // Records in SDEV_ST_USED are left out of both the count and the records sent, so the count
    // matches the records that follow. For example, three records with one in use give ndev 2.
    uint32_t ndev = 0;
    for_each_edev(edev) {
        if (edev->status != SDEV_ST_USED)
            ndev++;
    }
    log_info("exportable devices: %d", static_cast<int>(ndev));

    if (usbip_net_send_op_common(connfd, OP_REP_DEVLIST, OP_STATUS_OK) < 0) {
        log_dbg("usbip_net_send_op_common failed: %#0x", OP_REP_DEVLIST);
        return -1;
    }
    // The count goes out big-endian, right after the header.
    op_devlist_reply reply{usbip_net_pack_uint32_t(1, ndev)};
    if (usbip_net_send(connfd, &reply, sizeof(reply)) < 0) {
        log_dbg("usbip_net_send failed: %#0x", OP_REP_DEVLIST);
        return -1;
    }

    for_each_edev(edev) {
        if (edev->status == SDEV_ST_USED)
            continue;
        dump_usb_device(&edev->udev);
        if (send_device_record(connfd, &edev->udev) < 0) {
            log_dbg("usbip_net_send failed: pdu_udev");
            return -1;
        }
        // uinf holds udev.bNumInterfaces records, so i stays inside the allocation.
        for (int i = 0; i < edev->udev.bNumInterfaces; i++) {
            dump_usb_interface(&edev->uinf[i]);
            usbip_usb_interface pdu_uinf = edev->uinf[i];
            usbip_net_pack_usb_interface(1, &pdu_uinf);
            if (usbip_net_send(connfd, &pdu_uinf, sizeof(pdu_uinf)) < 0) {
                log_err("usbip_net_send failed: pdu_uinf");
                return -1;
            }
        }
    }
    return 0;
}

int recv_request_devlist(int connfd) {
    // The request's body is empty: nothing is read.
    char req[1];
    if (usbip_net_recv(connfd, req, 0) < 0) {
        log_dbg("usbip_net_recv failed: devlist request");
        return -1;
    }
    // The reply is built from the list that recv_pdu refreshed just before dispatch.
    if (send_reply_devlist(connfd) < 0) {
        log_dbg("send_reply_devlist failed");
        return -1;
    }
    return 0;
}

// The first match in list order wins. Comparison stops at 32 bytes or at a NUL, so requested must
// end within 33 bytes, as recv_request_import ensures.
usbip_exported_device* find_exported(const char* requested) {
    usbip_exported_device* edev;
    for_each_edev(edev) {
        // The record's bus ID always ends within its 32 bytes.
        if (!strncmp(requested, edev->udev.busid, SYSFS_BUS_ID_SIZE))
            return edev;
    }
    return nullptr;
}

// The import status: 0 exported, 1 failed, 2 in use, 3 in error, 4 not found.
// `shown` is the requested bus ID as log lines write it.
uint32_t import_device(int sockfd, const char* requested, const char* shown,
                       usbip_exported_device** found) {
    // *found is set before any return, so the caller gets null when nothing is found and the
    // record otherwise, even when the export then fails.
    usbip_exported_device* edev = find_exported(requested);
    *found = edev;
    if (!edev) {
        log_info("requested device not found: %s", shown);
        return OP_STATUS_NO_DEV;
    }
    log_info("found requested device: %s", shown);
    usbip_net_set_nodelay(sockfd);
    // Nobody but the kernel may end the connection once it has it.
    if (!usbip_handover_claim(sockfd))
        return OP_STATUS_FAILED;
    // usbip_export_device returns 0, 2, 3 or -1. 2 and 3 pass through as OP_STATUS_DEV_BUSY and
    // OP_STATUS_DEV_ERROR, and -1 becomes OP_STATUS_FAILED. Any nonzero result gives the claim
    // back before the reply is written.
    const int rc = usbip_export_device(edev, sockfd);
    if (rc != 0)
        usbip_handover_give_back(sockfd);
    return rc < 0 ? OP_STATUS_FAILED : static_cast<uint32_t>(rc);
}

int recv_request_import(int sockfd, char* busid) {
    op_import_request req;
    memset(&req, 0, sizeof(req));
    if (usbip_net_recv(sockfd, &req, sizeof(req)) < 0) {
        log_dbg("usbip_net_recv failed: import request");
        return -1;
    }
    // A field without NUL counts as exactly its 32 characters.
    char requested[SYSFS_BUS_ID_SIZE + 1];
    memcpy(requested, req.busid, SYSFS_BUS_ID_SIZE);
    requested[SYSFS_BUS_ID_SIZE] = '\0';
    // usbip_escaped_size leaves room for the escaped form of 32 bytes. shown is used only in log
    // lines, and requested only for the look-up.
    char shown[usbip_escaped_size(SYSFS_BUS_ID_SIZE)];
    usbip_escape_field(shown, sizeof(shown), requested, SYSFS_BUS_ID_SIZE);

    usbip_exported_device* edev = nullptr;
    const uint32_t status = import_device(sockfd, requested, shown, &edev);

    // busid must hold at least 32 bytes. It is filled zero-padded, with no terminator when the ID
    // is exactly 32 characters, and this happens whether or not the import succeeded.
    memset(busid, 0, SYSFS_BUS_ID_SIZE);
    memcpy(busid, requested, strnlen(requested, SYSFS_BUS_ID_SIZE));

    // The header goes out even when the import failed, so the peer learns the status; the device
    // record follows only on OP_STATUS_OK.
    if (usbip_net_send_op_common(sockfd, OP_REP_IMPORT, status) < 0) {
        log_dbg("usbip_net_send_op_common failed: %#0x", OP_REP_IMPORT);
        return -1;
    }
    if (status != OP_STATUS_OK) {
        log_dbg("import request busid %s: failed", shown);
        return -1;
    }
    // OP_STATUS_OK is reached only when a record was found, so edev is not null here.
    if (send_device_record(sockfd, &edev->udev) < 0) {
        log_dbg("usbip_net_send failed: devinfo");
        return -1;
    }
    log_dbg("import request busid %s: complete", shown);
    return 0;
}

// Opens the driver on the first call; a failed open is tried again next time.
bool open_driver_once() {
    if (!first)
        return true;
    driver = &host_driver;
    if (usbip_driver_open(driver))
        return false;
    // The pid file is written only after the first successful open.
    write_pid_file();
    first = 0;
    return true;
}

// Any other code is logged and fails without sending a reply.
int dispatch(int connfd, uint16_t code, char* busid) {
    switch (code) {
    case OP_REQ_IMPORT:
        return recv_request_import(connfd, busid);
    case OP_REQ_DEVLIST:
        return recv_request_devlist(connfd);
    default:
        log_err("received an unknown opcode: %#0x", code);
        return -1;
    }
}

// Numeric host and service avoid any name look-up; when getnameinfo fails, the empty buffers leave
// just ":".
void addrinfo_to_text(struct addrinfo* ai, char buf[], size_t buf_size) {
    char hbuf[NI_HOST_SIZE] = "";
    char sbuf[NI_SERV_SIZE] = "";
    const int rc = getnameinfo(ai->ai_addr, ai->ai_addrlen, hbuf, sizeof(hbuf), sbuf, sizeof(sbuf),
                               NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc)
        log_err("getnameinfo: %s", gai_strerror(rc));
    snprintf(buf, buf_size, "%s:%s", hbuf, sbuf);
}

// A bound, listening socket for the address, or -1 after its log line.
int open_listening_socket(struct addrinfo* ai, const char* ai_buf) {
    const int sock = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (sock < 0) {
        log_err("socket: %s: %d (%s)", ai_buf, errno, strerror(errno));
        return -1;
    }
    // SO_REUSEADDR lets a restart bind the port while old connections linger; failures of either
    // option are ignored.
    usbip_net_set_reuseaddr(sock);
    usbip_net_set_nodelay(sock);
    if (bind(sock, ai->ai_addr, ai->ai_addrlen) < 0) {
        log_err("bind: %s: %d (%s)", ai_buf, errno, strerror(errno));
        close(sock);
        return -1;
    }
    if (listen(sock, LISTEN_BACKLOG) < 0) {
        log_err("listen: %s: %d (%s)", ai_buf, errno, strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

// The caller reads the slots from other threads while the road runs.
void store_slot(int* slot, int fd) {
    // The slots are plain ints owned by the caller; an atomic store lets other threads read them
    // without seeing a partial write.
    __atomic_store_n(slot, fd, __ATOMIC_SEQ_CST);
}

// Accepts until accepting fails or a stop is requested.
void accept_loop(int listenfd, int* connfd) {
    // The socket is published before the first accept so that a stop request can shut it down.
    listening_fd = listenfd;
    while (!stop_requested) {
        const int fd = do_accept(listenfd);
        // The slot holds the latest connection, or -1 once accept fails. The next accept
        // overwrites it, and the connection is neither read nor closed here.
        store_slot(connfd, fd);
        if (fd < 0)
            break;
        log_info("new conn");
    }
    // On exit the slot and listening_fd are both cleared, so a later stop request does nothing to
    // this socket.
    store_slot(connfd, -1);
    listening_fd = -1;
}

} // namespace

// Returns 0 when the request has been answered and -1 otherwise. *reccode is set only after a
// valid header has arrived and the list has been refreshed. busid must hold at least 32 bytes.
int recv_pdu(int connfd, char* busid, int sz, int* reccode) {
    (void)sz; // the import always copies 32 bytes
    if (!open_driver_once())
        return -1;

    // A code of 0 accepts any request code; dispatch decides afterwards whether it is known.
    uint16_t code = 0;
    int status = 0;
    if (usbip_net_recv_op_common(connfd, &code, &status) < 0) {
        log_dbg("could not receive opcode: %#0x", code);
        return -1;
    }
    // The list is rebuilt for every request, so each reply reflects the devices bound at that
    // moment.
    const int refreshed = usbip_refresh_device_list(driver);
    if (refreshed < 0) {
        log_dbg("could not refresh device list: %d", refreshed);
        return -1;
    }
    log_info("received request: %#0x(%d)", code, connfd);
    *reccode = code;

    if (dispatch(connfd, code, busid) < 0) {
        log_info("request %#0x(%d): failed", code, connfd);
        return -1;
    }
    log_info("request %#0x(%d): complete", code, connfd);
    return 0;
}

// Without a configured path nothing is written, and a failure to open the file is only logged.
void write_pid_file(void) {
    if (!pid_file)
        return;
    log_dbg("creating pid file %s", pid_file);
    FILE* fp = fopen(pid_file, "w");
    if (!fp) {
        log_err("pid_file: %s: %d (%s)", pid_file, errno, strerror(errno));
        return;
    }
    fprintf(fp, "%d\n", getpid());
    fclose(fp);
}

struct addrinfo* do_getaddrinfo(char* host, int ai_family) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = ai_family;
    hints.ai_socktype = SOCK_STREAM;
    // AI_PASSIVE with a null host yields wildcard addresses for binding.
    hints.ai_flags = AI_PASSIVE;

    struct addrinfo* ai_head = nullptr;
    const int rc = getaddrinfo(host, usbip_port_string, &hints, &ai_head);
    if (rc) {
        log_err("failed to get a network address %s: %s", usbip_port_string, gai_strerror(rc));
        return nullptr;
    }
    return ai_head;
}

int listen_all_addrinfo(struct addrinfo* ai_head, int* sockfdlist, int maxsockfd) {
    int nsockfd = 0;
    // Stops after maxsockfd sockets. Addresses that fail to open are skipped, so the result may be
    // 0 with nothing written to sockfdlist.
    for (struct addrinfo* ai = ai_head; ai && nsockfd < maxsockfd; ai = ai->ai_next) {
        char ai_buf[NI_HOST_SIZE + NI_SERV_SIZE + 2];
        addrinfo_to_text(ai, ai_buf, sizeof(ai_buf));
        log_dbg("opening %s", ai_buf);
        const int sock = open_listening_socket(ai, ai_buf);
        if (sock < 0)
            continue;
        log_info("listening on %s", ai_buf);
        sockfdlist[nsockfd++] = sock;
    }
    return nsockfd;
}

int do_accept(int listenfd) {
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = sizeof(ss);
    // The peer address is captured only for the log line.
    const int connfd = accept(listenfd, reinterpret_cast<struct sockaddr*>(&ss), &len);
    if (connfd < 0) {
        log_err("failed to accept connection");
        return -1;
    }
    char host[NI_HOST_SIZE] = "";
    char port[NI_SERV_SIZE] = "";
    // len comes from accept, so only the filled part of ss is read.
    const int rc = getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof(host),
                               port, sizeof(port), NI_NUMERICHOST | NI_NUMERICSERV);
    if (rc)
        log_err("getnameinfo: %s", gai_strerror(rc));
    log_info("connection from %s:%s", host, port);
    return connfd;
}

int do_standalone_mode(int* sockfd, int* connfd) {
    // Both slots are required, because the function publishes into them.
    if (!sockfd || !connfd)
        return -1;
    driver = &host_driver;
    if (usbip_driver_open(driver))
        return -1;
    write_pid_file();
    log_info("starting usbipd (%s)", usbip_version_string);

    // Only IPv4 wildcard addresses are requested, and at most one listening socket is opened.
    struct addrinfo* ai_head = do_getaddrinfo(nullptr, AF_INET);
    if (!ai_head) {
        usbip_driver_close(driver);
        return -1;
    }
    int sockfdlist[1];
    const int nsockfd = listen_all_addrinfo(ai_head, sockfdlist, 1);
    // The address list is freed as soon as the socket is open, since nothing later reads it.
    freeaddrinfo(ai_head);
    if (nsockfd <= 0) {
        log_err("failed to open a listening socket");
        usbip_driver_close(driver);
        return -1;
    }
    // The socket is published before accepting begins, so other threads can see it.
    store_slot(sockfd, sockfdlist[0]);
    log_dbg("listening on %d address%s", nsockfd, (nsockfd == 1) ? "" : "es");

    // Blocks until accept fails or a stop is requested; on return the listening socket's number is
    // still in *sockfd.
    accept_loop(sockfdlist[0], connfd);

    log_info("shutting down usbipd");
    usbip_driver_close(driver);
    return 0;
}

void usbipd_stop_standalone_mode(void) {
    // The flag is set before the shutdown, so the loop sees it when the failing accept wakes it. A
    // stop that arrives before accept_loop starts ends the loop at its first check.
    stop_requested = true;
    // accept() on a listening socket that is shut down returns at once.
    const int fd = listening_fd;
    // A negative fd means no loop is listening, so there is nothing to shut down.
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

// Must run before do_standalone_mode is started again after a stop, or accept_loop returns without
// accepting anything.
void usbipd_clear_stop(void) {
    stop_requested = false;
}

int process_request(int listenfd) {
    (void)listenfd;
    return 0;
}
