// needs: derovored/client/tvpc_port_argument.cpp
// The service's command-line port: whatever the text, either the low 16 bits
// of the number that strtoul reads, or one of the two "stoul" exceptions.
#include "derovored/client/tvpc_port_argument.h"
#include "fuzz/support/fuzz_support.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

using namespace telvaron::fuzz;
using telvaron::periphery::portFromArgument;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str(); // a command-line argument ends at its first NUL

    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long expected = std::strtoul(start, &end, 10);
    const bool noNumber = end == start;
    const bool beyond = errno == ERANGE;

    try {
        const uint16_t port = portFromArgument(text);
        require(!noNumber && !beyond, "a text without a usable number is refused");
        require(port == static_cast<uint16_t>(expected), "the port is the low 16 bits");
    } catch (const std::out_of_range& e) {
        require(beyond, "only a number beyond unsigned long is out of range");
        require(std::strcmp(e.what(), "stoul") == 0, "the refusal reads stoul");
    } catch (const std::invalid_argument& e) {
        require(noNumber, "only a text without a number is invalid");
        require(std::strcmp(e.what(), "stoul") == 0, "the refusal reads stoul");
    }
    return 0;
}
