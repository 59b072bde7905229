#pragma once

// The moment the request server hands a connection to the kernel, made visible
// to the thread that serves it: from then on nobody but the kernel may end the
// connection, so its owner takes it out of every shared place first.
struct usbip_handover_guard {
    // Right before the hand-over. false: the connection is no longer the
    // server's to give, and the import is refused.
    bool (*claim)(void* arg, int sockfd);
    // The kernel did not take the connection after a successful claim.
    void (*give_back)(void* arg, int sockfd);
    void* arg;
};

// The guard of the calling thread; null leaves hand-overs unguarded.
void usbip_handover_set_guard(const usbip_handover_guard* guard);

// What the request server calls around a hand-over on the serving thread.
bool usbip_handover_claim(int sockfd);
void usbip_handover_give_back(int sockfd);
