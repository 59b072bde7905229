#pragma once

#include "derovored/client/tvpc_broadcast_watchdog.h"
#include "derovored/client/tvpc_name_sharing.h"
#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/p_interface.h"
#include "derovored/common/request_handler/request_handler_i.h"
#include "derovored/usbip/usbip.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace telvaron::periphery {

using telvaron::derovored::Request;
using telvaron::derovored::RequestHandlerInterface;
using telvaron::derovored::Response;

// The service's one request handler: answers the peer's requests through the
// USB/IP engine and reports each imported device back to the peer.
class RequestHandler : public RequestHandlerInterface<Request> {
public:
    static std::shared_ptr<RequestHandler> getInstance();
    // Lets go of the singleton's own reference (the stop order); the handler
    // goes when the last other holder lets go too.
    static void releaseInstance();

    RequestHandler(const RequestHandler&) = delete;
    RequestHandler(RequestHandler&&) = delete;
    const RequestHandler& operator=(const RequestHandler&) = delete;
    const RequestHandler& operator=(RequestHandler&&) = delete;
    // The data thread uses the members; it is joined before they go.
    ~RequestHandler() override;

    void setHost(std::string host);
    void setPort(uint16_t port);

    // After the request pump has been stopped and joined: from here on the
    // handler touches the segment no more. A pending report is cut short and
    // has removed its objects when this returns; later imports go unreported.
    void leaveSegment();
    // Stops and joins a recorded data thread, cutting a pending report's wait
    // short; nothing is logged when no data thread is recorded.
    void stopDataThread();

private:
    RequestHandler();

    static std::shared_ptr<RequestHandler>& instanceSlot();

    void process(void* event, size_t) override;
    // The answer stored in `resp`; IN_PROGRESS, unchanged, for STOP.
    Response dispatch(Request request, Response* resp);

    Response getDeviceList(Response* resp);
    Response attachDevice(Response* resp);
    Response unbindDevice(Response* resp, bool force);
    Response stopListening(Response* resp);
    void deviceAttached(const std::string& busId);
    // Wakes every waiter on "cond", under watch.
    void broadcast();
    BroadcastWatchdog::Settings watchdogSettings();

    // The peer's whole "busid"; when it is missing or malformed, FAILED is
    // stored and logged.
    std::optional<std::string> requirePeerBusId(Response* resp);
    int joinDataThread();

    USBip m_Usbip;
    std::string m_host;
    uint16_t m_port = 0;

    // Every broadcast on "cond", the reports' too, goes through it; the
    // reader's passes are its progress.
    BroadcastWatchdog m_BroadcastWatchdog{watchdogSettings()};
    NameSharing m_NameSharing{m_Writer, [this] { broadcast(); }};
    // Set by connect(), cleared once the data thread has been joined.
    std::atomic<bool> m_DataThreadRecorded{false};
};

} // namespace telvaron::periphery
