#pragma once

#include <boost/interprocess/managed_shared_memory.hpp>

#include <string>

namespace telvaron::interproc {

// Checks of a segment that any local process may have written, made before
// the segment is used. Each throws interprocess_exception, whose text names
// the segment and what is wrong with it.

// The segment's object must hold the size that its header records, so that
// nothing is looked up past its end.
void requireWholeSegment(const boost::interprocess::managed_shared_memory& segment,
                         const std::string& name);

} // namespace telvaron::interproc
