/*
 * Counts failures by their text. The first of each kind is logged at once; after that, at most one
 * line per period tells how many failures it covers. The destructor's flush reports any failures
 * that no line has covered yet.
 */
#include "derovored/common/communicator/repeated_failures.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace telvaron::interproc {

RepeatedFailures::~RepeatedFailures() {
    flush();
}

size_t RepeatedFailures::count(const std::string& text, Clock::time_point now) {
    const auto known = std::find_if(m_Kinds.begin(), m_Kinds.end(),
                                    [&text](const Kind& kind) { return kind.text == text; });
    if (known == m_Kinds.end()) {
        m_Kinds.push_back(Kind{text, now, 0});
        return 1;
    }
    ++known->unlogged;
    // With a 10 s period, failures at 0, 3 and 11 s return 1, 0, then 2. The line at 11 s covers
    // the failures at 3 and 11 s.
    if (now - known->lastLine < m_Period) {
        return 0;
    }
    known->lastLine = now;
    return std::exchange(known->unlogged, 0);
}

void RepeatedFailures::flush() {
    for (auto& kind : m_Kinds) {
        if (kind.unlogged > 0) {
            SPDLOG_WARN("bip exception: {} ({} failures since the last line)", kind.text,
                        kind.unlogged);
            kind.unlogged = 0;
        }
    }
}

} // namespace telvaron::interproc
