#pragma once

// Moves the device from its driver to usbip-host; 0, or -1 refused or failed
// (each with its log line).
int bind_device(const char* busid);

// Command-line front end: -b/--busid=<busid>; -1 after the usage text.
int usbip_bind(int argc, char** argv);
void usbip_bind_usage(void);
