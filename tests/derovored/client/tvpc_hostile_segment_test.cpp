// Any local user can write the segment: a "busid" whose string header says
// anything is answered FAILED, nothing outside it is read or logged, and the
// service goes on serving.
#include "tests/derovored/client/service_fixture.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <cstring>
#include <functional>

namespace telvaron::test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* INVALID_LINE = "invalid 'busid' field";
// Characters of a crafted bus ID, which must never reach the log.
constexpr char MARKER = 'Z';

// The string object's header: after the allocator's pointer, either a short
// form (a byte with the flag in bit 0 and the length above it, then the
// characters in the object itself) or a long form (a word with the flag
// clear and the length above it, the capacity, then a pointer to the
// characters, stored as the offset from the pointer's own address; 1 is null).
constexpr size_t HEADER_AT = 8;
constexpr size_t SHORT_CHARS_AT = HEADER_AT + 1;
constexpr size_t LONG_POINTER_AT = HEADER_AT + 16;

void writeWord(unsigned char* bytes, size_t at, uint64_t value) {
    std::memcpy(bytes + at, &value, sizeof value);
}

using Craft = std::function<void(unsigned char* bytes, const TestPeer& peer)>;

using Offset = std::function<int64_t(unsigned char* bytes, const TestPeer& peer)>;

Offset fixedOffset(int64_t offset) {
    return [=](unsigned char*, const TestPeer&) { return offset; };
}

Craft longForm(uint64_t length, Offset offset) {
    return [=](unsigned char* bytes, const TestPeer& peer) {
        writeWord(bytes, HEADER_AT, length << 1);
        writeWord(bytes, HEADER_AT + 8, length + 1);
        writeWord(bytes, LONG_POINTER_AT, static_cast<uint64_t>(offset(bytes, peer)));
    };
}

Craft shortForm(unsigned char length) {
    return [=](unsigned char* bytes, const TestPeer&) {
        bytes[HEADER_AT] = static_cast<unsigned char>(length << 1 | 1);
        std::memset(bytes + SHORT_CHARS_AT, MARKER, sizeof(TestPeer::StringBytes) - SHORT_CHARS_AT);
    };
}

// From the pointer in the header to the start of the segment.
int64_t toSegmentStart(unsigned char* bytes, const TestPeer& peer) {
    return peer.segmentBegin() - (bytes + LONG_POINTER_AT);
}

struct HostileCase {
    const char* label;
    Craft craft;
};

const HostileCase HOSTILE_CASES[] = {
    {"FarPointer", longForm(16, fixedOffset(0x100000000000))},
    {"NullPointer", longForm(16, fixedOffset(1))},
    {"LongerThanTheObject", shortForm(30)},
    {"LongerThanABusIdInsideTheSegment", longForm(40, toSegmentStart)},
    {"AllOnes", [](unsigned char* bytes,
                   const TestPeer&) { std::memset(bytes, 0xff, sizeof(TestPeer::StringBytes)); }},
};

// Well-formed headers whose text could forge log lines or steer a terminal.
const std::string CONTROL_BUS_IDS[] = {"9\n[forged] received stop", "9\r[forged]",
                                       "\x1b[2J[forged]", "9\x7f[forged]"};
constexpr const char* FORGED = "[forged]";

// Well-formed bus IDs of no device, in the short and the long form: the
// handler reads them and names them in its error line.
const std::string VALID_BUS_IDS[] = {"9-9", "9-9.9.9.9.9.9.9.9.9.9.9.9.9"};

struct CodeCase {
    Request code;
    const char* errorLine; // the handler's line for a bus ID of no device
};

void PrintTo(const CodeCase& param, std::ostream* out) {
    *out << static_cast<int>(param.code);
}

class HostileBusIdTest : public ServiceTest, public ::testing::WithParamInterface<CodeCase> {
protected:
    // Posts the request with its "response" beside the crafted "busid".
    std::optional<Response> askWithCraftedBusId(Request code, const Craft& craft) {
        EXPECT_TRUE(peer().awaitGone(TestPeer::REQUEST, ANSWER_LIMIT));
        EXPECT_TRUE(peer().createCraftedBusId([&](unsigned char* bytes) { craft(bytes, peer()); }));
        EXPECT_TRUE(peer().post(code));
        const auto answer = peer().awaitAnswer(ANSWER_LIMIT);
        peer().destroy(TestPeer::RESPONSE);
        peer().destroy(TestPeer::BUSID);
        return answer;
    }
};

TEST_P(HostileBusIdTest, IsAnsweredFailedWithoutReadingOutsideTheObject) {
    const auto& param = GetParam();
    addBindableDevice("1-1");
    peer();
    start();

    for (const auto& hostile : HOSTILE_CASES) {
        SCOPED_TRACE(hostile.label);
        EXPECT_EQ(askWithCraftedBusId(param.code, hostile.craft), Response::FAILED);
        ASSERT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS) << service().output();
        peer().destroy(TestPeer::DEVICES);
    }
    for (const auto& busId : CONTROL_BUS_IDS) {
        EXPECT_EQ(ask(param.code, busId), Response::FAILED);
    }
    for (const auto& busId : VALID_BUS_IDS) {
        EXPECT_EQ(ask(param.code, busId), Response::FAILED);
    }
    EXPECT_EQ(stop(), 0);

    const auto lines = fileLog();
    EXPECT_EQ(countMessage(lines, INVALID_LINE),
              std::size(HOSTILE_CASES) + std::size(CONTROL_BUS_IDS));
    const auto invalid = findLine(lines, INVALID_LINE);
    ASSERT_TRUE(invalid) << service().output();
    EXPECT_EQ(invalid->level, "error");
    EXPECT_EQ(invalid->file, HANDLER_SOURCE);
    const auto errors = messagesOf(lines, "error", HANDLER_SOURCE);
    for (const auto& busId : VALID_BUS_IDS) {
        EXPECT_THAT(errors, Contains(param.errorLine + busId + ", error: -1"));
    }
    const std::string output = service().output();
    EXPECT_THAT(output, Not(HasSubstr(std::string(4, MARKER))));
    EXPECT_THAT(output, Not(HasSubstr("\xff\xff")));
    EXPECT_THAT(output, Not(HasSubstr(FORGED)));
    EXPECT_THAT(readServiceLogFiles(), Not(HasSubstr(FORGED)));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, HostileBusIdTest,
    ::testing::Values(CodeCase{Request::DEVICE_ATTACH, "failed to bind device "},
                      CodeCase{Request::DEVICE_UNBIND, "failed to unbind device "},
                      CodeCase{Request::DEVICE_UNBIND_FORCE, "failed to unbind device "}),
    [](const auto& info) {
        switch (info.param.code) {
        case Request::DEVICE_ATTACH:
            return std::string("Attach");
        case Request::DEVICE_UNBIND:
            return std::string("Unbind");
        default:
            return std::string("UnbindForce");
        }
    });

} // namespace
} // namespace telvaron::test
