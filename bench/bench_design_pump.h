#pragma once

#include <string>

// The service's request pump without the USB engine: the same reader and
// listen threads, the same log lines through a logger set up as the
// service's, and a handler that answers CHECK_DEVICE as the service does.
namespace telvaron::bench {

// Runs the pump on the segment `segmentName`, which the peer has made, until
// a STOP is handled; logs to the console and, daily, to `logFile`. The exit
// status: 0 after a STOP, 1 when the pump could not start.
int runDesignPump(const std::string& segmentName, const std::string& logFile);

} // namespace telvaron::bench
