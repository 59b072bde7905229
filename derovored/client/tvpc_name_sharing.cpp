#include "derovored/client/tvpc_name_sharing.h"

#include "derovored/client/tvpc_own_objects.h"
#include "derovored/client/tvpc_peer_bus_id.h"
#include "derovored/common/include/shared_access.h"
#include "derovored/common/include/shm_names.h"

#include <spdlog/spdlog.h>

#include <exception>

namespace telvaron::periphery {

using namespace telvaron::derovored;
using Clock = std::chrono::steady_clock;

namespace {

// After a report has given the names back, the peer needs a moment to make
// its own objects; one pass of the reader is what a freshly posted request
// would wait at most.
constexpr auto PEER_SLOT_WAIT = std::chrono::milliseconds(1000);

// A report gives its objects back after its 20000 ms wait and a few lock
// time-outs at the most; this only bounds a request held behind it.
constexpr auto REPORT_END_LIMIT = std::chrono::milliseconds(2 * USB_MEM_SHARED_TIMEOUT_MS);

// Requests that stop the data thread, and with it a report that it runs.
bool endsDataThread(Request request) {
    return request == Request::STOP_LISTENING || request == Request::STOP;
}

bool readsBusId(Request request) {
    return request == Request::DEVICE_ATTACH || request == Request::DEVICE_UNBIND ||
           request == Request::DEVICE_UNBIND_FORCE;
}

} // namespace

Response* NameSharing::responseSlot(Request request) {
    const auto deadline = Clock::now() + REPORT_END_LIMIT;
    Clock::time_point gracedRelease{};
    for (;;) {
        Response* resp = nullptr;
        if (findResponse(resp)) {
            // The reader took this request only because the report's "response"
            // existed; the peer can make its own only once the report is over.
            if (endsDataThread(request)) {
                cutPendingReportShort();
            }
            if (!waitUntilReleased(deadline)) {
                return nullptr;
            }
            continue;
        }
        if ((resp && peerObjectsPresent(request)) || !awaitPeerObjects(request, gracedRelease)) {
            return resp;
        }
    }
}

NameSharing::PeerBusId NameSharing::peerBusId() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto [busid, count] = m_Writer.find<SharedString>(USB_MEM_SHARED_BUSID_NAME);
    auto memory = m_Writer();
    if (count == 0 || m_Report.holds(busid) || !memory) {
        return {};
    }
    auto text = copyBusId(*busid, {memory->get_address(), memory->get_size()});
    if (!text) {
        return {PeerBusId::State::INVALID, {}};
    }
    return {PeerBusId::State::FOUND, std::move(*text)};
}

bool NameSharing::findResponse(Response*& resp) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    auto [found, count] = m_Writer.find<Response>(USB_MEM_SHARED_RESP_NAME);
    resp = count != 0 ? found : nullptr;
    return resp != nullptr && resp == m_Report.response;
}

bool NameSharing::peerObjectsPresent(Request request) {
    // The peer makes them one after the other, in either order.
    return m_Writer.find<Response>(USB_MEM_SHARED_RESP_NAME).second != 0 &&
           (!readsBusId(request) ||
            m_Writer.find<SharedString>(USB_MEM_SHARED_BUSID_NAME).second != 0);
}

bool NameSharing::awaitPeerObjects(Request request, Clock::time_point& gracedRelease) {
    // The report may have let go before this request was looked at: the
    // grace runs from its release, whichever the listen thread saw first.
    // One wait per release, so that a wait that fails at once cannot spin.
    Clock::time_point released;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        released = m_LastRelease;
    }
    const auto left = released + PEER_SLOT_WAIT - Clock::now();
    if (released == gracedRelease || left <= Clock::duration::zero()) {
        return false;
    }
    gracedRelease = released;
    m_Writer.wait(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                  [&] { return peerObjectsPresent(request); });
    return true;
}

bool NameSharing::waitUntilReleased(Clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    return m_Changed.wait_until(lock, deadline, [this] { return !m_Report.response; });
}

void NameSharing::cutPendingReportShort() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Report.response) {
            return;
        }
        m_CutShort = true;
    }
    wakeRunningReport();
}

bool NameSharing::report(const std::string& busId, const std::function<void()>& announce) {
    if (!enterReport()) {
        return false;
    }
    try {
        announce();
        m_Writer.construct<Request>(USB_MEM_SHARED_CLIENT_DEROVORED_REQ_NAME,
                                    Request::DEVICE_ATTACHED);
        bool complete = false;
        {
            // A look-up on the request side and the test whether it found one
            // of these cannot be split from their making.
            std::lock_guard<std::mutex> lock(m_Mutex);
            complete = createObjects(busId);
        }
        m_Broadcast();
        if (complete) {
            awaitAnswer();
        }
    } catch (const std::exception& e) {
        SPDLOG_ERROR("failed to send request 'DEVICE_ATTACHED', error: {}", e.what());
    } catch (...) {
        SPDLOG_ERROR("failed to send request 'DEVICE_ATTACHED'");
    }
    leaveReport();
    return true;
}

bool NameSharing::enterReport() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Closed) {
        return false;
    }
    m_ReportRunning = true;
    m_CutShort = false;
    return true;
}

bool NameSharing::createObjects(const std::string& busId) {
    m_Report.response = m_Writer.construct<Response>(USB_MEM_SHARED_RESP_NAME, Response::NONE);
    m_Report.busid = ReportBusId::make(m_Writer, busId);
    return m_Report.response != nullptr && m_Report.busid;
}

void NameSharing::awaitAnswer() {
    // Only this thread changes the objects while the report runs.
    Response* const response = m_Report.response;
    m_Writer.wait(USB_MEM_SHARED_TIMEOUT_MS,
                  [&] { return loadShared(response) != Response::NONE || stopsWaiting(); });
}

void NameSharing::leaveReport() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Report.response) {
            destroyOwnValue(m_Writer, USB_MEM_SHARED_RESP_NAME, m_Report.response);
            m_LastRelease = Clock::now();
        }
        if (m_Report.busid) {
            m_Report.busid->remove(m_Writer);
        }
        m_Report = Objects{};
        m_ReportRunning = false;
    }
    m_Changed.notify_all();
}

void NameSharing::abandonReports() {
    m_Abandoned = true;
    wakeRunningReport();
}

void NameSharing::closeToReports() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Closed = true;
    }
    wakeRunningReport();
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait(lock, [this] { return !m_ReportRunning; });
}

void NameSharing::wakeRunningReport() {
    // A report that starts later sees the flags when it looks at them first.
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_ReportRunning) {
            return;
        }
    }
    // Through the segment's "mutex" before the wake-up: a report that tested
    // its flags before they were set holds "mutex" until it waits on "cond",
    // so it is waiting by the time the wake-up comes.
    m_Writer.wait(0, [] { return true; });
    m_Broadcast();
}

} // namespace telvaron::periphery
