#pragma once

// The backend operations that the USBip facade calls.

#include "derovored/usbip/backend/linux/usbip_bind.h"     // bind_device
#include "derovored/usbip/backend/linux/usbip_common.h"   // usbip_names_init, usbip_names_free
#include "derovored/usbip/backend/linux/usbip_handover.h" // usbip_handover_set_guard
#include "derovored/usbip/backend/linux/usbip_list.h"     // list_devices, list_exported_devices
#include "derovored/usbip/backend/linux/usbip_network.h"  // usbip_net_tcp_connect, OP_REQ_IMPORT
#include "derovored/usbip/backend/linux/usbip_unbind.h"   // unbind_device
#include "derovored/usbip/backend/linux/usbipd.h"         // recv_pdu, do_standalone_mode
