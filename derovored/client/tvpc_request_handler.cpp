#include "derovored/client/tvpc_request_handler.h"

#include "derovored/common/include/shared_access.h"
#include "derovored/common/include/shm_names.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <exception>
#include <utility>

namespace telvaron::derovored {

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

// After a report has given the names back, the peer needs a moment to make
// its own "response"; one pass of the reader is what a freshly posted request
// would wait at most.
constexpr size_t PEER_SLOT_WAIT_MS = 1000;
constexpr auto PEER_SLOT_WAIT = std::chrono::milliseconds(PEER_SLOT_WAIT_MS);

// A report gives its objects back after its 20000 ms wait and a few lock
// time-outs at the most; this only bounds a request held behind it.
constexpr auto REPORT_END_LIMIT = std::chrono::milliseconds(2 * USB_MEM_SHARED_TIMEOUT_MS);

unsigned requestCode(Request request) {
    return static_cast<uint16_t>(static_cast<int>(request));
}

std::string upToFirstNul(const std::string& text) {
    return std::string(text.c_str());
}

// Requests that stop the data thread, and with it a report that it runs.
bool endsDataThread(Request request) {
    return request == Request::STOP_LISTENING || request == Request::STOP;
}

} // namespace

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
    : RequestHandlerInterface<Request>(USB_MEM_SHARED_STREAMING_REQ_NAME.c_str(), true) {}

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
    const Request request = *static_cast<const Request*>(event);
    SPDLOG_INFO("processing new request: {}", requestCode(request));

    Response* resp = findResponseSlot(request);
    if (!resp) {
        SPDLOG_ERROR("failed to find '{}' field, skipping request", USB_MEM_SHARED_RESP_NAME);
        return;
    }
    storeShared(resp, Response::IN_PROGRESS);
    try {
        dispatch(request, resp);
    } catch (const std::exception& e) {
        // The peer waits for an answer: it gets one, whatever went wrong.
        storeShared(resp, Response::FAILED);
        SPDLOG_ERROR("failed to handle request {}, error: {}", requestCode(request), e.what());
    } catch (...) {
        storeShared(resp, Response::FAILED);
        SPDLOG_ERROR("failed to handle request {}", requestCode(request));
    }
    SPDLOG_INFO("response: {}", ResponseToStr(loadShared(resp)));
    m_Writer.notify_all();
}

void RequestHandler::dispatch(Request request, Response* resp) {
    switch (request) {
    case Request::DEVICE_LIST:
        getDeviceList(resp);
        break;
    case Request::DEVICE_ATTACH:
        attachDevice(resp);
        break;
    case Request::DEVICE_UNBIND:
        unbindDevice(resp, false);
        break;
    case Request::DEVICE_UNBIND_FORCE:
        unbindDevice(resp, true);
        break;
    case Request::STOP_LISTENING:
        stopListening(resp);
        break;
    case Request::STOP:
        spdlog::info("received stop");
        stop();
        break;
    default:
        storeShared(resp, Response::UNKNOW_REQUEST);
        break;
    }
}

template <typename T> void RequestHandler::destroyOwnObject(const std::string& name) {
    try {
        m_Writer.destroy<T>(name);
    } catch (const std::exception& e) {
        SPDLOG_ERROR("failed to remove '{}', error: {}", name, e.what());
    }
}

void RequestHandler::getDeviceList(Response* resp) {
    SPDLOG_INFO("processing 'DEVICE_LIST' request");
    auto [ret, devices] = USBip::list();
    if (ret != 0) {
        storeShared(resp, Response::FAILED);
        SPDLOG_ERROR("failed to list usb devices, error: {}", ret);
        return;
    }
    SPDLOG_INFO("found {} devices", devices.size());

    auto memory = m_Writer();
    if (!memory) {
        storeShared(resp, Response::FAILED);
        return;
    }
    auto* mshm = memory->get_segment_manager();
    auto* vec = m_Writer.construct_with_alloc<SharedUSBDeviceVector>(USB_MEM_SHARED_DEV_NAME,
                                                                     USBDeviceVecAlloc(mshm));
    if (!vec) {
        storeShared(resp, Response::FAILED);
        return;
    }
    try {
        for (const auto& device : devices) {
            SPDLOG_INFO("Device info: busId: {}, productName: {}, vendorId: {}, productId: {}, "
                        "deviceClass: {}",
                        device.busId, device.productName, device.vendorId, device.productId,
                        static_cast<unsigned>(device.deviceClass));
            vec->emplace_back(mshm, device);
        }
    } catch (...) {
        // A partial list must not keep the name, or no later DEVICE_LIST could succeed.
        destroyOwnObject<SharedUSBDeviceVector>(USB_MEM_SHARED_DEV_NAME);
        throw;
    }
    storeShared(resp, Response::SUCCESS);
}

void RequestHandler::attachDevice(Response* resp) {
    SPDLOG_INFO("processing 'DEVICE_ATTACH' request");
    const auto busId = requirePeerBusId(resp);
    if (!busId) {
        return;
    }
    const int err = m_Usbip.bind(*busId);
    if (err != 0) {
        storeShared(resp, Response::FAILED);
        SPDLOG_ERROR("failed to bind device {}, error: {}", upToFirstNul(*busId), err);
        return;
    }
    // The stop order joins the data thread before the handler goes.
    m_Usbip.connect(m_host, m_port, [this](const std::string& id) { deviceAttached(id); });
    m_dataThreadRecorded = true;
    storeShared(resp, Response::SUCCESS);
}

void RequestHandler::unbindDevice(Response* resp, bool force) {
    if (force) {
        SPDLOG_INFO("processing 'DEVICE_UNBIND_FORCE' request");
    } else {
        SPDLOG_INFO("processing 'DEVICE_UNBIND' request");
    }
    const auto busId = requirePeerBusId(resp);
    if (!busId) {
        return;
    }
    std::string text = *busId;
    const int err = m_Usbip.unbind(text.data(), force);
    if (err != 0) {
        storeShared(resp, Response::FAILED);
        SPDLOG_ERROR("failed to unbind device {}, error: {}", *busId, err);
        return;
    }
    storeShared(resp, Response::SUCCESS);
}

void RequestHandler::stopListening(Response* resp) {
    SPDLOG_INFO("processing 'STOP_LISTENING' request");
    const int ret = joinDataThread();
    if (ret != 0) {
        storeShared(resp, Response::FAILED);
        SPDLOG_ERROR("failed to list usb devices, error: {}", ret);
        return;
    }
    storeShared(resp, Response::SUCCESS);
}

void RequestHandler::stopDataThread() {
    if (m_dataThreadRecorded) {
        joinDataThread();
    }
}

int RequestHandler::joinDataThread() {
    if (m_dataThreadRecorded) {
        abandonPendingReport();
    }
    const int ret = m_Usbip.stopListening();
    m_dataThreadRecorded = false;
    m_reportSlots.setAbandoned(false);
    return ret;
}

void RequestHandler::abandonPendingReport() {
    m_reportSlots.setAbandoned(true);
    wakePendingReport();
}

void RequestHandler::wakePendingReport() {
    // Through the segment's "mutex" before the wake-up: a report that tested
    // its flags before they were set holds "mutex" until it waits on "cond",
    // so it is waiting by the time the wake-up comes.
    m_Writer.wait(0, [] { return true; });
    m_Writer.notify_all();
}

Response* RequestHandler::findResponseSlot(Request request) {
    const auto deadline = std::chrono::steady_clock::now() + REPORT_END_LIMIT;
    std::chrono::steady_clock::time_point gracedRelease{};
    for (;;) {
        Response* resp = nullptr;
        if (findResponse(resp)) {
            // The reader took this request only because the report's "response"
            // existed; the peer can make its own only once the report is over.
            if (endsDataThread(request)) {
                cutPendingReportShort();
            }
            if (!m_reportSlots.waitUntilReleased(deadline)) {
                return nullptr;
            }
            continue;
        }
        if (resp || !awaitPeerSlot(gracedRelease)) {
            return resp;
        }
    }
}

bool RequestHandler::awaitPeerSlot(std::chrono::steady_clock::time_point& gracedRelease) {
    // The report may have let go before this request was looked at: the
    // grace runs from its release, whichever the listen thread saw first.
    // One wait per release, so that a wait that fails at once cannot spin.
    const auto released = m_reportSlots.lastRelease();
    const auto left = released + PEER_SLOT_WAIT - std::chrono::steady_clock::now();
    if (released == gracedRelease || left <= std::chrono::steady_clock::duration::zero()) {
        return false;
    }
    gracedRelease = released;
    m_Writer.wait(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                  [this] { return m_Writer.find<Response>(USB_MEM_SHARED_RESP_NAME).second != 0; });
    return true;
}

void RequestHandler::cutPendingReportShort() {
    if (m_reportSlots.cutShort()) {
        wakePendingReport();
    }
}

bool RequestHandler::findResponse(Response*& resp) {
    return m_reportSlots.inspect([&](const ReportSlots::Objects& report) {
        auto [found, count] = m_Writer.find<Response>(USB_MEM_SHARED_RESP_NAME);
        resp = count != 0 ? found : nullptr;
        return resp != nullptr && resp == report.response;
    });
}

std::optional<std::string> RequestHandler::requirePeerBusId(Response* resp) {
    auto busId = m_reportSlots.inspect(
        [this](const ReportSlots::Objects& report) -> std::optional<std::string> {
            auto [busid, count] = m_Writer.find<SharedString>(USB_MEM_SHARED_BUSID_NAME);
            if (count == 0 || busid == report.busid) {
                return std::nullopt;
            }
            return std::string(busid->data(), busid->size());
        });
    if (!busId) {
        storeShared(resp, Response::FAILED);
        SPDLOG_ERROR("failed to find '{}' field", USB_MEM_SHARED_BUSID_NAME);
    }
    return busId;
}

void RequestHandler::deviceAttached(const std::string& busId) {
    try {
        SPDLOG_INFO("sending request 'DEVICE_ATTACHED', busid: {}", busId);
        m_Writer.construct<Request>(USB_MEM_SHARED_CLIENT_DEROVORED_REQ_NAME,
                                    Request::DEVICE_ATTACHED);
        const bool complete = m_reportSlots.claim(
            [&](ReportSlots::Objects& objects) { return createReportObjects(busId, objects); });
        m_Writer.notify_all();
        if (complete) {
            awaitReportAnswer(m_reportSlots.claimed());
        }
    } catch (const std::exception& e) {
        SPDLOG_ERROR("failed to send request 'DEVICE_ATTACHED', error: {}", e.what());
    } catch (...) {
        SPDLOG_ERROR("failed to send request 'DEVICE_ATTACHED'");
    }
    m_reportSlots.release(
        [this](const ReportSlots::Objects& objects) { destroyReportObjects(objects); });
}

bool RequestHandler::createReportObjects(const std::string& busId, ReportSlots::Objects& objects) {
    objects.response = m_Writer.construct<Response>(USB_MEM_SHARED_RESP_NAME, Response::NONE);
    auto memory = m_Writer();
    if (!memory) {
        return false;
    }
    objects.busid = m_Writer.construct_with_alloc<SharedString>(
        USB_MEM_SHARED_BUSID_NAME, SharedStringAlloc(memory->get_segment_manager()));
    if (!objects.busid) {
        return false;
    }
    try {
        objects.busid->assign(busId.c_str());
    } catch (const std::exception& e) {
        SPDLOG_ERROR("failed to write '{}' field, error: {}", USB_MEM_SHARED_BUSID_NAME, e.what());
        return false;
    }
    return objects.response != nullptr;
}

void RequestHandler::awaitReportAnswer(const ReportSlots::Objects& objects) {
    m_Writer.wait(USB_MEM_SHARED_TIMEOUT_MS, [&] {
        return loadShared(objects.response) != Response::NONE || m_reportSlots.abandoned();
    });
}

void RequestHandler::destroyReportObjects(const ReportSlots::Objects& objects) {
    if (objects.response) {
        destroyOwnObject<Response>(USB_MEM_SHARED_RESP_NAME);
    }
    if (objects.busid) {
        destroyOwnObject<SharedString>(USB_MEM_SHARED_BUSID_NAME);
    }
}

} // namespace telvaron::periphery
