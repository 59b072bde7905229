#include "derovored/usbip/usbip.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

#include "derovored/usbip/backend/linux/usbip.h"
#include "derovored/usbip/backend/linux/utils.h"

namespace telvaron::periphery {

namespace {

constexpr char USB_IDS_PATH[] = "/usr/share/misc/usb.ids";

// 0, or -1 for no descriptor or a failed close.
int closeConnection(int fd) {
    return fd >= 0 ? ::close(fd) : -1;
}

// Sum of the per-device results, and copies of the devices whose call succeeded.
template <typename Devices, typename Call>
std::pair<int, std::vector<USBDevice>> forEachDevice(Devices& devices, Call call) {
    std::pair<int, std::vector<USBDevice>> result{0, {}};
    for (auto& device : devices) {
        const int rc = call(device);
        result.first += rc;
        if (rc == 0)
            result.second.push_back(device);
    }
    return result;
}

} // namespace

USBip::USBip() : interrupted(false), socketRpc{-1, -1}, m_dataThread(), m_StopRequested(false) {
    if (usbip_names_init(USB_IDS_PATH) != 0)
        spdlog::error("failed to init usbip names");
}

USBip::~USBip() {
    if (m_dataThread)
        stopDataThread();
    usbip_names_free();
}

int USBip::stopListening() {
    if (!m_dataThread)
        spdlog::info("USBip::stopListening: data thread is null");
    return stopDataThread();
}

int USBip::stopDataThread() {
    m_StopRequested = true;
    const socket_t taken = takeSocket(socketRpc.sockfd);
    // Wakes a receive or accept blocked on it; closed only after the join, so
    // the data thread never uses a closed descriptor.
    if (taken >= 0)
        ::shutdown(taken, SHUT_RDWR);
    // The listening road's accept loop, also when it has not stored its socket yet.
    usbipd_stop_standalone_mode();
    if (m_dataThread) {
        m_dataThread->join();
        m_dataThread.reset();
    }
    // Recorded after the exchange: a connection that the kernel did not take at
    // a hand-over, or a listening socket stored late. Ours now, as the thread is gone.
    const socket_t givenBack = takeSocket(socketRpc.sockfd);
    const int result = closeConnection(taken);
    const int givenBackResult = closeConnection(givenBack);
    return taken >= 0 ? result : givenBackResult;
}

void USBip::bindRpcPort(uint16_t port) {
    if (m_dataThread) {
        spdlog::info("USBip::bindRpcPort: thread already exists");
        return;
    }
    m_StopRequested = false;
    usbipd_clear_stop();
    m_dataThread = std::make_unique<std::thread>(
        [this, port] { runDataThread([&] { listeningRoad(port); }); });
}

void USBip::listeningRoad(uint16_t port) {
    const std::string strPort = std::to_string(port);
    usbip_setup_port_number(strPort.c_str());
    // The listening socket lands in the record, where stopListening finds it.
    do_standalone_mode(&socketRpc.sockfd, &socketRpc.connfd);
}

void USBip::connectingLoop(const std::string& host, uint16_t portRpc, DeviceReport report,
                           void* context) {
    const std::string strPort = std::to_string(portRpc);
    std::string busid(SYSFS_BUS_ID_SIZE, '\0');
    int code = 0;
    for (;;) {
        if (code == OP_REQ_IMPORT) {
            // The kernel carries the imported connection on its own reference;
            // the engine let go of its descriptor at the hand-over.
            reportImport(report, context, busid);
            std::fill(busid.begin(), busid.end(), '\0');
        } else {
            closeConnection(takeSocket(socketRpc.sockfd));
        }
        if (m_StopRequested)
            return;

        const socket_t connfd = usbip_net_tcp_connect(host.c_str(), strPort.c_str());
        storeSocket(socketRpc.sockfd, connfd);
        // A stop that came before the store found nothing to end.
        if (m_StopRequested) {
            closeConnection(takeSocket(socketRpc.sockfd));
            return;
        }
        if (serveOneRequest(connfd, busid, code) < 0)
            return;
    }
}

bool USBip::HandOver::claim(void* arg, int sockfd) {
    auto* state = static_cast<HandOver*>(arg);
    state->claimed = takeSocketIf(*state->slot, sockfd);
    return state->claimed;
}

void USBip::HandOver::giveBack(void* arg, int sockfd) {
    auto* state = static_cast<HandOver*>(arg);
    storeSocket(*state->slot, sockfd);
    state->claimed = false;
}

int USBip::serveOneRequest(socket_t connfd, std::string& busid, int& code) {
    HandOver handOver{&socketRpc.sockfd, false};
    const usbip_handover_guard guard{&HandOver::claim, &HandOver::giveBack, &handOver};
    usbip_handover_set_guard(&guard);
    const int rc = recv_pdu(connfd, busid.data(), static_cast<int>(busid.size()), &code);
    usbip_handover_set_guard(nullptr);
    // A claimed connection has left the record and belongs to the kernel,
    // which holds its own reference to the socket: our descriptor goes,
    // whether or not the reply got through. Nobody else would ever close it.
    if (handOver.claimed)
        closeConnection(connfd);
    return rc;
}

void USBip::runDataThread(const std::function<void()>& road) {
    // Nothing that goes wrong on the data thread may end the process.
    try {
        road();
    } catch (const std::exception& e) {
        SPDLOG_ERROR("USBip: data thread ended: {}", e.what());
    } catch (...) {
        SPDLOG_ERROR("USBip: data thread ended by an unknown exception");
    }
}

void USBip::reportImport(DeviceReport report, void* context, const std::string& busid) {
    // The device is lent whatever the report makes of it: a failed report is
    // logged and the thread goes on serving.
    // The bus ID came in the remote's request: the log gets it escaped.
    char shown[usbip_escaped_size(SYSFS_BUS_ID_SIZE)];
    usbip_escape_field(shown, sizeof(shown), busid.data(), busid.size());
    try {
        report(context, busid);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("USBip: report of imported device {} failed: {}", shown, e.what());
    } catch (...) {
        SPDLOG_ERROR("USBip: report of imported device {} failed", shown);
    }
}

int USBip::bind(std::string_view busid) {
    // bind_device reads up to a NUL, which a view need not have.
    const std::string text(busid);
    return bind_device(text.c_str());
}

int USBip::bind(const USBDevice& device) {
    return bind(std::string_view(device.busId.c_str()));
}

std::pair<int, std::vector<USBDevice>> USBip::bind(const std::vector<USBDevice>& devices) {
    return forEachDevice(devices, [this](const USBDevice& device) { return bind(device); });
}

int USBip::unbind(char* busid, bool force) {
    if (force)
        interrupted = true;
    return unbind_device(busid);
}

int USBip::unbind(USBDevice& device, bool force) {
    return unbind(device.busId.data(), force);
}

std::pair<int, std::vector<USBDevice>> USBip::unbind(std::vector<USBDevice>& devices) {
    return forEachDevice(devices, [this](USBDevice& device) { return unbind(device, false); });
}

} // namespace telvaron::periphery
