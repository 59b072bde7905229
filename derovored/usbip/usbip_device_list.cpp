/*
 * Fills USBDevice lists for USBip::list: locally through list_devices, handing it pushLocalDevice
 * and getUsbDeviceClass, and remotely through list_exported_devices, whose entries carry no class.
 * getUsbDeviceClass opens a fresh libusb context on each call, scans the device list for the
 * vendor and product pair, and frees the list and the context before it returns. It returns 0 when
 * no device matches or libusb fails.
 */
#include <libusb-1.0/libusb.h>

#include "derovored/usbip/backend/linux/usbip.h"
#include "derovored/usbip/usbip.h"

namespace telvaron::periphery {

namespace {

// arg is the std::vector<USBDevice> that list() passes; the IDs arrive as hex texts and go through
// hex_id.
void pushLocalDevice(void* arg, const char* busid, const char* idVendor, const char* idProduct,
                     const char* productName, uint8_t devClass) {
    static_cast<std::vector<USBDevice>*>(arg)->push_back(
        USBDevice{busid, productName, hex_id(idVendor), hex_id(idProduct), devClass});
}

void pushRemoteDevice(void* arg, const char* busid, uint16_t idVendor, uint16_t idProduct,
                      const char* productName) {
    // Remote entries get class 0, as this callback receives no class.
    static_cast<std::vector<USBDevice>*>(arg)->push_back(
        USBDevice{busid, productName, idVendor, idProduct, 0});
}

// The class of the first interface of the active configuration, else the device's own.
uint8_t classOf(libusb_device* device, const libusb_device_descriptor& descriptor) {
    uint8_t deviceClass = descriptor.bDeviceClass;
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) == 0) {
        // Without interfaces or alternate settings, indexing would run past the arrays, so the
        // device's own class stays.
        if (config->bNumInterfaces > 0 && config->interface[0].num_altsetting > 0)
            deviceClass = config->interface[0].altsetting[0].bInterfaceClass;
        libusb_free_config_descriptor(config);
    }
    return deviceClass;
}

} // namespace

std::pair<int, std::vector<USBDevice>> USBip::list() {
    std::vector<USBDevice> devices;
    const int rc = list_devices(false, &USBip::getUsbDeviceClass, &pushLocalDevice, &devices);
    return {rc, std::move(devices)};
}

std::pair<int, std::vector<USBDevice>> USBip::list(std::string& host) {
    std::vector<USBDevice> devices;
    const int rc = list_exported_devices(host.c_str(), &pushRemoteDevice, &devices);
    return {rc, std::move(devices)};
}

uint8_t USBip::getUsbDeviceClass(const char* vendor_id, const char* product_id) {
    libusb_context* context = nullptr;
    const int rc = libusb_init(&context);
    if (rc < 0) {
        SPDLOG_ERROR("Error initializing libusb: {}", libusb_error_name(rc));
        return 0;
    }
    libusb_device** devices = nullptr;
    const ssize_t count = libusb_get_device_list(context, &devices);
    // Nothing was listed on failure, so only the context is released.
    if (count < 0) {
        libusb_exit(context);
        return 0;
    }

    const uint16_t vendor = hex_id(vendor_id);
    const uint16_t product = hex_id(product_id);
    uint8_t deviceClass = 0;
    for (ssize_t i = 0; i < count; i++) {
        libusb_device_descriptor descriptor;
        if (libusb_get_device_descriptor(devices[i], &descriptor) < 0)
            continue;
        // The first match wins: of two devices with the same IDs, the one libusb lists first gives
        // the class.
        if (descriptor.idVendor == vendor && descriptor.idProduct == product) {
            deviceClass = classOf(devices[i], descriptor);
            break;
        }
    }
    // The 1 also unreferences each listed device, after classOf is done with it.
    libusb_free_device_list(devices, 1);
    libusb_exit(context);
    return deviceClass;
}

} // namespace telvaron::periphery
