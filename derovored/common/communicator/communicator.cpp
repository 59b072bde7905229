/*
 * Makes or opens the named segment and the "cond" and "mutex" in it that both processes share, and
 * takes them down again. The creating side removes any segment of the same name and then makes
 * both objects. The opening side checks the segment, then finds or makes the objects under the
 * segment's own lock. Every notify, wait and typed look-up needs initialized(), so after
 * destroy_condition, destroy_mutex or close they do nothing.
 */
#include "derovored/common/communicator/communicator.h"
#include "derovored/common/communicator/segment_checks.h"

#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <stdexcept>
#include <string>

namespace telvaron::interproc {

namespace bip = boost::interprocess;
using derovored::COND_NAME;
using derovored::MUTEX_NAME;

// The peer maps the same objects.
static_assert(sizeof(interprocess_condition) == 48, "cond layout");
static_assert(sizeof(interprocess_mutex) == 40, "mutex layout");

// Namespace-scope definitions of the static members: the tags get their only definition here, and
// the size needs one wherever it is bound by reference.
const int Communicator::MAX_SHARED_MEMORY_SIZE;
const Communicator::create_t Communicator::create{};
const Communicator::open_t Communicator::open{};

Communicator::Communicator(const char* name, create_t, size_t sz) : m_Name(name) {
    // For example, sz 4097 throws before remove runs, so an existing segment of this name is left
    // in place.
    if (sz > static_cast<size_t>(MAX_SHARED_MEMORY_SIZE)) {
        throw std::runtime_error("Shared memory size is too large");
    }
    // Removing first lets create_only succeed even when a segment of this name is still there;
    // remove reports a failure only through its return value, which is not checked.
    bip::shared_memory_object::remove(m_Name.c_str());
    bip::permissions unrestricted;
    // Unrestricted permissions let a peer running as another user open the segment.
    unrestricted.set_unrestricted();
    m_SharedMemory = std::make_shared<managed_shared_memory>(bip::create_only, m_Name.c_str(), sz,
                                                             nullptr, unrestricted);
    m_Condition = m_SharedMemory->construct<interprocess_condition>(COND_NAME.c_str())();
    m_Mutex = m_SharedMemory->construct<interprocess_mutex>(MUTEX_NAME.c_str())();
}

Communicator::Communicator(const char* name, open_t) : m_Name(name) {
    m_SharedMemory = std::make_shared<managed_shared_memory>(bip::open_only, m_Name.c_str());
    requireWholeSegment(*m_SharedMemory, m_Name);
    // Under the segment's own lock, so that no peer that takes it makes
    // either object between its check and its use. Both are checked before
    // either is made: a refused segment is left as it was.
    auto findOrMake = [this] {
        requireOneOrNone(*m_SharedMemory, m_Name, COND_NAME, sizeof(interprocess_condition),
                         "interprocess_condition");
        requireOneOrNone(*m_SharedMemory, m_Name, MUTEX_NAME, sizeof(interprocess_mutex),
                         "interprocess_mutex");
        m_Condition =
            m_SharedMemory->find_or_construct<interprocess_condition>(COND_NAME.c_str())();
        m_Mutex = m_SharedMemory->find_or_construct<interprocess_mutex>(MUTEX_NAME.c_str())();
    };
    m_SharedMemory->atomic_func(findOrMake);
}

void Communicator::notify_one() {
    if (initialized()) {
        m_Condition->notify_one();
    }
}

void Communicator::notify_all() {
    if (initialized()) {
        m_Condition->notify_all();
    }
}

void Communicator::destroy_condition() {
    // Destroying by name takes the object out of the segment's index. Clearing the pointer makes
    // initialized() false, so later calls do nothing.
    if (m_Condition && m_SharedMemory) {
        m_SharedMemory->destroy<interprocess_condition>(COND_NAME.c_str());
        m_Condition = nullptr;
    }
}

void Communicator::destroy_mutex() {
    if (m_Mutex && m_SharedMemory) {
        m_SharedMemory->destroy<interprocess_mutex>(MUTEX_NAME.c_str());
        m_Mutex = nullptr;
    }
}

void Communicator::close() {
    destroy_condition();
    destroy_mutex();
    bip::shared_memory_object::remove(m_Name.c_str());
}

bool Communicator::ownerDied(const interprocess_exception& e) {
    return e.get_error_code() == bip::owner_dead_error ||
           e.get_error_code() == bip::not_recoverable;
}

boost::posix_time::ptime Communicator::deadlineAfter(size_t ms) {
    // Timed waits in Boost.Interprocess take an absolute UTC time; for example, ms 250 gives now
    // plus 0.25 s.
    return boost::posix_time::microsec_clock::universal_time() +
           boost::posix_time::milliseconds(static_cast<long>(ms));
}

} // namespace telvaron::interproc
