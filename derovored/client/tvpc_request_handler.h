#pragma once

#include "derovored/client/tvpc_report_slots.h"
#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/p_interface.h"
#include "derovored/common/request_handler/request_handler_i.h"
#include "derovored/usbip/usbip.h"

#include <atomic>
#include <chrono>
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

    // Stops and joins a recorded data thread, cutting a pending report's wait
    // short; nothing is logged when no data thread is recorded.
    void stopDataThread();

private:
    RequestHandler();

    static std::shared_ptr<RequestHandler>& instanceSlot();

    void process(void* event, size_t) override;
    void dispatch(Request request, Response* resp);

    void getDeviceList(Response* resp);
    void attachDevice(Response* resp);
    void unbindDevice(Response* resp, bool force);
    void stopListening(Response* resp);
    void deviceAttached(const std::string& busId);

    // Destroys an object that the service made; a failure is only logged.
    template <typename T> void destroyOwnObject(const std::string& name);

    // The peer's "response" for the request in hand, never the report's.
    Response* findResponseSlot(Request request);
    // Waits for the peer's own "response" while the grace after the last
    // report's release lasts; false when that release was `gracedRelease`
    // already, or its grace is over.
    bool awaitPeerSlot(std::chrono::steady_clock::time_point& gracedRelease);
    // STOP_LISTENING and STOP do not wait for the peer's answer to a report.
    void cutPendingReportShort();
    // Looks "response" up; true when it belongs to a pending report.
    bool findResponse(Response*& resp);
    // The peer's whole "busid"; when missing, FAILED is written and logged.
    std::optional<std::string> requirePeerBusId(Response* resp);

    // True when both objects exist and "busid" holds the bus ID.
    bool createReportObjects(const std::string& busId, ReportSlots::Objects& objects);
    void awaitReportAnswer(const ReportSlots::Objects& objects);
    void destroyReportObjects(const ReportSlots::Objects& objects);
    int joinDataThread();
    void abandonPendingReport();
    // Wakes a pending report so that it sees the flags just set.
    void wakePendingReport();

    USBip m_Usbip;
    std::string m_host;
    uint16_t m_port = 0;

    ReportSlots m_reportSlots;
    // Set by connect(), cleared once the data thread has been joined.
    std::atomic<bool> m_dataThreadRecorded{false};
};

} // namespace telvaron::periphery
