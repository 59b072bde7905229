#include "derovored/common/communicator/communicator.h"

#include <boost/interprocess/permissions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace telvaron::interproc {

namespace bip = boost::interprocess;
using derovored::COND_NAME;
using derovored::MUTEX_NAME;

// The peer maps the same objects.
static_assert(sizeof(interprocess_condition) == 48, "cond layout");
static_assert(sizeof(interprocess_mutex) == 40, "mutex layout");

namespace {

// The size of the shared-memory object behind the name.
size_t objectSize(const std::string& name) {
    bip::offset_t size = 0;
    if (!bip::shared_memory_object(bip::open_only, name.c_str(), bip::read_only).get_size(size)) {
        throw interprocess_exception(bip::error_info(bip::system_error_code()));
    }
    return static_cast<size_t>(size);
}

// A segment cut short after it was made keeps the size it had in its header,
// and the library walks its index past the end of the object. Anyone can
// write the segment, so it is measured before anything is looked up in it.
void requireWholeSegment(const managed_shared_memory& segment, const std::string& name) {
    const size_t real = objectSize(name);
    const auto* start = static_cast<const char*>(segment.get_address());
    const auto* header = reinterpret_cast<const char*>(segment.get_segment_manager());
    const size_t smallest = static_cast<size_t>(header - start) +
                            managed_shared_memory::segment_manager::get_min_size();
    // The recorded size is read only from an object that holds the header.
    const size_t needed =
        real < smallest ? smallest : std::max<size_t>(smallest, segment.get_size());
    if (real < needed) {
        const std::string what = "segment " + name + " is shorter than its header says (" +
                                 std::to_string(real) + " of " + std::to_string(needed) + " bytes)";
        throw interprocess_exception(bip::error_info(bip::corrupted_error), what.c_str());
    }
}

} // namespace

const int Communicator::MAX_SHARED_MEMORY_SIZE;
const Communicator::create_t Communicator::create{};
const Communicator::open_t Communicator::open{};

Communicator::Communicator(const char* name, create_t, size_t sz) : m_Name(name) {
    if (sz > static_cast<size_t>(MAX_SHARED_MEMORY_SIZE)) {
        throw std::runtime_error("Shared memory size is too large");
    }
    bip::shared_memory_object::remove(m_Name.c_str());
    bip::permissions unrestricted;
    unrestricted.set_unrestricted();
    m_SharedMemory = std::make_shared<managed_shared_memory>(bip::create_only, m_Name.c_str(), sz,
                                                             nullptr, unrestricted);
    m_Condition = m_SharedMemory->construct<interprocess_condition>(COND_NAME.c_str())();
    m_Mutex = m_SharedMemory->construct<interprocess_mutex>(MUTEX_NAME.c_str())();
}

Communicator::Communicator(const char* name, open_t) : m_Name(name) {
    m_SharedMemory = std::make_shared<managed_shared_memory>(bip::open_only, m_Name.c_str());
    requireWholeSegment(*m_SharedMemory, m_Name);
    m_Condition = m_SharedMemory->find_or_construct<interprocess_condition>(COND_NAME.c_str())();
    m_Mutex = m_SharedMemory->find_or_construct<interprocess_mutex>(MUTEX_NAME.c_str())();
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
    return boost::posix_time::microsec_clock::universal_time() +
           boost::posix_time::milliseconds(static_cast<long>(ms));
}

} // namespace telvaron::interproc
