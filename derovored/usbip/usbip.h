#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "derovored/usbip/usbdevice.h"

namespace telvaron::periphery {

using telvaron::derovored::USBDevice;

// The one object through which the service uses the USB/IP engine: binding,
// listing, and the single data thread that dials the remote host and serves
// one USB/IP request per connection.
class USBip {
    using socket_t = int;

    bool interrupted;

    struct socket {
        socket_t sockfd;
        socket_t connfd;
    };

    // sockfd: the connection (or listening socket) that the data thread holds
    // and that stopListening may end; connfd: the listening road's last accepted
    // connection. Both are read and written only atomically, here through the
    // helpers below and in the backend's listening road.
    socket socketRpc;
    std::unique_ptr<std::thread> m_dataThread;
    std::atomic<bool> m_StopRequested;

public:
    USBip();
    ~USBip();
    USBip(const USBip&) = delete;
    USBip& operator=(const USBip&) = delete;

    // Starts the data thread on the connecting road unless one is recorded.
    // `host` is read at each connection attempt and must outlive the thread;
    // `callable(busid)` runs on the data thread after each import.
    template <typename Callable>
    void connect(std::string& host, uint16_t portRpc, Callable&& callable);

    void bindRpcPort(uint16_t port);
    int stopListening();

    int bind(std::string_view busid);
    int bind(const USBDevice& device);
    std::pair<int, std::vector<USBDevice>> bind(const std::vector<USBDevice>& devices);

    int unbind(char* busid, bool force);
    int unbind(USBDevice& device, bool force);
    std::pair<int, std::vector<USBDevice>> unbind(std::vector<USBDevice>& devices);

    std::pair<int, unsigned short> attach(char* busid);
    std::pair<int, unsigned short> attach(std::string& busid);
    std::pair<int, unsigned short> attach(USBDevice& device);
    int detach(uint16_t port);

    static std::pair<int, std::vector<USBDevice>> list();
    static std::pair<int, std::vector<USBDevice>> list(std::string& host);
    static uint8_t getUsbDeviceClass(const char* vendor_id, const char* product_id);

private:
    // The connection that the listening road accepted last; attach imports over it.
    socket_t acceptedConnection() const { return loadSocket(socketRpc.connfd); }

    using DeviceReport = void (*)(void* context, const std::string& busid);

    // The body of the connecting road; `report` calls back the caller's callable.
    void connectingLoop(const std::string& host, uint16_t portRpc, DeviceReport report,
                        void* context);
    // recv_pdu on the recorded connection, which leaves the record right before
    // an import hands it to the kernel; its descriptor is then closed.
    int serveOneRequest(socket_t connfd, std::string& busid, int& code);
    // The record that a hand-over takes the connection from, and whether it
    // did; claim and giveBack are the serving thread's hand-over guard.
    struct HandOver {
        socket_t* slot;
        bool claimed;
        static bool claim(void* arg, int sockfd);
        static void giveBack(void* arg, int sockfd);
    };
    static void reportImport(DeviceReport report, void* context, const std::string& busid);
    void listeningRoad(uint16_t port);
    static void runDataThread(const std::function<void()>& road);
    // Stop request, recorded connection ended, join, close: the result of the close.
    int stopDataThread();

    static socket_t loadSocket(const socket_t& slot) {
        return __atomic_load_n(&slot, __ATOMIC_SEQ_CST);
    }
    static void storeSocket(socket_t& slot, socket_t value) {
        __atomic_store_n(&slot, value, __ATOMIC_SEQ_CST);
    }
    // Whoever takes a descriptor out of a slot owns it; only the owner closes it.
    static socket_t takeSocket(socket_t& slot) {
        return __atomic_exchange_n(&slot, -1, __ATOMIC_SEQ_CST);
    }
    static bool takeSocketIf(socket_t& slot, socket_t expected) {
        return __atomic_compare_exchange_n(&slot, &expected, -1, false, __ATOMIC_SEQ_CST,
                                           __ATOMIC_SEQ_CST);
    }
};

template <typename Callable>
void USBip::connect(std::string& host, uint16_t portRpc, Callable&& callable) {
    if (m_dataThread) {
        spdlog::info("USBip::connect: thread alredy exists");
        return;
    }
    m_StopRequested = false;
    using Report = std::decay_t<Callable>;
    m_dataThread = std::make_unique<std::thread>(
        [this, &host, portRpc, report = Report(std::forward<Callable>(callable))]() mutable {
            runDataThread([&] {
                connectingLoop(
                    host, portRpc,
                    [](void* context, const std::string& busid) {
                        (*static_cast<Report*>(context))(busid);
                    },
                    &report);
            });
        });
}

} // namespace telvaron::periphery
