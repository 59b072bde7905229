#include "derovored/common/communicator/repeated_failures.h"

namespace telvaron::interproc {

size_t RepeatedFailures::count(Clock::time_point now) {
    ++m_Unlogged;
    if (m_LastLine && now - *m_LastLine < m_Period) {
        return 0;
    }
    m_LastLine = now;
    const size_t covered = m_Unlogged;
    m_Unlogged = 0;
    return covered;
}

} // namespace telvaron::interproc
