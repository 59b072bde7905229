#pragma once

// The connection that the engine's listening road accepted last. The engine
// keeps that descriptor to itself; its "connection from HOST:PORT" line names
// the peer, and the descriptor is the socket of this process that is
// connected to that peer.

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <mutex>
#include <string>

namespace telvaron::test {

// A log sink that remembers the peer of the last "connection from" line.
class AcceptWatch : public spdlog::sinks::base_sink<std::mutex> {
public:
    // The descriptor of the last accepted connection on `localPort`, or -1
    // while none has been accepted.
    int lastAccepted(uint16_t localPort) const;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    mutable std::mutex m_peerMutex;
    std::string m_peer;
};

} // namespace telvaron::test
