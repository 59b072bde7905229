#include "derovored/common/communicator/segment_checks.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <limits>

namespace telvaron::interproc {

namespace bip = boost::interprocess;
using boost::interprocess::interprocess_exception;
using boost::interprocess::managed_shared_memory;

namespace {

// The size of the shared-memory object behind the name.
size_t objectSize(const std::string& name) {
    bip::offset_t size = 0;
    if (!bip::shared_memory_object(bip::open_only, name.c_str(), bip::read_only).get_size(size)) {
        throw interprocess_exception(bip::error_info(bip::system_error_code()));
    }
    return static_cast<size_t>(size);
}

[[noreturn]] void refuse(const std::string& what) {
    throw interprocess_exception(bip::error_info(bip::corrupted_error), what.c_str());
}

[[noreturn]] void refuseShort(const std::string& name, size_t real, size_t needed) {
    refuse("segment " + name + " is shorter than its header says (" + std::to_string(real) +
           " of " + std::to_string(needed) + " bytes)");
}

// a + b, or the largest size where that would wrap: no object is longer.
size_t saturatedSum(size_t a, size_t b) {
    return b > std::numeric_limits<size_t>::max() - a ? std::numeric_limits<size_t>::max() : a + b;
}

} // namespace

// A segment cut short after it was made keeps the size it had in its header,
// and the library walks its index past the end of the object. The recorded
// size is read only from an object that holds the header, and is compared
// without a sum: any value is possible there, and a sum could wrap to a small
// one.
void requireWholeSegment(const managed_shared_memory& segment, const std::string& name) {
    const size_t real = objectSize(name);
    const auto* start = static_cast<const char*>(segment.get_address());
    const auto* manager = segment.get_segment_manager();
    const auto offset = static_cast<size_t>(reinterpret_cast<const char*>(manager) - start);
    const size_t smallest = offset + managed_shared_memory::segment_manager::get_min_size();
    if (real < smallest) {
        refuseShort(name, real, smallest);
    }
    const size_t recorded = manager->get_size();
    if (recorded > real - offset) {
        refuseShort(name, real, saturatedSum(offset, recorded));
    }
}

// The index keeps each object's size in bytes; a look-up as bytes gives it
// whole, where one as the type would round it down to a count of objects.
void requireOneOrNone(managed_shared_memory& segment, const std::string& name,
                      const std::string& object, size_t bytes, const char* type) {
    const auto held = segment.find<unsigned char>(object.c_str());
    if (held.first && held.second != bytes) {
        refuse("segment " + name + " holds a '" + object + "' of " + std::to_string(held.second) +
               " bytes, not one " + type + " of " + std::to_string(bytes));
    }
}

} // namespace telvaron::interproc
