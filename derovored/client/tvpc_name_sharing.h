#pragma once

#include "derovored/client/tvpc_report_bus_id.h"
#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/p_interface.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace telvaron::periphery {

using telvaron::derovored::Request;
using telvaron::derovored::Response;
using telvaron::derovored::SharedString;

// The segment names "response" and "busid" belong to whoever makes them
// first: the peer, for each of its requests, or the DEVICE_ATTACHED report,
// which the data thread makes while the listen thread may be handling a
// request. This keeps the two apart: the request side never answers into the
// report's "response", never reads the report's "busid", and never holds a
// pointer to an object that the report is about to destroy. It also closes
// the segment to the report when the service stops.
//
// The service's lock order, kept here, where most of its locks meet:
//   1. m_Mutex of this class;
//   2. the segment's "mutex" (only in the communicator's waits);
//   3. the segment manager's own lock (every look-up, creation and
//      destruction, and the one-step making and removal of the report's
//      "busid"), innermost.
// A thread takes them only in this order and may skip any. m_Mutex and
// "mutex" are never held together: the waits on "cond" run without m_Mutex.
// The pump's queue mutex and the broadcast watchdog's mutex are leaves:
// nothing else is taken under them, and broadcasts run without either. No
// lock is held while a thread is joined.
class NameSharing {
public:
    // `broadcast` wakes every waiter on the segment's "cond".
    NameSharing(interproc::Communicator& writer, std::function<void()> broadcast)
        : m_Writer(writer), m_Broadcast(std::move(broadcast)) {}
    NameSharing(const NameSharing&) = delete;
    NameSharing& operator=(const NameSharing&) = delete;

    // Request side, on the listen thread.

    // The peer's own "response" for `request`, never the report's; null when
    // the peer has none. Waits behind a pending report, and briefly for the
    // peer's own objects after a report has given the names back.
    Response* responseSlot(Request request);

    struct PeerBusId {
        enum class State { FOUND, MISSING, INVALID };
        State state = State::MISSING;
        std::string text; // all of its characters, when found
    };
    // The peer's "busid", copied once; never the report's.
    PeerBusId peerBusId();

    // Report side, on the data thread.

    // The whole DEVICE_ATTACHED report for the bus ID: `announce` first, then
    // the request for the peer, "response" and "busid", the wait for the
    // peer's answer, and the removal of both. Nothing at all once closed:
    // false then.
    bool report(const std::string& busId, const std::function<void()>& announce);

    // Stop side.

    // Until resumeReports(), a pending report stops waiting for the peer, and
    // so does every later one.
    void abandonReports();
    void resumeReports() { m_Abandoned = false; }
    // From here on no report touches the segment: a pending one is cut short
    // and has removed its objects when this returns.
    void closeToReports();

private:
    struct Objects {
        Response* response = nullptr;
        std::optional<ReportBusId> busid;
        bool holds(const SharedString* object) const { return busid && busid->address() == object; }
    };

    // Request side.
    // Looks "response" up; true when it belongs to a pending report.
    bool findResponse(Response*& resp);
    // The peer's own objects that `request` reads, all there.
    bool peerObjectsPresent(Request request);
    // Waits for them while the grace after the last report's release lasts;
    // false when that release was `gracedRelease` already, or its grace is over.
    bool awaitPeerObjects(Request request, std::chrono::steady_clock::time_point& gracedRelease);
    // True once no report holds a "response", false when the deadline passes first.
    bool waitUntilReleased(std::chrono::steady_clock::time_point deadline);
    // STOP_LISTENING and STOP do not wait for the peer's answer to a report.
    void cutPendingReportShort();

    // Report side.
    // False once closed; otherwise the report runs until leaveReport().
    bool enterReport();
    // True when both objects exist and "busid" holds the bus ID.
    bool createObjects(const std::string& busId);
    void awaitAnswer();
    // Removes the report's objects and ends the report.
    void leaveReport();
    bool stopsWaiting() const { return m_Abandoned || m_CutShort || m_Closed; }

    // A pending report sees the flags just set.
    void wakeRunningReport();

    interproc::Communicator& m_Writer;
    const std::function<void()> m_Broadcast;
    std::mutex m_Mutex;
    // Signalled when a report gives its objects back and when it ends.
    std::condition_variable m_Changed;
    // The objects that the running report has made; they are the report's
    // until it ends, even when it failed half-way.
    Objects m_Report;
    bool m_ReportRunning = false;
    // When a report last gave "response" back: a request that the reader
    // took while the report held it may find no "response" of the peer's for
    // a moment after that.
    std::chrono::steady_clock::time_point m_LastRelease{};
    std::atomic<bool> m_Abandoned{false};
    // The running report only; the next one waits as usual.
    std::atomic<bool> m_CutShort{false};
    std::atomic<bool> m_Closed{false};
};

} // namespace telvaron::periphery
