/*
 * Checks the DEVICE_LIST request: the service reads the fake sysfs devices, stores one record per
 * device in a vector in the segment for the peer, and answers SUCCESS or FAILED, logging each step
 * to the console. Each test adds its devices and creates the peer before `start()`, asks through
 * the peer, then compares `peer().devices()` and the log lines. A failed listing, a vector left
 * over from an earlier answer, or too little room in the segment each give FAILED without stopping
 * the service.
 */
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_usb_device.h"

#include <gmock/gmock.h>

namespace telvaron::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Compares all five fields of one record, so a single mismatch fails `ElementsAre`.
MATCHER_P5(DeviceIs, busId, productName, vendorId, productId, deviceClass, "") {
    return arg.busId == busId && arg.productName == productName && arg.vendorId == vendorId &&
           arg.productId == productId && arg.deviceClass == deviceClass;
}

// The product name carries the vendor and product IDs in hex, matching the `ids()` given to the
// fake device.
const std::string RECEIVER = "Logitech, Inc. : Unifying Receiver (046d:c52b)";
const std::string CRUZER = "SanDisk Corp. : Cruzer Blade (0781:5567)";

class DeviceListTest : public ServiceTest {
protected:
    // The record's device class is the first interface value: 3 for "1-1", and 8 for "1-2", whose
    // `interface(8, 6, 80)` also sets the other two values.
    void addTwoDevices() {
        sysfs().addDevice(
            FakeUsbDevice("1-1").ids(0x046d, 0xc52b).interface(3).devnum(2).withDescriptors());
        sysfs().addDevice(FakeUsbDevice("1-2")
                              .ids(0x0781, 0x5567)
                              .interface(8, 6, 80)
                              .devnum(3)
                              .withDescriptors());
    }
    // Counts only the handler's own error lines; the loop below compares it before and after a
    // request.
    size_t handlerFailures() { return messagesOf(consoleLog(), "error", HANDLER_SOURCE).size(); }
    // An answer is stored before its error line, if any, and its own line are
    // written: waits for the own lines of `count` FAILED answers.
    bool awaitFailedAnswersLogged(size_t count) {
        return eventually([&] { return countMessage(consoleLog(), "response: FAILED") >= count; },
                          ANSWER_LIMIT);
    }
};

TEST_F(DeviceListTest, NoDeviceGivesAnEmptyVector) {
    peer();
    start();
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS);
    const auto devices = peer().devices();
    ASSERT_TRUE(devices.has_value());
    EXPECT_THAT(*devices, IsEmpty());
    const auto lines = consoleLog();
    EXPECT_TRUE(hasLine(lines, "found 0 devices"));
    EXPECT_EQ(findLine(lines, "processing 'DEVICE_LIST' request")->file, HANDLER_SOURCE);
}

TEST_F(DeviceListTest, RecordsFollowTheDevicesInOrder) {
    addTwoDevices();
    peer();
    start();
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS);

    const auto devices = peer().devices();
    ASSERT_TRUE(devices.has_value());
    EXPECT_THAT(*devices, ElementsAre(DeviceIs("1-1", RECEIVER, 0x046d, 0xc52b, 3),
                                      DeviceIs("1-2", CRUZER, 0x0781, 0x5567, 8)))
        << service().output();
    const auto lines = consoleLog();
    EXPECT_TRUE(hasLine(lines, "found 2 devices"));
    // The log prints the IDs in decimal: 0x046d is 1133 and 0xc52b is 50475; for the second
    // device, 0x0781 is 1921 and 0x5567 is 21863.
    EXPECT_TRUE(hasLine(lines, "Device info: busId: 1-1, productName: " + RECEIVER +
                                   ", vendorId: 1133, productId: 50475, deviceClass: 3"));
    EXPECT_TRUE(hasLine(lines, "Device info: busId: 1-2, productName: " + CRUZER +
                                   ", vendorId: 1921, productId: 21863, deviceClass: 8"));
}

TEST_F(DeviceListTest, FailedListingIsAnsweredFailedWithoutAVector) {
    // A device without its vendor ID makes the engine's listing fail.
    sysfs().addDevice(
        FakeUsbDevice("1-1").ids(0x046d, 0xc52b).interface(3).withoutAttribute("idVendor"));
    peer();
    start();
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::FAILED);
    EXPECT_FALSE(peer().devices().has_value());

    // The answer is stored before its error line and its own line are written.
    EXPECT_TRUE(service().awaitOutput("response: FAILED", ANSWER_LIMIT));
    const auto lines = consoleLog();
    const auto error = findLine(lines, "failed to list usb devices, error: -1");
    ASSERT_TRUE(error) << service().output();
    EXPECT_EQ(error->level, "error");
    EXPECT_EQ(error->file, HANDLER_SOURCE);
    EXPECT_THAT(messagesOf(lines, "info", HANDLER_SOURCE), Not(Contains(StartsWith("found "))));
    // The error line must come directly before the answer's own line.
    EXPECT_EQ(indexOf(lines, "response: FAILED"), indexOf(lines, error->message) + 1);
    EXPECT_EQ(stop(), 0);
}

TEST_F(DeviceListTest, SecondListFailsWhileThePeerKeepsTheFirst) {
    addTwoDevices();
    peer();
    start();
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS);
    const auto first = peer().devices();
    // The first vector is still in the segment under its name, so the second one cannot be made;
    // the peer's copy stays as it was.
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::FAILED);
    EXPECT_EQ(peer().devices()->size(), first->size());
    EXPECT_EQ(peer().devices()->front().productName, first->front().productName);

    const auto lines = consoleLog();
    EXPECT_EQ(countMessage(lines, "found 2 devices"), 2u);
    EXPECT_THAT(messagesOf(lines, "warning"), Contains(StartsWith("bip exception: ")));

    // Once the peer has read and removed it, the next list succeeds.
    ASSERT_TRUE(peer().destroy(TestPeer::DEVICES));
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS);
}

// The vector fits, its records do not: the answer is FAILED, the partial
// vector goes, and the service carries on.
TEST_F(DeviceListTest, SegmentTooSmallForTheRecordsIsAnsweredFailed) {
    addTwoDevices();
    peer();
    start();

    // Widen the free room until the vector itself fits but its records do not.
    bool filledHalfWay = false;
    size_t failedAnswers = 0;
    // Free room grows in steps of 16 bytes (64, 80, 96, …). At first even the request does not
    // fit; then the answer is FAILED with no handler error, because the vector itself does not
    // fit. The first FAILED that adds a handler error means the vector was made but its records
    // did not fit.
    for (size_t room = 64; room < 4096 && !filledHalfWay; room += 16) {
        peer().leaveFree(room);
        const size_t failuresBefore = handlerFailures();
        if (!post(static_cast<int>(Request::DEVICE_LIST))) {
            // Not even the peer's own objects fit yet.
            peer().destroy(TestPeer::RESPONSE);
            continue;
        }
        const auto answer = peer().awaitAnswer(ANSWER_LIMIT);
        peer().destroy(TestPeer::RESPONSE);
        ASSERT_NE(answer, Response::SUCCESS) << "no room left that fails half-way";
        ASSERT_EQ(answer, Response::FAILED);
        // Waits for this answer's own line, which is written after any error line, so the error
        // count is final before it is compared.
        ASSERT_TRUE(awaitFailedAnswersLogged(++failedAnswers));
        filledHalfWay = handlerFailures() > failuresBefore;
        // A half-way failure must remove the vector it had begun.
        EXPECT_FALSE(peer().devices().has_value()) << "a partial vector was left";
    }
    ASSERT_TRUE(filledHalfWay);
    EXPECT_THAT(messagesOf(consoleLog(), "error", HANDLER_SOURCE),
                Contains(StartsWith("failed to handle request 0, error: ")));
    EXPECT_TRUE(service().running());

    // With the room given back, both records fit again.
    peer().releaseRoom();
    EXPECT_EQ(ask(Request::DEVICE_LIST), Response::SUCCESS);
    EXPECT_EQ(peer().devices()->size(), 2u);
    EXPECT_EQ(stop(), 0);
}

} // namespace
} // namespace telvaron::test
