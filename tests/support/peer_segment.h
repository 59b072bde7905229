#pragma once

#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/p_interface.h"
#include "derovored/usbip/usbdevice.h"

#include <boost/interprocess/managed_shared_memory.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvaron::test {

using derovored::Request;
using derovored::Response;
using derovored::USBDevice;

// The service's peer, as the tests play it: it owns the segment
// "zedovevez-ori-vodur", posts requests with their "response" and "busid",
// waits on "cond" for answers, reads "usb-flash-devices" and answers the
// service's DEVICE_ATTACHED reports. Built on the shared-memory library
// directly, not on the service's own wrappers.
class TestPeer {
public:
    static constexpr size_t DEFAULT_SIZE = 65536;
    static constexpr const char* SEGMENT = "zedovevez-ori-vodur";

    // Object names as the tests spell them.
    static constexpr const char* RESPONSE = "response";
    static constexpr const char* BUSID = "busid";
    static constexpr const char* REQUEST = "streaming-request";
    static constexpr const char* REPORT = "client-periphery-request";
    static constexpr const char* DEVICES = "usb-flash-devices";

    struct open_t {};
    // Replaces any segment of that name by a fresh one with "cond" and "mutex".
    explicit TestPeer(size_t size = DEFAULT_SIZE);
    // Maps the segment that another peer made.
    explicit TestPeer(open_t);
    // Removes the segment's name when this peer made it.
    ~TestPeer();
    TestPeer(const TestPeer&) = delete;
    TestPeer& operator=(const TestPeer&) = delete;

    // "response" = NONE (unless !withResponse), "busid" when given, then
    // "streaming-request" = code, then wakes the waiters on "cond". False
    // when one of them could not be made.
    bool post(int code, const std::optional<std::string>& busId = std::nullopt,
              bool withResponse = true);
    bool post(Request code, const std::optional<std::string>& busId = std::nullopt,
              bool withResponse = true) {
        return post(static_cast<int>(code), busId, withResponse);
    }

    bool createResponse(Response value = Response::NONE);
    bool createBusId(const std::string& busId);
    // "busid" as the bytes of a string object that `craft` writes, as a
    // hostile peer may: the bytes lie in the segment, so that a header may
    // point relative to itself. destroy(BUSID) removes it without reading it
    // as a string; busId() must not read it.
    bool createCraftedBusId(const std::function<void(unsigned char* bytes)>& craft);
    bool createRequest(int code);

    // Rewrites the bytes of the named object in place, as any process that
    // maps the segment can, whatever its type; false when it is missing.
    bool rewrite(const std::string& name,
                 const std::function<void(unsigned char* bytes, size_t size)>& craft);
    // Destroys the named object as plain bytes, without reading it as what
    // it claims to be; false when it is missing.
    bool destroyBytes(const std::string& name);

    std::optional<Response> response();
    std::optional<std::string> busId();
    std::optional<int> request();
    std::optional<int> report();
    std::optional<std::vector<USBDevice>> devices();

    // The names of all named objects in the segment, in the library's order.
    std::vector<std::string> names();
    // Where "mutex" lies, counted from the start of the segment.
    size_t mutexOffset() const;
    // Where the segment lies in this process.
    const unsigned char* segmentBegin() const;
    size_t segmentSize() const;

    // Destroys the named object of the catalogue above; false when absent.
    bool destroy(const std::string& name);
    bool exists(const std::string& name);

    // Waits until "response" holds an answer (neither NONE nor IN_PROGRESS);
    // returns the value it holds then (nullopt: no "response").
    std::optional<Response> awaitAnswer(std::chrono::milliseconds limit);
    // True when "cond" is signalled within `limit`. `waiting`, when given,
    // runs under "mutex" right before the wait.
    bool awaitNotification(std::chrono::milliseconds limit,
                           const std::function<void()>& waiting = {});
    // post() made while holding "mutex", then awaitNotification(): the
    // service cannot take the request, and so cannot answer it, before the
    // peer waits, so the answer's signal is never missed.
    bool postAndAwaitNotification(Request code, std::chrono::milliseconds limit);
    // True once the object exists (or, for awaitGone, no longer exists).
    bool awaitExists(const std::string& name, std::chrono::milliseconds limit);
    bool awaitGone(const std::string& name, std::chrono::milliseconds limit);

    // Waits on "cond" under "mutex" in slices of `slice`, as a peer waits for
    // an answer, and never returns: the process is meant to die meanwhile.
    // `waiting` runs once, under "mutex", right before the first wait.
    [[noreturn]] void waitForever(std::chrono::milliseconds slice,
                                  const std::function<void()>& waiting);

    // Writes `value` into the existing "response" and wakes every waiter.
    bool answer(Response value);
    void notifyAll();

    // Holds the segment's "mutex" while the result lives: the service's
    // reader then cannot start or end its wait.
    boost::interprocess::scoped_lock<boost::interprocess::interprocess_mutex> holdMutex() {
        return boost::interprocess::scoped_lock<boost::interprocess::interprocess_mutex>(*m_Mutex);
    }

    // Takes room in the segment so that about `bytes` stay free, until
    // releaseRoom() gives it back.
    void leaveFree(size_t bytes);
    void releaseRoom();
    size_t freeMemory();

    // The bytes of a string object, for a crafted one.
    struct StringBytes {
        alignas(derovored::SharedString) unsigned char bytes[sizeof(derovored::SharedString)];
    };

    // Replaces the peer's own "cond" or "mutex" by `bytes` zeroed bytes under
    // the same name, as a peer that got its size wrong makes it; the peer
    // uses that one no more. Where the new object lies, counted from the
    // start of the segment; nullopt for another name or no room.
    std::optional<size_t> remakeAsBytes(const std::string& name, size_t bytes);

private:
    template <typename T> struct Typed { using type = T; };
    // Calls visit(Typed<T>{}) with the type of the named object.
    template <typename Visit> bool visitNamed(const std::string& name, Visit&& visit);
    template <typename Pred> bool waitUntil(Pred&& pred, std::chrono::milliseconds limit);

    std::unique_ptr<boost::interprocess::managed_shared_memory> m_Segment;
    boost::interprocess::interprocess_condition* m_Cond = nullptr;
    boost::interprocess::interprocess_mutex* m_Mutex = nullptr;
    bool m_Owner = false;
    bool m_CraftedBusId = false;
    void* m_Room = nullptr;
};

// "NONE", "UNKNOW_REQUEST", ... and back; unknown text gives nullopt.
std::string responseName(Response value);
std::optional<Response> responseFromName(const std::string& name);

// Writes `value` over the segment's size as its header records it, as any
// process that maps the segment can: over the one 8-byte word of the header
// that holds that size. False unless exactly one word there holds it.
bool overwriteRecordedSize(boost::interprocess::managed_shared_memory& segment,
                           std::uint64_t value);

} // namespace telvaron::test
