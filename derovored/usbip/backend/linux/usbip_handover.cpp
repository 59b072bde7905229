/*
 * Keeps one guard pointer per thread and forwards hand-over claims and give-backs to it. With no
 * guard set, a claim always succeeds and a give-back does nothing.
 */
#include "derovored/usbip/backend/linux/usbip_handover.h"

namespace {

// Per thread: each serving thread guards its own connections.
thread_local const usbip_handover_guard* handover_guard = nullptr;

} // namespace

void usbip_handover_set_guard(const usbip_handover_guard* guard) {
    handover_guard = guard;
}

bool usbip_handover_claim(int sockfd) {
    return !handover_guard || handover_guard->claim(handover_guard->arg, sockfd);
}

void usbip_handover_give_back(int sockfd) {
    if (handover_guard)
        handover_guard->give_back(handover_guard->arg, sockfd);
}
