#pragma once

#include <boost/interprocess/managed_shared_memory.hpp>

#include <cstddef>
#include <string>

namespace telvaron::interproc {

// Checks of a segment that any local process may have written, made before
// the segment is used. Each throws interprocess_exception, whose text names
// the segment and what is wrong with it.

// The segment's object must hold the size that its header records: a segment
// cut short after it was made is refused before its index is walked past the
// object's end. The index itself is not checked: a process that rewrites the
// recorded size or the index's own bytes can still send the library's look-ups
// past the end.
void requireWholeSegment(const boost::interprocess::managed_shared_memory& segment,
                         const std::string& name);

// The named object, when it exists, must be one object of `bytes` bytes, the
// size of `type`: one of another size would be read or written past its end.
// Run it under the segment's own lock, with the find-or-construct that
// follows, so that no process that takes that lock slips an object in between.
void requireOneOrNone(boost::interprocess::managed_shared_memory& segment, const std::string& name,
                      const std::string& object, size_t bytes, const char* type);

} // namespace telvaron::interproc
