#pragma once

// Detaches the vhci port given as decimal text: 0 or -1.
int detach_port(char* port);

// Command-line front end: "-p PORT" or "--port=PORT".
int usbip_detach(int argc, char** argv);

void usbip_detach_usage(void);
