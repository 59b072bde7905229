// The service's peer as a program, driven by a line protocol so that scripts
// (and a test inside a virtual machine) can play the peer:
//
//   test_peer [--open] [--size BYTES]
//
// Without --open it makes the segment (and removes it at the end). Then it
// reads one command per line on standard input and answers each with one
// line, "ok ...", "timeout ..." or "error ...":
//
//   post CODE [busid=ID] [noresponse]  "response" = NONE, "busid", then the request,
//                                      once the previous request has left (5 s at most)
//   response                           ok VALUE | ok missing
//   busid                              ok ID | ok missing
//   await-answer MS                    ok VALUE | timeout VALUE  (an answer: not NONE/IN_PROGRESS)
//   await-report MS                    ok CODE BUSID | timeout   ("client-periphery-request")
//   answer VALUE                       writes into "response" and wakes every waiter
//   create-response VALUE | create-busid ID
//   devices                            ok N, then N lines
//                                      "busId<TAB>name<TAB>vid<TAB>pid<TAB>class"
//   exists NAME | destroy NAME         NAME: response, busid, streaming-request,
//                                      client-periphery-request, usb-flash-devices
//   await-gone NAME MS | await-exists NAME MS
//   leave-free BYTES                   takes room so that about BYTES stay free
//   quit
//
// VALUE is a response name (NONE, UNKNOW_REQUEST, FAILED, IN_PROGRESS, SUCCESS).
#include "tests/support/peer_segment.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

using namespace telvaron::test;

namespace {

using Ms = std::chrono::milliseconds;

constexpr Ms PREVIOUS_REQUEST_LIMIT{5000};

std::string valueText(const std::optional<Response>& value) {
    return value ? responseName(*value) : "missing";
}

std::string yesNo(bool value) {
    return value ? "ok yes" : "ok no";
}

std::string okOr(bool value, const char* failure) {
    return value ? "ok" : failure;
}

std::string post(TestPeer& peer, std::istringstream& words) {
    int code = 0;
    words >> code;
    std::optional<std::string> busId;
    bool withResponse = true;
    for (std::string word; words >> word;) {
        if (word.rfind("busid=", 0) == 0) {
            busId = word.substr(6);
        } else if (word == "noresponse") {
            withResponse = false;
        }
    }
    // The service removes a request it has taken a moment after queueing it.
    peer.awaitGone(TestPeer::REQUEST, PREVIOUS_REQUEST_LIMIT);
    return okOr(peer.post(code, busId, withResponse), "error name in use");
}

std::string awaitReport(TestPeer& peer, std::istringstream& words) {
    long ms = 0;
    words >> ms;
    if (!peer.awaitExists(TestPeer::REPORT, Ms(ms))) {
        return "timeout";
    }
    // The report writes "busid" before it wakes the peer.
    return "ok " + std::to_string(peer.report().value_or(-1)) + " " + peer.busId().value_or("");
}

std::string devices(TestPeer& peer) {
    const auto list = peer.devices();
    if (!list) {
        return "error missing";
    }
    std::ostringstream text;
    text << "ok " << list->size();
    for (const auto& device : *list) {
        text << "\n"
             << device.busId << "\t" << device.productName << "\t" << device.vendorId << "\t"
             << device.productId << "\t" << static_cast<unsigned>(device.deviceClass);
    }
    return text.str();
}

std::string execute(TestPeer& peer, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string name;
    std::string text;
    long number = 0;
    if (command == "post") {
        return post(peer, words);
    }
    if (command == "response") {
        return "ok " + valueText(peer.response());
    }
    if (command == "busid") {
        const auto value = peer.busId();
        return value ? "ok " + *value : "ok missing";
    }
    if (command == "await-answer") {
        words >> number;
        const auto value = peer.awaitAnswer(Ms(number));
        const bool answered = value && *value != Response::NONE && *value != Response::IN_PROGRESS;
        return (answered ? "ok " : "timeout ") + valueText(value);
    }
    if (command == "await-report") {
        return awaitReport(peer, words);
    }
    if (command == "answer" || command == "create-response") {
        words >> text;
        const auto value = responseFromName(text);
        if (!value) {
            return "error unknown value";
        }
        return command == "answer" ? okOr(peer.answer(*value), "error missing")
                                   : okOr(peer.createResponse(*value), "error name in use");
    }
    if (command == "create-busid") {
        words >> text;
        return okOr(peer.createBusId(text), "error name in use");
    }
    if (command == "devices") {
        return devices(peer);
    }
    if (command == "exists") {
        words >> name;
        return yesNo(peer.exists(name));
    }
    if (command == "destroy") {
        words >> name;
        return okOr(peer.destroy(name), "error missing");
    }
    if (command == "await-gone" || command == "await-exists") {
        words >> name >> number;
        const bool done = command == "await-gone" ? peer.awaitGone(name, Ms(number))
                                                  : peer.awaitExists(name, Ms(number));
        return okOr(done, "timeout");
    }
    if (command == "leave-free") {
        words >> number;
        peer.leaveFree(static_cast<size_t>(number));
        return "ok " + std::to_string(peer.freeMemory());
    }
    return "error unknown command";
}

std::unique_ptr<TestPeer> makePeer(int argc, char** argv) {
    size_t size = TestPeer::DEFAULT_SIZE;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--open") {
            return std::make_unique<TestPeer>(TestPeer::open_t{});
        }
        if (arg == "--size" && i + 1 < argc) {
            size = std::strtoul(argv[++i], nullptr, 10);
        }
    }
    return std::make_unique<TestPeer>(size);
}

} // namespace

int main(int argc, char** argv) {
    try {
        auto peer = makePeer(argc, argv);
        std::cout << "ok ready" << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
            if (line == "quit") {
                break;
            }
            std::string reply;
            try {
                reply = execute(*peer, line);
            } catch (const std::exception& e) {
                reply = std::string("error ") + e.what();
            }
            std::cout << reply << std::endl;
        }
        return 0;
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
        return 1;
    }
}
