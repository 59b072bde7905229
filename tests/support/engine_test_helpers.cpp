/*
 * Polling helpers for tests: eventually re-checks a condition every 2 ms until it holds or a
 * steady-clock deadline passes, and the log helpers scan LogCapture snapshots by message prefix.
 */
#include "tests/support/engine_test_helpers.h"

#include <filesystem>
#include <thread>

namespace telvaron::test {

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        // The condition is always checked at least once, so a limit of 0 still gives one check
        // before false.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool eventuallyLogged(const LogCapture& logs, const std::string& prefix) {
    return eventually([&] {
        // Each pass takes a fresh copy of all messages; rfind at position 0 is a prefix test.
        for (const auto& message : logs.messages())
            if (message.rfind(prefix, 0) == 0)
                return true;
        return false;
    });
}

std::string sourceFileOf(const LogCapture& logs, const std::string& prefix) {
    for (const auto& record : logs.records())
        if (record.message.rfind(prefix, 0) == 0)
            return std::filesystem::path(record.file).filename();
    return "<none>";
}

std::vector<std::string> busIdsOf(const std::vector<derovored::USBDevice>& devices) {
    std::vector<std::string> ids;
    for (const auto& device : devices)
        ids.push_back(device.busId);
    return ids;
}

} // namespace telvaron::test
