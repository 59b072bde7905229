/*
 * Plays the client side of the service's shared-memory protocol in tests. A TestPeer creates or
 * opens the named managed segment, which holds an interprocess mutex and condition under the names
 * "cond" and "mutex". Requests are posted by constructing named objects and then notifying the
 * condition, and results are read back by name with atomic loads. Waits either sleep on the shared
 * condition in WAIT_SLICE steps under the mutex or poll by name. Further methods corrupt the
 * segment on purpose: raw byte rewrites, crafted bus IDs, reserved memory and sync objects
 * replaced by byte arrays.
 */
#include "tests/support/peer_segment.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <thread>
#include <utility>

namespace telvaron::test {

namespace bip = boost::interprocess;
using derovored::SharedString;
using derovored::SharedUSBDeviceVector;

namespace {

// Short slices, so that a notification sent between a look and the wait
// (signals are sent without "mutex") costs at most one slice.
constexpr auto WAIT_SLICE = std::chrono::milliseconds(20);

template <typename T> T loadCode(const T* value) {
    T result;
    // Acquire load, paired with storeCode's release store, so a code written in one process is
    // read whole in the other.
    __atomic_load(value, &result, __ATOMIC_ACQUIRE);
    return result;
}

template <typename T> void storeCode(T* value, T newValue) {
    __atomic_store(value, &newValue, __ATOMIC_RELEASE);
}

// responseName falls back to the number, so an unlisted value 7 prints "7"; responseFromName gives
// nullopt for unknown or differently cased text.
constexpr std::array<std::pair<Response, const char*>, 5> RESPONSE_NAMES{{
    {Response::NONE, "NONE"},
    {Response::UNKNOW_REQUEST, "UNKNOW_REQUEST"},
    {Response::FAILED, "FAILED"},
    {Response::IN_PROGRESS, "IN_PROGRESS"},
    {Response::SUCCESS, "SUCCESS"},
}};

} // namespace

std::string responseName(Response value) {
    for (const auto& [code, name] : RESPONSE_NAMES) {
        if (code == value) {
            return name;
        }
    }
    return std::to_string(static_cast<int>(value));
}

std::optional<Response> responseFromName(const std::string& text) {
    for (const auto& [code, name] : RESPONSE_NAMES) {
        if (text == name) {
            return code;
        }
    }
    return std::nullopt;
}

TestPeer::TestPeer(size_t size) : m_Owner(true) {
    // A segment left from an earlier run would make create_only throw, so the name is removed
    // first; unrestricted permissions let a process of any user open it.
    bip::shared_memory_object::remove(SEGMENT);
    bip::permissions everyone;
    everyone.set_unrestricted();
    m_Segment = std::make_unique<bip::managed_shared_memory>(bip::create_only, SEGMENT, size,
                                                             nullptr, everyone);
    m_Cond = m_Segment->construct<bip::interprocess_condition>("cond")();
    m_Mutex = m_Segment->construct<bip::interprocess_mutex>("mutex")();
}

TestPeer::TestPeer(open_t) {
    m_Segment = std::make_unique<bip::managed_shared_memory>(bip::open_only, SEGMENT);
    // find_or_construct uses the sync objects already in the segment and makes them only when
    // absent.
    m_Cond = m_Segment->find_or_construct<bip::interprocess_condition>("cond")();
    m_Mutex = m_Segment->find_or_construct<bip::interprocess_mutex>("mutex")();
}

TestPeer::~TestPeer() {
    // The mapping is dropped before the name is removed, and only the creating peer removes it.
    m_Segment.reset();
    if (m_Owner) {
        bip::shared_memory_object::remove(SEGMENT);
    }
}

bool TestPeer::post(int code, const std::optional<std::string>& busId, bool withResponse) {
    // Created in the order response, bus ID, request, so the request appears last; a failure
    // returns false and leaves the objects made before it in place.
    if (withResponse && !createResponse()) {
        return false;
    }
    if (busId && !createBusId(*busId)) {
        return false;
    }
    if (!createRequest(code)) {
        return false;
    }
    // The service's reader need not wait for its next pass.
    notifyAll();
    return true;
}

bool TestPeer::createResponse(Response value) {
    try {
        // construct throws when the name exists or the segment lacks room; both give false.
        m_Segment->construct<Response>(RESPONSE)(value);
        return true;
    } catch (const bip::interprocess_exception&) {
        return false;
    }
}

bool TestPeer::createBusId(const std::string& busId) {
    try {
        // Built in the segment with its allocator from data and size, so embedded NUL bytes are
        // kept.
        m_Segment->construct<SharedString>(BUSID)(
            busId.data(), busId.size(),
            derovored::SharedStringAlloc(m_Segment->get_segment_manager()));
        return true;
    } catch (const bip::interprocess_exception&) {
        return false;
    }
}

bool TestPeer::createCraftedBusId(const std::function<void(unsigned char* bytes)>& craft) {
    try {
        auto* object = m_Segment->construct<StringBytes>(BUSID)();
        // From now on exists() and destroy() treat the bus ID as StringBytes.
        craft(object->bytes);
        m_CraftedBusId = true;
        return true;
    } catch (const bip::interprocess_exception&) {
        return false;
    }
}

bool TestPeer::createRequest(int code) {
    try {
        m_Segment->construct<int>(REQUEST)(code);
        return true;
    } catch (const bip::interprocess_exception&) {
        return false;
    }
}

std::optional<Response> TestPeer::response() {
    auto* value = m_Segment->find<Response>(RESPONSE).first;
    // nullopt when the object does not exist.
    return value ? std::optional<Response>(loadCode(value)) : std::nullopt;
}

std::optional<std::string> TestPeer::busId() {
    auto* value = m_Segment->find<SharedString>(BUSID).first;
    return value ? std::optional<std::string>(std::string(value->begin(), value->end()))
                 : std::nullopt;
}

std::optional<int> TestPeer::request() {
    auto* value = m_Segment->find<int>(REQUEST).first;
    return value ? std::optional<int>(loadCode(value)) : std::nullopt;
}

std::optional<int> TestPeer::report() {
    auto* value = m_Segment->find<int>(REPORT).first;
    return value ? std::optional<int>(loadCode(value)) : std::nullopt;
}

std::optional<std::vector<USBDevice>> TestPeer::devices() {
    auto* vec = m_Segment->find<SharedUSBDeviceVector>(DEVICES).first;
    if (!vec) {
        return std::nullopt;
    }
    std::vector<USBDevice> result;
    for (const auto& device : *vec) {
        // Each shared element is converted through its call operator, in vector order.
        result.push_back(device());
    }
    return result;
}

template <typename Visit> bool TestPeer::visitNamed(const std::string& name, Visit&& visit) {
    // Maps each protocol name to the type stored under it; an unknown name returns false without
    // calling visit.
    if (name == RESPONSE) {
        return visit(Typed<Response>{});
    }
    if (name == BUSID) {
        return m_CraftedBusId ? visit(Typed<StringBytes>{}) : visit(Typed<SharedString>{});
    }
    if (name == DEVICES) {
        return visit(Typed<SharedUSBDeviceVector>{});
    }
    if (name == REQUEST || name == REPORT) {
        return visit(Typed<int>{});
    }
    return false;
}

bool TestPeer::rewrite(const std::string& name,
                       const std::function<void(unsigned char* bytes, size_t size)>& craft) {
    // The byte count of the object, as the library's index records it.
    auto [bytes, size] = m_Segment->find<unsigned char>(name.c_str());
    if (!bytes) {
        return false;
    }
    // craft may change any of the size bytes in place; a missing name gives false.
    craft(bytes, size);
    return true;
}

bool TestPeer::destroyBytes(const std::string& name) {
    const bool destroyed = m_Segment->destroy<unsigned char>(name.c_str());
    if (destroyed && name == BUSID) {
        m_CraftedBusId = false;
    }
    return destroyed;
}

bool TestPeer::destroy(const std::string& name) {
    // Destroyed as its protocol type; destroying the bus ID resets the crafted flag, so
    // SharedString is assumed again.
    const bool destroyed = visitNamed(name, [&](auto typed) {
        return m_Segment->destroy<typename decltype(typed)::type>(name.c_str());
    });
    if (destroyed && name == BUSID) {
        m_CraftedBusId = false;
    }
    return destroyed;
}

std::vector<std::string> TestPeer::names() {
    std::vector<std::string> result;
    for (auto it = m_Segment->named_begin(); it != m_Segment->named_end(); ++it) {
        result.emplace_back(it->name(), it->name_length());
    }
    return result;
}

size_t TestPeer::mutexOffset() const {
    // An offset from the segment base, not an address, since each process may map the segment
    // elsewhere.
    return static_cast<size_t>(reinterpret_cast<const char*>(m_Mutex) -
                               static_cast<const char*>(m_Segment->get_address()));
}

const unsigned char* TestPeer::segmentBegin() const {
    return static_cast<const unsigned char*>(m_Segment->get_address());
}

size_t TestPeer::segmentSize() const {
    return m_Segment->get_size();
}

bool TestPeer::exists(const std::string& name) {
    return visitNamed(name, [&](auto typed) {
        return m_Segment->find<typename decltype(typed)::type>(name.c_str()).first != nullptr;
    });
}

template <typename Pred> bool TestPeer::waitUntil(Pred&& pred, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The predicate runs under the mutex, and timed_wait releases it while sleeping; each wait
    // ends after at most WAIT_SLICE, so a limit of 100 ms allows about five slices before
    // returning false.
    bip::scoped_lock<bip::interprocess_mutex> lock(*m_Mutex);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        const auto slice = boost::posix_time::microsec_clock::universal_time() +
                           boost::posix_time::milliseconds(WAIT_SLICE.count());
        m_Cond->timed_wait(lock, slice);
    }
    return true;
}

std::optional<Response> TestPeer::awaitAnswer(std::chrono::milliseconds limit) {
    // The wait's result is ignored: after a timeout the current value comes back, which may still
    // be NONE or IN_PROGRESS, or nullopt without a response slot.
    waitUntil(
        [this] {
            auto* value = m_Segment->find<Response>(RESPONSE).first;
            if (!value) {
                return false;
            }
            const Response current = loadCode(value);
            return current != Response::NONE && current != Response::IN_PROGRESS;
        },
        limit);
    return response();
}

bool TestPeer::awaitNotification(std::chrono::milliseconds limit,
                                 const std::function<void()>& waiting) {
    // waiting runs with the mutex held, just before the wait; the result is false only when the
    // wait timed out.
    bip::scoped_lock<bip::interprocess_mutex> lock(*m_Mutex);
    if (waiting) {
        waiting();
    }
    return m_Cond->timed_wait(lock, boost::posix_time::microsec_clock::universal_time() +
                                        boost::posix_time::milliseconds(limit.count()));
}

bool TestPeer::postAndAwaitNotification(Request code, std::chrono::milliseconds limit) {
    // Posting under the mutex means the wait starts before this peer releases it; false when the
    // post fails, otherwise timed_wait's result.
    bip::scoped_lock<bip::interprocess_mutex> lock(*m_Mutex);
    if (!post(code)) {
        return false;
    }
    return m_Cond->timed_wait(lock, boost::posix_time::microsec_clock::universal_time() +
                                        boost::posix_time::milliseconds(limit.count()));
}

bool TestPeer::awaitExists(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls by name every WAIT_SLICE without the mutex.
    while (!exists(name)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(WAIT_SLICE);
    }
    return true;
}

bool TestPeer::awaitGone(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (exists(name)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(WAIT_SLICE);
    }
    return true;
}

void TestPeer::waitForever(std::chrono::milliseconds slice, const std::function<void()>& waiting) {
    bip::scoped_lock<bip::interprocess_mutex> lock(*m_Mutex);
    // Never returns: after waiting runs once under the mutex, the loop keeps waiting in slices and
    // retakes the mutex after each.
    waiting();
    for (;;) {
        m_Cond->timed_wait(lock, boost::posix_time::microsec_clock::universal_time() +
                                     boost::posix_time::milliseconds(slice.count()));
    }
}

bool TestPeer::answer(Response value) {
    auto* slot = m_Segment->find<Response>(RESPONSE).first;
    if (!slot) {
        return false;
    }
    // A release store followed by a wakeup; false when there is no response slot.
    storeCode(slot, value);
    notifyAll();
    return true;
}

void TestPeer::notifyAll() {
    m_Cond->notify_all();
}

size_t TestPeer::freeMemory() {
    return m_Segment->get_free_memory();
}

void TestPeer::leaveFree(size_t bytes) {
    // Allocation headers take a few bytes more than asked for.
    constexpr size_t HEADER_ROOM = 64;
    // The old reservation is freed first. Example: 10000 bytes free and bytes = 1000 reserve 10000
    // - 1000 - 64 = 8936; with 1064 or fewer free, nothing is reserved.
    releaseRoom();
    const size_t free = m_Segment->get_free_memory();
    if (free > bytes + HEADER_ROOM) {
        m_Room = m_Segment->allocate(free - bytes - HEADER_ROOM, std::nothrow);
    }
}

void TestPeer::releaseRoom() {
    if (m_Room) {
        m_Segment->deallocate(m_Room);
        m_Room = nullptr;
    }
}

std::optional<size_t> TestPeer::remakeAsBytes(const std::string& name, size_t bytes) {
    // Only "cond" and "mutex" can be remade; the pointer to the destroyed object is cleared.
    if (name == "cond") {
        m_Segment->destroy<bip::interprocess_condition>("cond");
        m_Cond = nullptr;
    } else if (name == "mutex") {
        m_Segment->destroy<bip::interprocess_mutex>("mutex");
        m_Mutex = nullptr;
    } else {
        return std::nullopt;
    }
    // A zero-filled array of `bytes` bytes under the same name; the result is its offset from the
    // segment start, or nullopt when it cannot be allocated.
    auto* object = m_Segment->construct<unsigned char>(name.c_str(), std::nothrow)[bytes](0);
    if (!object) {
        return std::nullopt;
    }
    return static_cast<size_t>(object - segmentBegin());
}

// Searches the 8-byte words from the segment start to the end of the segment manager for the
// manager's recorded size and overwrites that word with value. It needs exactly one match: none,
// or two or more, leave memory untouched and return false.
bool overwriteRecordedSize(bip::managed_shared_memory& segment, std::uint64_t value) {
    using Manager = bip::managed_shared_memory::segment_manager;
    const std::uint64_t recorded = segment.get_segment_manager()->get_size();
    auto* begin = static_cast<unsigned char*>(segment.get_address());
    auto* end = reinterpret_cast<unsigned char*>(segment.get_segment_manager()) + sizeof(Manager);
    unsigned char* found = nullptr;
    for (auto* word = begin; word + sizeof(value) <= end; word += sizeof(value)) {
        std::uint64_t held = 0;
        std::memcpy(&held, word, sizeof(held));
        if (held == recorded) {
            if (found) {
                return false;
            }
            found = word;
        }
    }
    if (!found) {
        return false;
    }
    std::memcpy(found, &value, sizeof(value));
    return true;
}

} // namespace telvaron::test
