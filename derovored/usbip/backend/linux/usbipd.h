#pragma once

#include <netdb.h>

#include "derovored/usbip/backend/linux/usbip_host_common.h"

// The driver in use, set to &host_driver by the first recv_pdu and by
// do_standalone_mode.
extern usbip_host_driver* driver;
// 1 until recv_pdu has opened the driver; a failed open leaves it 1.
extern int first;
// Path of a pid file; null, so write_pid_file does nothing.
extern const char* pid_file;
extern const char usbip_version_string[6];

// Serves one request (device list or import) on connfd. busid needs 32
// writable bytes; after a received import request it holds the requested bus
// ID. *reccode gets the request's code once the header arrived and the list
// was rebuilt. 0 with *reccode OP_REQ_IMPORT: connfd now belongs to the kernel.
int recv_pdu(int connfd, char* busid, int sz, int* reccode);

// The listening road: listens on usbip_port_string (IPv4), stores the
// listening socket in *sockfd and every accepted connection in *connfd until
// accepting fails or usbipd_stop_standalone_mode() is called; then *connfd is
// -1. 0 after the loop, -1 when it cannot start.
int do_standalone_mode(int* sockfd, int* connfd);
// Ends the accept loop of do_standalone_mode from any thread: a running loop
// returns, and a road that has not started listening yet ends before its
// first accept. Stays in force until usbipd_clear_stop().
void usbipd_stop_standalone_mode(void);
// Lets the next do_standalone_mode run; call before starting it.
void usbipd_clear_stop(void);

int do_accept(int listenfd);
int listen_all_addrinfo(struct addrinfo* ai_head, int* sockfdlist, int maxsockfd);
struct addrinfo* do_getaddrinfo(char* host, int ai_family);
void write_pid_file(void);
int process_request(int listenfd);
