// e2e_importer PORT
// The remote importer of the real-kernel test, built on the engine's listening
// road and importing side. It listens on PORT at once, then reads one command
// per line on standard input and answers each with one line:
//
//   attach BUSID [TIMEOUT_MS]  ok VHCI_PORT | error RESULT
//       imports BUSID over the connection that the listening road accepted
//       last, trying again until the service has dialled in (default 30000 ms)
//   detach VHCI_PORT           ok | error RESULT
//   devlist [TIMEOUT_MS]       ok COUNT, then one line per device | error TEXT
//       asks for the device list over the connection that the listening road
//       accepted last, once one has been accepted (default 30000 ms), and
//       decodes the reply byte by byte (see devlist_reply.h)
//   quit                       ok, then stops the listening road and exits
//
// The engine's own log lines go to standard error.
#include "derovored/usbip/usbip.h"
#include "tests/e2e/accept_watch.h"
#include "tests/e2e/devlist_reply.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

using telvaron::periphery::USBip;
using telvaron::test::AcceptWatch;
using telvaron::test::PeerConnection;

namespace {

using Clock = std::chrono::steady_clock;

// Makes `attempt` every 100 ms until it succeeds or TIMEOUT_MS (the command's
// next word, default 30000) has passed; true when it succeeded.
template <typename Attempt> bool retry(std::istringstream& words, Attempt attempt) {
    long timeoutMs = 30000;
    words >> timeoutMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!attempt()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string attach(USBip& usbip, std::istringstream& words) {
    std::string busId;
    words >> busId;
    std::pair<int, unsigned short> imported;
    // Until the service's data thread has dialled in there is no accepted
    // connection, and the import fails at once.
    if (!retry(words, [&] {
            imported = usbip.attach(busId);
            return imported.first == 0;
        })) {
        return "error " + std::to_string(imported.first);
    }
    return "ok " + std::to_string(imported.second);
}

std::string devlist(const AcceptWatch& watch, uint16_t port, std::istringstream& words) {
    int fd = -1;
    if (!retry(words, [&] { return (fd = watch.lastAccepted(port)) >= 0; })) {
        return "error no accepted connection";
    }
    // The engine keeps its own descriptor, as for every connection that it
    // accepts; this end talks through a duplicate and closes only that.
    PeerConnection connection(::dup(fd));
    try {
        const auto records = telvaron::test::requestDeviceList(connection);
        std::string reply = "ok " + std::to_string(records.size());
        for (const std::string& record : records) {
            reply += "\n" + record;
        }
        return reply;
    } catch (const std::exception& e) {
        return std::string("error ") + e.what();
    }
}

std::string detach(USBip& usbip, std::istringstream& words) {
    unsigned port = 0;
    words >> port;
    const int result = usbip.detach(static_cast<uint16_t>(port));
    return result == 0 ? "ok" : "error " + std::to_string(result);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: e2e_importer PORT\n";
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    auto watch = std::make_shared<AcceptWatch>();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "e2e_importer",
        spdlog::sinks_init_list{std::make_shared<spdlog::sinks::stderr_sink_mt>(), watch}));

    const auto port = static_cast<uint16_t>(std::stoul(argv[1]));
    USBip usbip;
    usbip.bindRpcPort(port);

    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "quit") {
            std::cout << "ok" << std::endl;
            break;
        }
        std::string reply = "error unknown command";
        if (command == "attach") {
            reply = attach(usbip, words);
        } else if (command == "detach") {
            reply = detach(usbip, words);
        } else if (command == "devlist") {
            reply = devlist(*watch, port, words);
        }
        std::cout << reply << std::endl;
    }
    usbip.stopListening();
    return 0;
}
