// needs: derovored/common/request_handler/request_handler_i.h
// derovored/client/tvpc_console_sink.cpp
#include "bench/bench_design_pump.h"

#include "derovored/client/tvpc_console_sink.h"
#include "derovored/common/include/p_interface.h"
#include "derovored/common/include/shared_access.h"
#include "derovored/common/include/shm_names.h"
#include "derovored/common/request_handler/request_handler_i.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace telvaron::bench {

namespace {

using derovored::Request;
using derovored::RequestHandlerInterface;
using derovored::Response;
using derovored::storeShared;

// What the service's handler does for a request that the engine has no part
// in: find "response", mark it in progress, answer, log, wake the peer.
class DesignPump : public RequestHandlerInterface<Request> {
public:
    // Built only after runDesignPump has set USB_MEM_SHARED_NAME, so the handler works on this
    // process's own segment.
    DesignPump()
        : RequestHandlerInterface<Request>(derovored::USB_MEM_SHARED_STREAMING_REQ_NAME.c_str(),
                                           true) {}
    // Stops, then waits, so no pump thread still calls process() once the handler is destroyed.
    ~DesignPump() override {
        stop();
        wait();
    }
    DesignPump(const DesignPump&) = delete;
    DesignPump& operator=(const DesignPump&) = delete;

private:
    void process(void* event, size_t) override {
        // Copied out at once; only the code is read and the size is ignored.
        const Request request = *static_cast<const Request*>(event);
        SPDLOG_INFO("processing new request: {}", static_cast<int>(request));
        auto [resp, count] = m_Writer.find<Response>(derovored::USB_MEM_SHARED_RESP_NAME);
        // A request without a response is dropped: nothing is answered and nobody is woken, so the
        // peer waits out its limit.
        if (count == 0) {
            SPDLOG_ERROR("failed to find '{}' field, skipping request",
                         derovored::USB_MEM_SHARED_RESP_NAME);
            return;
        }
        // Set first for every request, STOP included. The peer's answered() does not count
        // IN_PROGRESS, so after a STOP the peer sees no answer.
        storeShared(resp, Response::IN_PROGRESS);
        if (request == Request::STOP) {
            // As the service's STOP: never answered.
            stop();
            return;
        }
        // Every other request, CHECK_DEVICE among them, gets UNKNOW_REQUEST, which
        // DesignFloor::ready() and roundTrip() take as the answer.
        storeShared(resp, Response::UNKNOW_REQUEST);
        SPDLOG_INFO("response: {}", "UNKNOW_REQUEST");
        // Wakes the peer's exchange() wait, whose loop rereads "response" under the mutex before
        // each wait.
        m_Writer.notify_all();
    }
};

// The service's sinks, level, pattern and flush period.
void installServiceLogger(const std::string& logFile) {
    using DailyFile =
        spdlog::sinks::daily_file_sink<std::mutex, spdlog::sinks::daily_filename_calculator>;
    using Console = spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>;
    std::vector<spdlog::sink_ptr> sinks{
        std::make_shared<periphery::ConsoleSink>(std::make_shared<Console>(), stdout),
        std::make_shared<DailyFile>(logFile, 23, 59)};
    auto logger =
        std::make_shared<spdlog::logger>("tv-periphery-client", sinks.begin(), sinks.end());
    logger->set_level(spdlog::level::info);
    logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%t] [%s:%#] [%l] %v");
    spdlog::set_default_logger(logger);
    // File lines can reach disk up to a minute late; spdlog::shutdown() at the end of
    // runDesignPump flushes the rest.
    spdlog::flush_every(std::chrono::minutes(1));
}

} // namespace

int runDesignPump(const std::string& segmentName, const std::string& logFile) {
    try {
        // This process's own segment; set before anything maps it.
        derovored::USB_MEM_SHARED_NAME = segmentName;
        installServiceLogger(logFile);
        DesignPump pump;
        pump.start();
        // Returns once the stop() called while handling a STOP has ended the pump; the destructor
        // then stops and waits again.
        pump.wait();
    } catch (const std::exception& e) {
        SPDLOG_ERROR("Exception: {}", e.what());
        return 1;
    }
    spdlog::shutdown();
    return 0;
}

} // namespace telvaron::bench
