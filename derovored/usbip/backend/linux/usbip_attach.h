#pragma once

// Imports busid over the connected sockfd and attaches it to a free vhci port.
// 0 with *port set; -1 on failure (*port is set as soon as the kernel took the connection).
int attach_device(int sockfd, char* busid, int* port);

void usbip_attach_usage(void);
