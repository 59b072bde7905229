/*
 * Checks that the shared-memory names, request and response codes and the wait limit keep fixed
 * values, and that SharedUSBDevice records built in a segment copy, move, survive vector growth
 * and give memory back when an allocation fails. Name and record cases run as parameterized
 * suites. Each record test gets a fresh, uniquely named segment from the fixture, and every string
 * in a record is allocated through that segment's manager.
 */
#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/p_interface.h"
#include "derovored/common/include/shm_names.h"
#include "tests/derovored/common/support/shm_test_support.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace telvaron::derovored {
namespace {

using interproc::Communicator;
using telvaron::test::ShmGuard;
using telvaron::test::uniqueShmName;

// Storing the variable's address defers reading the string to test run time, when every
// namespace-scope string has been initialized.
struct NameCase {
    const std::string* variable;
    const char* value;
};

// gtest prints this for the parameter in test output, so a failure names the expected value.
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.value;
}

class NameTableTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameTableTest, HoldsTheExactValue) {
    EXPECT_EQ(*GetParam().variable, GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameTableTest,
    ::testing::Values(
        NameCase{&USB_MEM_SHARED_NAME, "zedovevez-ori-vodur"},
        NameCase{&USB_MEM_SHARED_STREAMING_REQ_NAME, "streaming-request"},
        NameCase{&USB_MEM_SHARED_CLIENT_DEROVORED_REQ_NAME, "client-periphery-request"},
        NameCase{&USB_MEM_SHARED_SERVER_REQ_NAME, "server-request"},
        NameCase{&USB_MEM_SHARED_SERVER_DEROVORED_REQ_NAME, "server-periphery-request"},
        NameCase{&USB_MEM_SHARED_RESP_NAME, "response"},
        NameCase{&USB_MEM_SHARED_DEV_NAME, "usb-flash-devices"},
        NameCase{&USB_MEM_SHARED_BUSID_NAME, "busid"},
        NameCase{&USB_MEM_SHARED_DEVCLASS_NAME, "usb-devclass"},
        NameCase{&USB_MEM_SHARED_SERVER_PORT, "server-port"}, NameCase{&COND_NAME, "cond"},
        NameCase{&MUTEX_NAME, "mutex"}));

TEST(CodesTest, RequestValuesAreTheSharedOnes) {
    // Each pair gives an enumerator and the integer the other side of the shared memory must see
    // for it.
    const std::pair<Request, int> cases[] = {
        {Request::DEVICE_LIST, 0},
        {Request::DEVICE_ATTACH, 1},
        {Request::DEVICE_ATTACHED, 2},
        {Request::DEVICE_UNBIND, 3},
        {Request::DEVICE_UNBIND_FORCE, 4},
        {Request::DEVICE_DETACH, 5},
        {Request::DEVICE_DETACHED, 6},
        {Request::START_LISTENING, 7},
        {Request::CHECK_DEVICE, 8},
        {Request::STOP_LISTENING, 9},
        {Request::STOP, 10},
    };
    for (const auto& [code, value] : cases) {
        EXPECT_EQ(static_cast<int>(code), value);
    }
    // The cast above is exact only because the underlying type is int, which this checks at
    // compile time.
    static_assert(std::is_same_v<std::underlying_type_t<Request>, int>);
}

TEST(CodesTest, ResponseValuesAreTheSharedOnes) {
    const std::pair<Response, int> cases[] = {
        {Response::NONE, 0},        {Response::UNKNOW_REQUEST, 1}, {Response::FAILED, 2},
        {Response::IN_PROGRESS, 3}, {Response::SUCCESS, 4},
    };
    for (const auto& [code, value] : cases) {
        EXPECT_EQ(static_cast<int>(code), value);
    }
    static_assert(std::is_same_v<std::underlying_type_t<Response>, int>);
}

TEST(CodesTest, WaitLimitIsTwentySeconds) {
    // The type is checked at compile time; 20000 fits in uint16_t, whose maximum is 65535.
    static_assert(std::is_same_v<decltype(USB_MEM_SHARED_TIMEOUT_MS), const uint16_t>);
    EXPECT_EQ(USB_MEM_SHARED_TIMEOUT_MS, 20000);
}

// A segment of the test's own, with its manager for the records' strings.
class SharedRecordTest : public ::testing::Test {
protected:
    // Members are built in declaration order: the guard's unique name must exist before the
    // Communicator creates the segment under it, and m_Segment is taken from that Communicator
    // only afterwards.
    SharedRecordTest()
        : m_Guard(uniqueShmName()), m_Communicator(m_Guard.c_str(), Communicator::create),
          m_Segment(m_Communicator()) {}

    // Records take this manager so that their strings are allocated inside the segment.
    managed_shared_memory::segment_manager* manager() { return m_Segment->get_segment_manager(); }

    ShmGuard m_Guard;
    Communicator m_Communicator;
    std::shared_ptr<managed_shared_memory> m_Segment;
};

struct RecordCase {
    const char* what;
    USBDevice source;
    USBDevice expected;
};

void PrintTo(const RecordCase& c, std::ostream* os) {
    *os << c.what;
}

class SharedRecordCopyTest : public SharedRecordTest,
                             public ::testing::WithParamInterface<RecordCase> {};

TEST_P(SharedRecordCopyTest, CopiesEveryFieldUpToTheFirstNul) {
    // The case supplies the record to copy in and the values the copy should then hold.
    const auto& param = GetParam();
    auto* devices = m_Communicator.construct_with_alloc<SharedUSBDeviceVector>(
        USB_MEM_SHARED_DEV_NAME, USBDeviceVecAlloc(manager()));
    ASSERT_NE(devices, nullptr);
    devices->emplace_back(manager(), param.source);

    const SharedUSBDevice& record = devices->front();
    EXPECT_EQ(std::string(record.busId.c_str()), param.expected.busId);
    // A matching size shows that the copy stopped at the first NUL: "1-2\0xx" has 6 characters,
    // but the record must hold 3.
    EXPECT_EQ(record.busId.size(), param.expected.busId.size());
    EXPECT_EQ(std::string(record.productName.c_str()), param.expected.productName);
    EXPECT_EQ(record.productName.size(), param.expected.productName.size());
    EXPECT_EQ(record.vendorId, param.expected.vendorId);
    EXPECT_EQ(record.productId, param.expected.productId);
    EXPECT_EQ(record.deviceClass, param.expected.deviceClass);

    // Converting back to USBDevice must give the same truncated strings.
    const USBDevice back = record();
    EXPECT_EQ(back.busId, param.expected.busId);
    EXPECT_EQ(back.productName, param.expected.productName);
}

// A name well past the short test strings, so the record's copy needs real room in the segment.
const std::string LONG_NAME =
    "Some Vendor Incorporated : Some Product With A Rather Long Name That "
    "Will Not Fit Inline (1234:5678)";

INSTANTIATE_TEST_SUITE_P(
    Records, SharedRecordCopyTest,
    ::testing::Values(
        RecordCase{"plain",
                   {"1-1", "Vendor : Product (046d:c52b)", 0x046d, 0xc52b, 3},
                   {"1-1", "Vendor : Product (046d:c52b)", 0x046d, 0xc52b, 3}},
        RecordCase{"long_name", {"3-1.4.2", LONG_NAME, 1, 2, 8}, {"3-1.4.2", LONG_NAME, 1, 2, 8}},
        RecordCase{"nul_inside",
                   {std::string("1-2\0xx", 6), std::string("name\0tail", 9), 1, 2, 9},
                   {"1-2", "name", 1, 2, 9}},
        RecordCase{"empty", {"", "", 0, 0, 0}, {"", "", 0, 0, 0}},
        RecordCase{"extreme_numbers", {"2-1", "x", 65535, 65535, 0}, {"2-1", "x", 65535, 65535, 0}},
        RecordCase{"class_ff", {"2-2", "y", 0, 1, 0xff}, {"2-2", "y", 0, 1, 0xff}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(SharedRecordTest, MoveAssignmentTakesEveryField) {
    SharedUSBDevice target(manager(), USBDevice{"1-1", "old", 1, 2, 3});
    SharedUSBDevice source(manager(), USBDevice{"4-2.1", LONG_NAME, 0xabcd, 0x1234, 0xe0});
    // After the move, target must hold every field of source, including the long name.
    target = std::move(source);
    EXPECT_EQ(std::string(target.busId.c_str()), "4-2.1");
    EXPECT_EQ(std::string(target.productName.c_str()), LONG_NAME);
    EXPECT_EQ(target.vendorId, 0xabcd);
    EXPECT_EQ(target.productId, 0x1234);
    EXPECT_EQ(target.deviceClass, 0xe0);
}

TEST_F(SharedRecordTest, VectorKeepsRecordsWhenItGrows) {
    auto* devices = m_Communicator.construct_with_alloc<SharedUSBDeviceVector>(
        USB_MEM_SHARED_DEV_NAME, USBDeviceVecAlloc(manager()));
    ASSERT_NE(devices, nullptr);
    // The strings are checked only after all five insertions, so any reallocation must carry each
    // record's segment strings with it.
    for (uint16_t i = 0; i < 5; ++i) {
        devices->emplace_back(manager(), USBDevice{"1-" + std::to_string(i), LONG_NAME, i,
                                                   static_cast<uint16_t>(i + 100), 0});
    }
    ASSERT_EQ(devices->size(), 5u);
    for (uint16_t i = 0; i < 5; ++i) {
        EXPECT_EQ(std::string((*devices)[i].busId.c_str()), "1-" + std::to_string(i));
        EXPECT_EQ(std::string((*devices)[i].productName.c_str()), LONG_NAME);
        EXPECT_EQ((*devices)[i].productId, i + 100);
    }
}

TEST_F(SharedRecordTest, FailedNameReleasesTheBusIdAgain) {
    // Leave room for the bus ID's characters but not for the name's.
    const std::string busId(100, 'b');
    // 1000 characters cannot fit in the roughly 600 bytes left below, but the 100-character bus ID
    // can.
    const std::string productName(1000, 'p');
    const auto room = m_Segment->get_free_memory();
    // Takes all but 600 bytes of free memory, so the next record runs out partway through its
    // allocations.
    void* filler = m_Segment->allocate(room - 600);
    const auto before = m_Segment->get_free_memory();

    EXPECT_THROW(SharedUSBDevice(manager(), USBDevice{busId, productName, 1, 2, 3}),
                 boost::interprocess::bad_alloc);
    // Free memory equal to `before` shows that the bus ID's allocation was returned when the
    // name's allocation threw.
    EXPECT_EQ(m_Segment->get_free_memory(), before);
    // The bus ID alone still fits, so the failure was the name's.
    EXPECT_NO_THROW(SharedUSBDevice(manager(), USBDevice{busId, "", 1, 2, 3}));
    // Returns the filler so the segment ends the test with its memory free again.
    m_Segment->deallocate(filler);
}

} // namespace
} // namespace telvaron::derovored
