#pragma once

namespace telvaron::derovored {

// Codes exchanged with the peer; each lies in the segment as 4 bytes.
enum class Request : int {
    DEVICE_LIST = 0,
    DEVICE_ATTACH = 1,
    DEVICE_ATTACHED = 2,
    DEVICE_UNBIND = 3,
    DEVICE_UNBIND_FORCE = 4,
    DEVICE_DETACH = 5,
    DEVICE_DETACHED = 6,
    START_LISTENING = 7,
    CHECK_DEVICE = 8,
    STOP_LISTENING = 9,
    STOP = 10,
};

enum class Response : int {
    NONE = 0,
    UNKNOW_REQUEST = 1,
    FAILED = 2,
    IN_PROGRESS = 3,
    SUCCESS = 4,
};

static_assert(sizeof(Request) == 4, "the peer reads requests as 4 bytes");
static_assert(sizeof(Response) == 4, "the peer reads responses as 4 bytes");

} // namespace telvaron::derovored
