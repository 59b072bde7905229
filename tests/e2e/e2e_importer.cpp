// e2e_importer PORT
// The remote importer of the real-kernel test, built on the engine's listening
// road and importing side. It listens on PORT at once, then reads one command
// per line on standard input and answers each with one line:
//
//   attach BUSID [TIMEOUT_MS]  ok VHCI_PORT | error RESULT
//       imports BUSID over the connection that the listening road accepted
//       last, trying again until the service has dialled in (default 30000 ms)
//   detach VHCI_PORT           ok | error RESULT
//   quit                       ok, then stops the listening road and exits
//
// The engine's own log lines go to standard error.
#include "derovored/usbip/usbip.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

using telvaron::periphery::USBip;

namespace {

using Clock = std::chrono::steady_clock;

std::string attach(USBip& usbip, std::istringstream& words) {
    std::string busId;
    long timeoutMs = 30000;
    words >> busId >> timeoutMs;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Until the service's data thread has dialled in there is no accepted
    // connection, and the import fails at once.
    for (;;) {
        const auto [result, port] = usbip.attach(busId);
        if (result == 0) {
            return "ok " + std::to_string(port);
        }
        if (Clock::now() >= deadline) {
            return "error " + std::to_string(result);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    spdlog::set_default_logger(spdlog::stderr_logger_mt("e2e_importer"));

    USBip usbip;
    usbip.bindRpcPort(static_cast<uint16_t>(std::stoul(argv[1])));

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
        }
        std::cout << reply << std::endl;
    }
    usbip.stopListening();
    return 0;
}
