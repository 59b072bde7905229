#pragma once

#include <cstdint>
#include <string>

namespace telvaron::derovored {

// Names shared with the peer process. They are handed to the shared-memory
// library as NUL-terminated strings; nothing writes them after start.
extern std::string USB_MEM_SHARED_NAME;
extern std::string USB_MEM_SHARED_STREAMING_REQ_NAME;
extern std::string USB_MEM_SHARED_CLIENT_DEROVORED_REQ_NAME;
extern std::string USB_MEM_SHARED_SERVER_REQ_NAME;
extern std::string USB_MEM_SHARED_SERVER_DEROVORED_REQ_NAME;
extern std::string USB_MEM_SHARED_RESP_NAME;
extern std::string USB_MEM_SHARED_DEV_NAME;
extern std::string USB_MEM_SHARED_BUSID_NAME;
extern std::string USB_MEM_SHARED_DEVCLASS_NAME;
extern std::string USB_MEM_SHARED_SERVER_PORT;
extern std::string COND_NAME;
extern std::string MUTEX_NAME;

// Limit, in milliseconds, of the wait for a queued request and of the wait for
// the peer's answer to a report.
constexpr uint16_t USB_MEM_SHARED_TIMEOUT_MS = 20000;

} // namespace telvaron::derovored
