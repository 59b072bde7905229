// The objects that the service makes in the segment can be rewritten,
// removed or replaced by any other process while the service still holds
// them: it never follows, writes through or frees what their headers say,
// and a peer that looks them up under the segment's own lock only ever finds
// them whole.
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/fake_usb_device.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <future>
#include <thread>

namespace telvaron::test {
namespace {

using ::testing::Contains;

constexpr const char* BUS_ID = "1-1";
// Too long for the characters to fit in the string object itself.
constexpr const char* LONG_BUS_ID = "1-1.2.3.4.5.6.7.8.9.1.2.3.4";
constexpr const char* REWRITTEN_LINE =
    "the report's 'busid' was rewritten by another process; removed without reading it";
constexpr const char* REPLACED_LINE =
    "the report's 'busid' was removed or replaced by another process; left as it is";
constexpr auto CUT_SHORT_LIMIT = 10s;

void writeWord(unsigned char* bytes, size_t at, uint64_t value) {
    std::memcpy(bytes + at, &value, sizeof value);
}

// A string object's long form: after the allocator, the length (shifted, the
// short flag clear), the capacity, then the characters' pointer as an offset
// from its own address.
void rewriteAsLongString(unsigned char* bytes, int64_t offset) {
    writeWord(bytes, 8, 16 << 1);
    writeWord(bytes, 16, 4096);
    writeWord(bytes, 24, static_cast<uint64_t>(offset));
}

// A vector object: after the allocator, the elements' start (an offset from
// its own address), the size and the capacity.
void rewriteAsHugeVector(unsigned char* bytes, size_t size) {
    if (size < 32) {
        return;
    }
    writeWord(bytes, 8, 0x100000000000);
    writeWord(bytes, 16, uint64_t{1} << 40);
    writeWord(bytes, 24, uint64_t{1} << 40);
}

enum class Ending { ANSWERED, CUT_SHORT };

struct RewriteCase {
    const char* label;
    int64_t offset;
    Ending ending;
};

void PrintTo(const RewriteCase& param, std::ostream* out) {
    *out << param.label;
}

class OwnObjectsTest : public ServiceTest {
protected:
    void startWithDevice(TestImporter& importer, const std::string& busId) {
        addBindableDevice(busId);
        peer();
        start({TestImporter::HOST, importer.portText()});
    }
    void awaitReport() {
        ASSERT_TRUE(peer().awaitExists(TestPeer::RESPONSE, ANSWER_LIMIT)) << service().output();
        ASSERT_TRUE(peer().awaitExists(TestPeer::BUSID, ANSWER_LIMIT));
    }
    // Ends the pending report: the peer answers it, or STOP_LISTENING, posted
    // beside it, cuts it short and then gets an answer of its own.
    void endReport(Ending ending) {
        if (ending == Ending::ANSWERED) {
            auto held = peer().holdMutex();
            ASSERT_TRUE(peer().answer(Response::SUCCESS));
        } else {
            ASSERT_TRUE(post(static_cast<int>(Request::STOP_LISTENING), std::nullopt, false));
        }
        ASSERT_TRUE(peer().awaitGone(TestPeer::RESPONSE, CUT_SHORT_LIMIT)) << service().output();
        ASSERT_TRUE(peer().awaitGone(TestPeer::BUSID, CUT_SHORT_LIMIT));
        if (ending == Ending::CUT_SHORT) {
            ASSERT_TRUE(peer().createResponse());
            peer().notifyAll();
            EXPECT_TRUE(peer().awaitAnswer(ANSWER_LIMIT).has_value());
            peer().destroy(TestPeer::RESPONSE);
        }
    }
    // The service still serves, and stops cleanly.
    void expectServing() {
        EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS) << service().output();
        EXPECT_EQ(stop(), 0) << service().output();
        EXPECT_FALSE(service().signalled());
    }
    void expectErrorLine(const std::string& message) {
        const auto line = findLine(fileLog(), message);
        ASSERT_TRUE(line) << service().output();
        EXPECT_EQ(line->level, "error");
    }
};

class RewrittenReportBusIdTest : public OwnObjectsTest,
                                 public ::testing::WithParamInterface<RewriteCase> {};

TEST_P(RewrittenReportBusIdTest, IsRemovedWithoutFollowingItsHeader) {
    const auto& param = GetParam();
    TestImporter importer;
    startWithDevice(importer, BUS_ID);
    auto connection = importDevice(importer, BUS_ID);
    awaitReport();

    ASSERT_TRUE(peer().rewrite(TestPeer::BUSID, [&](unsigned char* bytes, size_t size) {
        ASSERT_EQ(size, sizeof(TestPeer::StringBytes));
        rewriteAsLongString(bytes, param.offset);
    }));
    endReport(param.ending);

    expectServing();
    expectErrorLine(REWRITTEN_LINE);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RewrittenReportBusIdTest,
    ::testing::Values(RewriteCase{"FarPointerAnswered", 0x100000000000, Ending::ANSWERED},
                      RewriteCase{"FarPointerCutShort", 0x100000000000, Ending::CUT_SHORT},
                      RewriteCase{"BeforeItselfAnswered", -0x100, Ending::ANSWERED},
                      RewriteCase{"BeforeItselfCutShort", -0x100, Ending::CUT_SHORT}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(OwnObjectsTest, ReportBusIdRemovedByAnotherProcessIsNotRemovedAgain) {
    TestImporter importer;
    startWithDevice(importer, BUS_ID);
    auto connection = importDevice(importer, BUS_ID);
    awaitReport();

    ASSERT_TRUE(peer().destroy(TestPeer::BUSID));
    endReport(Ending::ANSWERED);

    expectServing();
    expectErrorLine(REPLACED_LINE);
}

// A peer that looks for the report's objects as soon as they can be found
// reads the whole bus ID every time, and every byte the report took goes back.
TEST_F(OwnObjectsTest, ReportBusIdIsWholeWhenFoundAndFreedWhole) {
    constexpr int REPORTS = 5;
    TestImporter importer;
    startWithDevice(importer, LONG_BUS_ID);
    const size_t freeBefore = peer().freeMemory();

    EXPECT_EQ(ask(Request::DEVICE_ATTACH, std::string(LONG_BUS_ID)), Response::SUCCESS);
    actAsKernelAfterBind(LONG_BUS_ID);
    for (int report = 0; report < REPORTS; ++report) {
        SCOPED_TRACE(report);
        auto firstSight = std::async(std::launch::async, [] {
            TestPeer watcher{TestPeer::open_t{}};
            const auto deadline = std::chrono::steady_clock::now() + ANSWER_LIMIT;
            while (std::chrono::steady_clock::now() < deadline) {
                if (watcher.exists(TestPeer::BUSID)) {
                    return watcher.busId();
                }
            }
            return std::optional<std::string>();
        });
        auto connection = completeImport(importer, LONG_BUS_ID);
        EXPECT_EQ(firstSight.get(), std::string(LONG_BUS_ID));
        awaitReport();
        endReport(Ending::ANSWERED);
        ASSERT_TRUE(peer().destroy(TestPeer::REPORT));
    }
    EXPECT_EQ(peer().freeMemory(), freeBefore);
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(hasLine(fileLog(), REWRITTEN_LINE));
}

// Another process rewrites the device list's header as soon as it can find
// it, then takes it away as plain bytes; the service lists again and again.
TEST_F(OwnObjectsTest, DeviceListRewrittenAsSoonAsFoundNeverSteersTheService) {
    constexpr int ROUNDS = 30;
    constexpr int DEVICES = 8;
    for (int device = 1; device <= DEVICES; ++device) {
        sysfs().addDevice(FakeUsbDevice("1-" + std::to_string(device))
                              .ids(0x0781, 0x5567)
                              .interface(8, 6, 80)
                              .withDescriptors());
    }
    peer();
    start();

    std::atomic<bool> done{false};
    std::atomic<int> rewritten{0};
    std::thread hostile([&] {
        TestPeer other{TestPeer::open_t{}};
        while (!done) {
            if (other.rewrite(TestPeer::DEVICES, rewriteAsHugeVector)) {
                ++rewritten;
                other.destroyBytes(TestPeer::DEVICES);
            }
        }
    });
    for (int round = 0; round < ROUNDS && service().running(); ++round) {
        ASSERT_TRUE(post(static_cast<int>(Request::DEVICE_LIST))) << service().output();
        const auto answer = peer().awaitAnswer(ANSWER_LIMIT);
        peer().destroy(TestPeer::RESPONSE);
        EXPECT_TRUE(answer == Response::SUCCESS || answer == Response::FAILED)
            << "round " << round << ": " << (answer ? responseName(*answer) : "none");
    }
    done = true;
    hostile.join();

    EXPECT_GT(rewritten.load(), 0);
    EXPECT_TRUE(service().running()) << "signalled: " << service().signalled();
    EXPECT_EQ(stop(), 0);
}

} // namespace
} // namespace telvaron::test
