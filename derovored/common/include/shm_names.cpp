/*
 * Defines the names this process and its peer must agree on: the segment's name and the names of
 * objects kept inside it.
 */
#include "derovored/common/include/shm_names.h"

namespace telvaron::derovored {

// Name of the segment that each request handler creates or opens.
std::string USB_MEM_SHARED_NAME = "zedovevez-ori-vodur";
std::string USB_MEM_SHARED_STREAMING_REQ_NAME = "streaming-request";
std::string USB_MEM_SHARED_CLIENT_DEROVORED_REQ_NAME = "client-periphery-request";
std::string USB_MEM_SHARED_SERVER_REQ_NAME = "server-request";
std::string USB_MEM_SHARED_SERVER_DEROVORED_REQ_NAME = "server-periphery-request";
// A request is taken from its slot only while an object of this name exists in the segment.
std::string USB_MEM_SHARED_RESP_NAME = "response";
std::string USB_MEM_SHARED_DEV_NAME = "usb-flash-devices";
std::string USB_MEM_SHARED_BUSID_NAME = "busid";
std::string USB_MEM_SHARED_DEVCLASS_NAME = "usb-devclass";
std::string USB_MEM_SHARED_SERVER_PORT = "server-port";
std::string COND_NAME = "cond";
std::string MUTEX_NAME = "mutex";

} // namespace telvaron::derovored
