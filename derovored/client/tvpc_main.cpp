#include "derovored/client/tvpc_console_sink.h"
#include "derovored/client/tvpc_instance_lock.h"
#include "derovored/client/tvpc_process_setup.h"
#include "derovored/client/tvpc_request_handler.h"
#include "derovored/common/include/shm_names.h"

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using telvaron::derovored::Request;
using telvaron::derovored::USB_MEM_SHARED_NAME;
using telvaron::periphery::blockSigpipe;
using telvaron::periphery::ConsoleSink;
using telvaron::periphery::InstanceLock;
using telvaron::periphery::openClosedStandardStreams;
using telvaron::periphery::RequestHandler;
using telvaron::periphery::runShellCommand;

namespace {

constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_START_FAILED = 1;
// The peer removed the segment or made it anew: a supervisor restarts the
// service on the new one.
constexpr int EXIT_SEGMENT_LOST = 1;

} // namespace

static std::shared_ptr<RequestHandler> m_requestHandler;

int load_drivers() {
    const int ret = setuid(0);
    if (ret != 0) {
        return ret;
    }
    return runShellCommand("modprobe usbip-core && modprobe usbip-host && modprobe vhci-hcd");
}

// The remote port from its command-line text: an unsigned decimal number by
// the rules of std::stoul (leading blanks and a sign accepted, text after the
// digits ignored), keeping its low 16 bits, so "-1" gives 65535. Text without
// a number, or one beyond unsigned long, throws with the text "stoul".
static uint16_t port_from_argument(const std::string& text) {
    return static_cast<uint16_t>(std::stoul(text));
}

static void init_logger() {
    std::vector<spdlog::sink_ptr> sinks;
    sinks.push_back(std::make_shared<ConsoleSink>(
        std::make_shared<spdlog::sinks::ansicolor_stdout_sink<spdlog::details::console_mutex>>(),
        stdout));
    sinks.push_back(
        std::make_shared<
            spdlog::sinks::daily_file_sink<std::mutex, spdlog::sinks::daily_filename_calculator>>(
            "/var/log/Telvaron/tv_derovored.log", 23, 59));
    auto combined_logger =
        std::make_shared<spdlog::logger>("tv-periphery-client", sinks.begin(), sinks.end());
    combined_logger->set_level(spdlog::level::info);
    combined_logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%n] [%t] [%s:%#] [%l] %v");
    spdlog::register_logger(combined_logger);
    spdlog::set_default_logger(combined_logger);
    spdlog::flush_every(std::chrono::minutes(1));
}

// The reader's check, about once a second: the segment's name must still lead to
// the locked object, which start-up proved to be the mapped one.
static std::optional<std::string> segmentChange(const InstanceLock& instanceLock) {
    const InstanceLock::NameState state = instanceLock.nameState();
    if (state == InstanceLock::NameState::LOCKED) {
        return std::nullopt;
    }
    return InstanceLock::describe(state);
}

// The stop order, after STOP, a lost segment or a failed start-up:
//   1. the request pump: the listen thread handles what is queued and ends,
//      then the reader ends after its current pass;
//   2. the segment is closed to the DEVICE_ATTACHED report: a pending one is
//      cut short and has removed its objects, and later ones are not sent;
//   3. the instance lock is let go: from here on the next service owns the
//      segment alone, as this one touches it no more;
//   4. the data thread is stopped and joined; it may sit in a connection
//      attempt for minutes, which a restart must not wait for;
//   5. the handler itself goes.
static void stop_service(std::optional<InstanceLock>& instanceLock) {
    if (m_requestHandler) {
        m_requestHandler->stop();
        m_requestHandler->wait();
        m_requestHandler->waitReader();
        m_requestHandler->leaveSegment();
    }
    instanceLock.reset();
    if (!m_requestHandler) {
        return;
    }
    m_requestHandler->stopDataThread();
    m_requestHandler.reset();
    RequestHandler::releaseInstance();
}

static int run(int argc, char** argv) {
    // Held while the service reads requests; stop_service lets it go.
    std::optional<InstanceLock> instanceLock;
    bool segmentLost = false;
    try {
        init_logger();
        int ec = load_drivers();
        if (ec < 0) {
            SPDLOG_WARN("load drivers error: {}", ec);
        }
        // Before the handler maps the segment: a second service must leave
        // it untouched.
        instanceLock.emplace(USB_MEM_SHARED_NAME);
        m_requestHandler = RequestHandler::getInstance();
        // The handler mapped the segment by its name again; the peer may
        // have made it anew since the lock was taken.
        instanceLock->requireNameStillLocked();
        SPDLOG_INFO("starting");
        if (argc == 3) {
            m_requestHandler->setHost(std::string(argv[1]));
            m_requestHandler->setPort(port_from_argument(std::string(argv[2])));
        }
        // stop_service joins the reader before it lets go of the lock.
        m_requestHandler->watchSegment([&lock = *instanceLock] { return segmentChange(lock); },
                                       [](Request request) { return request == Request::STOP; });
        m_requestHandler->start();
        m_requestHandler->wait();
        segmentLost = m_requestHandler->segmentLost();
    } catch (const std::exception& e) {
        SPDLOG_ERROR("Exception: {}", e.what());
        stop_service(instanceLock);
        return EXIT_START_FAILED;
    }
    stop_service(instanceLock);
    return segmentLost ? EXIT_SEGMENT_LOST : EXIT_STOPPED;
}

int main(int argc, char** argv) {
    // Before anything is opened and before any thread starts.
    openClosedStandardStreams();
    blockSigpipe();
    return run(argc, argv);
}
