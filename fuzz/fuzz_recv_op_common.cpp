// needs: derovored/usbip/backend/linux/usbip_network.cpp
// One operation header as a remote sends it, received with
// usbip_net_recv_op_common against an expected code. The first input byte
// picks the expected code; the rest is the connection's bytes. The outcome
// is checked against the header rules: what changes on which failure.
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "fuzz/support/fuzz_support.h"

#include <cstdint>

using namespace telvaron::fuzz;

namespace {

constexpr uint16_t EXPECTED_CODES[] = {0, OP_REQ_DEVLIST, OP_REP_DEVLIST, OP_REQ_IMPORT,
                                       OP_REP_IMPORT};
constexpr int STATUS_UNTOUCHED = 0x5a5a5a5a;

uint32_t bigEndian(const uint8_t* p, size_t width) {
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value = value << 8 | p[i];
    }
    return value;
}

struct Outcome {
    int result;
    uint16_t code;
    int status;
};

// What the header rules say for these bytes.
Outcome expectedOutcome(uint16_t expected, const uint8_t* bytes, size_t size) {
    if (size < 8) {
        return {-1, expected, STATUS_UNTOUCHED};
    }
    auto version = bigEndian(bytes, 2);
    auto code = static_cast<uint16_t>(bigEndian(bytes + 2, 2));
    auto status = static_cast<int>(bigEndian(bytes + 4, 4));
    if (version != 1) {
        return {-1, expected, STATUS_UNTOUCHED};
    }
    if (expected != 0 && code != expected) {
        return {-1, expected, 5};
    }
    if (status != 0) {
        return {-1, expected, status};
    }
    return {0, code, 0};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputCursor input(data, size);
    uint16_t expected = EXPECTED_CODES[input.byte() % std::size(EXPECTED_CODES)];
    Connection connection(input.rest(), input.restSize());

    uint16_t code = expected;
    int status = STATUS_UNTOUCHED;
    int result = usbip_net_recv_op_common(connection.fd(), &code, &status);

    Outcome want = expectedOutcome(expected, input.rest(), input.restSize());
    require(result == want.result, "result");
    require(code == want.code, "code changes only on success");
    require(status == want.status, "status");
    return 0;
}
