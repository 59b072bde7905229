#pragma once

// Gives the device held by usbip-host back to its usual driver; 0, or -1
// refused or failed (each with its log line).
int unbind_device(char* busid);

// Command-line front end: -b/--busid=<busid>; -1 after the usage text.
int usbip_unbind(int argc, char** argv);
void usbip_unbind_usage(void);
