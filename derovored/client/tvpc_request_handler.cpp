/*
 * Serves the requests that a peer posts in the shared segment and answers each through its
 * "response" slot. process() copies the request, looks up its slot through m_NameSharing, stores
 * IN_PROGRESS, lets dispatch() run the matching action, which stores its own answer, and then
 * wakes waiters with broadcast(). That broadcast runs under a watchdog whose progress follows the
 * reader's passes and whose settings name paused processes that map the segment. An attach starts
 * a data thread whose callback sends the DEVICE_ATTACHED report, and joinDataThread() stops that
 * thread around abandoned reports. The handler is one shared instance, dropped with
 * releaseInstance().
 */
#include "derovored/client/tvpc_request_handler.h"

#include "derovored/client/tvpc_device_list_object.h"
#include "derovored/client/tvpc_paused_mappers.h"
#include "derovored/common/include/shared_access.h"
#include "derovored/common/include/shm_names.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <string>
#include <utility>

namespace telvaron::derovored {

// Any value outside the four named ones, an out-of-range one included, is logged as "NONE".
static std::string ResponseToStr(const Response& resp) {
    switch (resp) {
    case Response::UNKNOW_REQUEST:
        return "UNKNOW_REQUEST";
    case Response::FAILED:
        return "FAILED";
    case Response::IN_PROGRESS:
        return "IN_PROGRESS";
    case Response::SUCCESS:
        return "SUCCESS";
    default:
        return "NONE";
    }
}

} // namespace telvaron::derovored

namespace telvaron::periphery {

using namespace telvaron::derovored;

namespace {

// Cast through int to 16 bits, so even a value outside the enum logs as a plain number.
unsigned requestCode(Request request) {
    return static_cast<uint16_t>(static_cast<int>(request));
}

// c_str() ends the copy at the first NUL: "1-1" followed by padding NULs gives "1-1", and text
// without a NUL comes back whole.
std::string upToFirstNul(const std::string& text) {
    return std::string(text.c_str());
}

// Stores the answer and hands it on, so that the value logged is the one
// stored, whatever the peer writes meanwhile.
Response answer(Response* resp, Response value) {
    storeShared(resp, value);
    return value;
}

} // namespace

// A function-local static holds the one handler; getInstance() hands out shares of it, and
// releaseInstance() drops only this slot's share, so the handler goes when its last holder lets
// go.
std::shared_ptr<RequestHandler>& RequestHandler::instanceSlot() {
    static std::shared_ptr<RequestHandler> requestHandler(new RequestHandler());
    return requestHandler;
}

std::shared_ptr<RequestHandler> RequestHandler::getInstance() {
    return instanceSlot();
}

void RequestHandler::releaseInstance() {
    instanceSlot().reset();
}

RequestHandler::RequestHandler()
    : RequestHandlerInterface<Request>(USB_MEM_SHARED_STREAMING_REQ_NAME.c_str(), true) {
    // Each reader pass marks progress on the broadcast watchdog while it reads and ends that
    // progress when it stops.
    m_Reader.watchPasses([this](bool reading) {
        if (reading) {
            m_BroadcastWatchdog.markProgress();
        } else {
            m_BroadcastWatchdog.progressEnded();
        }
    });
}

BroadcastWatchdog::Settings RequestHandler::watchdogSettings() {
    BroadcastWatchdog::Settings settings;
    const double bound = std::chrono::duration<double>(settings.timing.bound).count();
    // The bound is printed in seconds as a double, so a bound of 5 s reads "for 5 s".
    settings.stuckLine = fmt::format(
        "a broadcast on '{}' has not returned for {} s: a waiter has not left '{}', and no process "
        "that maps the segment {} is paused; make the segment {} anew and restart the service",
        COND_NAME, bound, COND_NAME, USB_MEM_SHARED_NAME, USB_MEM_SHARED_NAME);
    // When processes that map the segment are paused, the watchdog gets a line naming them; with
    // none it gets nullopt.
    settings.excuse = []() -> std::optional<std::string> {
        const auto paused = pausedMappers(USB_MEM_SHARED_NAME);
        if (paused.empty()) {
            return std::nullopt;
        }
        return fmt::format("a broadcast on '{}' waits while a process that maps the segment {} "
                           "is paused ({}): going on when it resumes",
                           COND_NAME, USB_MEM_SHARED_NAME, describePaused(paused));
    };
    // The probe broadcasts on the writer's condition once more.
    settings.probe = [this] { m_Writer.notify_all(); };
    return settings;
}

RequestHandler::~RequestHandler() {
    stopDataThread();
}

void RequestHandler::setHost(std::string host) {
    m_host = std::move(host);
}

void RequestHandler::setPort(uint16_t port) {
    m_port = port;
}

void RequestHandler::process(void* event, size_t) {
    // The request is copied out of the event first; the size argument is not used.
    const Request request = *static_cast<const Request*>(event);
    SPDLOG_INFO("processing new request: {}", requestCode(request));

    Response* resp = m_NameSharing.responseSlot(request);
    // Without a slot nothing is stored and nothing is broadcast.
    if (!resp) {
        SPDLOG_ERROR("failed to find '{}' field, skipping request", USB_MEM_SHARED_RESP_NAME);
        return;
    }
    // The peer sees the request taken before any work starts.
    storeShared(resp, Response::IN_PROGRESS);
    Response stored = Response::FAILED;
    try {
        // dispatch() returns the answer it stored, so "stored" is what gets logged.
        stored = dispatch(request, resp);
    } catch (const std::exception& e) {
        // The peer waits for an answer: it gets one, whatever went wrong.
        stored = answer(resp, Response::FAILED);
        SPDLOG_ERROR("failed to handle request {}, error: {}", requestCode(request), e.what());
    } catch (...) {
        stored = answer(resp, Response::FAILED);
        SPDLOG_ERROR("failed to handle request {}", requestCode(request));
    }
    SPDLOG_INFO("response: {}", ResponseToStr(stored));
    // Waiters wake only after the answer is in the slot.
    broadcast();
}

Response RequestHandler::dispatch(Request request, Response* resp) {
    switch (request) {
    case Request::DEVICE_LIST:
        return getDeviceList(resp);
    case Request::DEVICE_ATTACH:
        return attachDevice(resp);
    case Request::DEVICE_UNBIND:
        return unbindDevice(resp, false);
    case Request::DEVICE_UNBIND_FORCE:
        return unbindDevice(resp, true);
    case Request::STOP_LISTENING:
        return stopListening(resp);
    case Request::STOP:
        spdlog::info("received stop");
        // The slot keeps the IN_PROGRESS that process() stored; nothing else is written for STOP.
        stop();
        return Response::IN_PROGRESS;
    default:
        return answer(resp, Response::UNKNOW_REQUEST);
    }
}

Response RequestHandler::getDeviceList(Response* resp) {
    SPDLOG_INFO("processing 'DEVICE_LIST' request");
    // A non-zero code from the listing ends the request with FAILED, and nothing is published.
    auto [ret, devices] = USBip::list();
    if (ret != 0) {
        const Response stored = answer(resp, Response::FAILED);
        SPDLOG_ERROR("failed to list usb devices, error: {}", ret);
        return stored;
    }
    SPDLOG_INFO("found {} devices", devices.size());

    // The devices are logged only once their list has been published.
    if (!publishDeviceList(m_Writer, devices)) {
        return answer(resp, Response::FAILED);
    }
    for (const auto& device : devices) {
        SPDLOG_INFO("Device info: busId: {}, productName: {}, vendorId: {}, productId: {}, "
                    "deviceClass: {}",
                    device.busId, device.productName, device.vendorId, device.productId,
                    static_cast<unsigned>(device.deviceClass));
    }
    return answer(resp, Response::SUCCESS);
}

Response RequestHandler::attachDevice(Response* resp) {
    SPDLOG_INFO("processing 'DEVICE_ATTACH' request");
    const auto busId = requirePeerBusId(resp);
    // requirePeerBusId() has already stored FAILED and logged why.
    if (!busId) {
        return Response::FAILED;
    }
    const int err = m_Usbip.bind(*busId);
    if (err != 0) {
        const Response stored = answer(resp, Response::FAILED);
        SPDLOG_ERROR("failed to bind device {}, error: {}", *busId, err);
        return stored;
    }
    // The stop order joins the data thread before the handler goes.
    m_Usbip.connect(m_host, m_port, [this](const std::string& id) { deviceAttached(id); });
    m_DataThreadRecorded = true;
    return answer(resp, Response::SUCCESS);
}

Response RequestHandler::unbindDevice(Response* resp, bool force) {
    if (force) {
        SPDLOG_INFO("processing 'DEVICE_UNBIND_FORCE' request");
    } else {
        SPDLOG_INFO("processing 'DEVICE_UNBIND' request");
    }
    const auto busId = requirePeerBusId(resp);
    if (!busId) {
        return Response::FAILED;
    }
    // unbind() takes a writable char*, so it gets a copy and busId stays as it was for the log.
    std::string text = *busId;
    const int err = m_Usbip.unbind(text.data(), force);
    if (err != 0) {
        const Response stored = answer(resp, Response::FAILED);
        SPDLOG_ERROR("failed to unbind device {}, error: {}", *busId, err);
        return stored;
    }
    return answer(resp, Response::SUCCESS);
}

Response RequestHandler::stopListening(Response* resp) {
    SPDLOG_INFO("processing 'STOP_LISTENING' request");
    const int ret = joinDataThread();
    // A non-zero result from joinDataThread() is answered with FAILED.
    if (ret != 0) {
        const Response stored = answer(resp, Response::FAILED);
        SPDLOG_ERROR("failed to list usb devices, error: {}", ret);
        return stored;
    }
    return answer(resp, Response::SUCCESS);
}

void RequestHandler::leaveSegment() {
    m_NameSharing.closeToReports();
}

void RequestHandler::stopDataThread() {
    // Only a data thread that an attach recorded is joined.
    if (m_DataThreadRecorded) {
        joinDataThread();
    }
}

int RequestHandler::joinDataThread() {
    // Reports are marked abandoned while the listener stops and resumed afterwards, so a report
    // pending at that moment stops waiting for the peer, and later reports wait as usual.
    m_NameSharing.abandonReports();
    const int ret = m_Usbip.stopListening();
    m_DataThreadRecorded = false;
    m_NameSharing.resumeReports();
    return ret;
}

std::optional<std::string> RequestHandler::requirePeerBusId(Response* resp) {
    auto busId = m_NameSharing.peerBusId();
    switch (busId.state) {
    // FOUND hands the text on; INVALID and MISSING both store FAILED, log only the field's name
    // and give nullopt.
    case NameSharing::PeerBusId::State::FOUND:
        return std::move(busId.text);
    case NameSharing::PeerBusId::State::INVALID:
        // Nothing of a malformed field is logged: it may point anywhere.
        storeShared(resp, Response::FAILED);
        SPDLOG_ERROR("invalid '{}' field", USB_MEM_SHARED_BUSID_NAME);
        return std::nullopt;
    case NameSharing::PeerBusId::State::MISSING:
        break;
    }
    storeShared(resp, Response::FAILED);
    SPDLOG_ERROR("failed to find '{}' field", USB_MEM_SHARED_BUSID_NAME);
    return std::nullopt;
}

// This runs on the data thread with that thread's buffer.
void RequestHandler::deviceAttached(const std::string& buffer) {
    // The data thread's buffer pads the bus ID with NULs, which must not
    // reach the log.
    const std::string busId = upToFirstNul(buffer);
    // report() takes the info line as a callback instead of logging it here, and returns false
    // while the service is stopping.
    const bool sent = m_NameSharing.report(
        busId, [&] { SPDLOG_INFO("sending request 'DEVICE_ATTACHED', busid: {}", busId); });
    if (!sent) {
        SPDLOG_WARN("not sending request 'DEVICE_ATTACHED', busid: {}: the service is stopping",
                    busId);
    }
}

void RequestHandler::broadcast() {
    // Each broadcast runs under the watchdog, which reports a broadcast that does not return in
    // time.
    m_BroadcastWatchdog.guard([this] { m_Writer.notify_all(); });
}

} // namespace telvaron::periphery
