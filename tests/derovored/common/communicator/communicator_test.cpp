/*
 * Single-process tests of Communicator against POSIX shared memory. They cover creation sizes and
 * permissions, opening missing, resized or corrupted segments, and taking over "cond" and "mutex"
 * objects that a peer already made. They also cover construct, find and destroy results with their
 * logged warnings, how long waitFor and wait take, and behaviour after close. Each test uses a
 * fresh uniqueShmName held by a ShmGuard, and LogCapture lets tests require exact warning text or
 * none. Several tests open the same name directly with Boost's managed_shared_memory to see the
 * segment without Communicator's own set-up.
 */
#include "derovored/common/communicator/communicator.h"
#include "derovored/common/include/p_definitions.h"
#include "derovored/common/include/shm_names.h"
#include "tests/derovored/common/support/shm_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/peer_segment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace telvaron::interproc {
namespace {

using namespace std::chrono_literals;
using derovored::SharedString;
using derovored::SharedStringAlloc;
using telvaron::test::LogCapture;
using telvaron::test::shmExists;
using telvaron::test::ShmGuard;
using telvaron::test::uniqueShmName;

using Clock = std::chrono::steady_clock;

long long elapsedMs(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The marker object that tells an old segment from a new one.
const std::string MARKER = "marker";

// The three results of the sized create constructor: a segment, a runtime_error for sizes above
// the maximum, or an interprocess_exception from the library.
enum class Outcome { Created, TooLarge, LibraryError };
// What the segment's name leads to afterwards.
enum class Afterwards { OldSegment, NewSegment, NoSegment };

// Pairs a requested size with the constructor's outcome and with what the name refers to
// afterwards.
struct SizeCase {
    size_t size;
    Outcome outcome;
    Afterwards afterwards;
};

// Lets gtest label each instance by its size rather than by raw bytes.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.size;
}

class CreateSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CreateSizeTest, ReplacesOrKeepsTheOldSegment) {
    const auto& param = GetParam();
    ShmGuard guard(uniqueShmName());
    // Kept open for the whole test so the old mapping can be checked after its name is reused or
    // left alone.
    Communicator old(guard.c_str(), Communicator::create);
    ASSERT_NE(old.construct<int>(MARKER, 7), nullptr);

    switch (param.outcome) {
    case Outcome::Created: {
        Communicator fresh(guard.c_str(), Communicator::create, param.size);
        EXPECT_TRUE(fresh.initialized());
        EXPECT_EQ(fresh()->get_size(), param.size);
        // The fresh segment holds two named objects, and the old marker is not among them.
        EXPECT_EQ(fresh()->get_num_named_objects(), 2u);
        break;
    }
    case Outcome::TooLarge:
        try {
            // A temporary built only for its exception; a successful construction falls through to
            // ADD_FAILURE.
            Communicator(guard.c_str(), Communicator::create, param.size);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Shared memory size is too large");
        }
        break;
    case Outcome::LibraryError:
        EXPECT_THROW(Communicator(guard.c_str(), Communicator::create, param.size),
                     interprocess_exception);
        break;
    }

    // The old mapping keeps its contents whatever happened to the name.
    EXPECT_EQ(*old.find<int>(MARKER).first, 7);
    // After these failures nothing at all is left under the name, old or new.
    if (param.afterwards == Afterwards::NoSegment) {
        EXPECT_FALSE(shmExists(guard.name()));
        return;
    }
    // Opened with Boost directly so no cond or mutex is added; a marker count of 1 means the old
    // segment is still bound to the name, 0 means a new one replaced it.
    managed_shared_memory byName(boost::interprocess::open_only, guard.c_str());
    EXPECT_EQ(byName.find<int>(MARKER.c_str()).second,
              param.afterwards == Afterwards::OldSegment ? 1u : 0u);
}

// 4096 and 1024 replace the old segment. 4097 and 100000 are refused while the old one stays. At
// 288 the replacement exists but cannot hold both objects, and at 287 or 0 the library fails with
// no segment left.
INSTANTIATE_TEST_SUITE_P(
    Sizes, CreateSizeTest,
    ::testing::Values(SizeCase{4096, Outcome::Created, Afterwards::NewSegment},
                      SizeCase{1024, Outcome::Created, Afterwards::NewSegment},
                      SizeCase{4097, Outcome::TooLarge, Afterwards::OldSegment},
                      SizeCase{100000, Outcome::TooLarge, Afterwards::OldSegment},
                      // No room for "cond" and "mutex": the bare new segment stays.
                      SizeCase{288, Outcome::LibraryError, Afterwards::NewSegment},
                      SizeCase{287, Outcome::LibraryError, Afterwards::NoSegment},
                      SizeCase{0, Outcome::LibraryError, Afterwards::NoSegment}));

TEST(CommunicatorCreateTest, DefaultSizeIsTheLargestAccepted) {
    ShmGuard guard(uniqueShmName());
    Communicator created(guard.c_str(), Communicator::create);
    // Calling create without a size gives exactly the maximum, 4096 bytes.
    EXPECT_EQ(Communicator::MAX_SHARED_MEMORY_SIZE, 4096);
    EXPECT_EQ(created()->get_size(), 4096u);
}

TEST(CommunicatorCreateTest, SegmentIsOpenToEveryoneWhateverTheUmask) {
    ShmGuard guard(uniqueShmName());
    // Under umask 077 a plain create would lose group and other bits; restoring the mask at once
    // keeps later tests unaffected.
    const mode_t previous = umask(077);
    Communicator created(guard.c_str(), Communicator::create);
    umask(previous);
    struct stat st;
    // Reads the mode of the file behind the name under /dev/shm and requires read-write for all
    // three classes.
    ASSERT_EQ(stat(("/dev/shm/" + guard.name()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(CommunicatorOpenTest, MissingSegmentThrowsAndCreatesNothing) {
    ShmGuard guard(uniqueShmName());
    try {
        Communicator(guard.c_str(), Communicator::open);
        ADD_FAILURE() << "no exception";
    } catch (const interprocess_exception& e) {
        // The failed open reports ENOENT and leaves no segment behind.
        EXPECT_EQ(e.get_native_error(), ENOENT);
    }
    EXPECT_FALSE(shmExists(guard.name()));
}

// A segment file whose size was changed after it was made, or whose header
// was made to record another size. Opening must not walk a header that
// points past the end of the object.
struct ResizedCase {
    const char* name;
    // The length the segment file is truncated or extended to before reopening.
    off_t size;
    std::optional<size_t> needed;            // nullopt: opens
    std::optional<std::uint64_t> recorded{}; // written over the header's size first
};

void PrintTo(const ResizedCase& c, std::ostream* os) {
    *os << c.name;
}

class ResizedSegmentTest : public ::testing::TestWithParam<ResizedCase> {};

TEST_P(ResizedSegmentTest, OpensOnlyWhatHoldsItsHeader) {
    const auto& param = GetParam();
    ShmGuard guard(uniqueShmName());
    {
        Communicator created(guard.c_str(), Communicator::create);
        ASSERT_NE(created.construct<int>(MARKER, 7), nullptr);
        // The header's size is overwritten through the creator's mapping before the file length is
        // changed.
        if (param.recorded) {
            ASSERT_TRUE(telvaron::test::overwriteRecordedSize(*created(), *param.recorded));
        }
    }
    // Done after the creating Communicator's scope ends, on the file behind the name.
    ASSERT_EQ(truncate(("/dev/shm/" + guard.name()).c_str(), param.size), 0);

    if (!param.needed) {
        Communicator opened(guard.c_str(), Communicator::open);
        EXPECT_EQ(*opened.find<int>(MARKER).first, 7);
        return;
    }
    try {
        Communicator(guard.c_str(), Communicator::open);
        ADD_FAILURE() << "no exception";
    } catch (const interprocess_exception& e) {
        // The message gives the file's actual length and the length its header needs.
        EXPECT_EQ(e.what(), "segment " + guard.name() + " is shorter than its header says (" +
                                std::to_string(param.size) + " of " +
                                std::to_string(*param.needed) + " bytes)");
    }
}

// Whole and Grown open, so extra bytes are accepted. Any length under 4096 needs 4096, while 100
// bytes cannot hold the 288-byte header itself. The needed value is the recorded size plus 16:
// 2^63 gives 2^63+16. UINT64_MAX-15 or more would pass 2^64, so they report SIZE_MAX.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ResizedSegmentTest,
    ::testing::Values(
        ResizedCase{"Whole", 4096, std::nullopt}, ResizedCase{"Grown", 8192, std::nullopt},
        ResizedCase{"OneByteShort", 4095, 4096}, ResizedCase{"CutTo300", 300, 4096},
        // Too short for the header itself: its recorded size is not read.
        ResizedCase{"ShorterThanTheHeader", 100, 288},
        // Recorded sizes that the header's offset would carry past the
        // largest size: no object is that long.
        ResizedCase{"RecordsTheLargestSize", 300, SIZE_MAX, UINT64_MAX},
        ResizedCase{"RecordsSixteenBelowTheLargest", 300, SIZE_MAX, UINT64_MAX - 15},
        ResizedCase{"RecordsEightBelowTheLargest", 300, SIZE_MAX, UINT64_MAX - 7},
        ResizedCase{"WholeButRecordsSixteenBelowTheLargest", 4096, SIZE_MAX, UINT64_MAX - 15},
        ResizedCase{"RecordsHalfTheLargest", 300, (size_t{1} << 63) + 16, std::uint64_t{1} << 63}),
    [](const auto& info) { return std::string(info.param.name); });

// The bare segment holds no named objects until Communicator's first open adds both; a second open
// adds none, so the count stays 2.
TEST(CommunicatorOpenTest, MakesCondAndMutexOnlyWhenMissing) {
    ShmGuard guard(uniqueShmName());
    managed_shared_memory bare(boost::interprocess::create_only, guard.c_str(), 4096);
    ASSERT_EQ(bare.get_num_named_objects(), 0u);

    Communicator first(guard.c_str(), Communicator::open);
    EXPECT_TRUE(first.initialized());
    EXPECT_EQ(bare.find<interprocess_condition>(derovored::COND_NAME.c_str()).second, 1u);
    EXPECT_EQ(bare.find<interprocess_mutex>(derovored::MUTEX_NAME.c_str()).second, 1u);

    Communicator second(guard.c_str(), Communicator::open);
    EXPECT_EQ(bare.get_num_named_objects(), 2u);
}

// "cond" or "mutex" as some peer made it before the service opened the
// segment. Only one whole object of the type is taken; anything else is
// refused before a byte of the segment is written, and a missing one is made.
enum class Made { Missing, One, Bytes, Array };

// expected bytes is the size the refusal message names, in bytes, not elements.
struct HeldCase {
    const char* label;
    std::string object; // "cond" or "mutex"
    Made made;
    size_t size;                 // bytes for Made::Bytes, the length for Made::Array
    bool otherMade;              // the other of the two made as the type
    std::optional<size_t> bytes; // refused, holding so many bytes; nullopt: opens
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.label;
}

const std::string COND = "cond";
const std::string MUTEX = "mutex";

// Builds the object under name in the shape made, using size as the byte count for Bytes and the
// element count for Array.
template <typename T>
void makeAs(managed_shared_memory& segment, const std::string& name, Made made, size_t size) {
    switch (made) {
    case Made::Missing:
        break;
    case Made::One:
        segment.construct<T>(name.c_str())();
        break;
    case Made::Bytes:
        // A byte array of exactly sizeof(T), 48 for a condition or 40 for a mutex here, is what
        // the "WholeAsBytes" cases expect to be accepted.
        segment.construct<unsigned char>(name.c_str())[size](0);
        break;
    case Made::Array:
        segment.construct<T>(name.c_str())[size]();
        break;
    }
}

class HeldObjectTest : public ::testing::TestWithParam<HeldCase> {
protected:
    // The segment's bytes, from its start to its end.
    static std::vector<unsigned char> bytesOf(const managed_shared_memory& segment) {
        const auto* begin = static_cast<const unsigned char*>(segment.get_address());
        return {begin, begin + segment.get_size()};
    }
};

TEST_P(HeldObjectTest, TakesOnlyOneWholeObject) {
    const auto& param = GetParam();
    ShmGuard guard(uniqueShmName());
    managed_shared_memory segment(boost::interprocess::create_only, guard.c_str(), 4096);
    // The other object is either one whole object or absent, never malformed.
    const bool isCond = param.object == COND;
    const Made other = param.otherMade ? Made::One : Made::Missing;
    if (isCond) {
        makeAs<interprocess_mutex>(segment, MUTEX, other, 1);
        makeAs<interprocess_condition>(segment, COND, param.made, param.size);
    } else {
        makeAs<interprocess_condition>(segment, COND, other, 1);
        makeAs<interprocess_mutex>(segment, MUTEX, param.made, param.size);
    }
    // Looked up as unsigned char whatever its type, so it works for every shape; null when
    // Missing.
    const auto held = segment.find<unsigned char>(param.object.c_str()).first;
    // A full copy of the segment, so a refusal can be shown to have written nothing at all.
    const auto before = bytesOf(segment);

    if (param.bytes) {
        try {
            Communicator(guard.c_str(), Communicator::open);
            ADD_FAILURE() << "no exception";
        } catch (const interprocess_exception& e) {
            EXPECT_EQ(e.what(),
                      "segment " + guard.name() + " holds a '" + param.object + "' of " +
                          std::to_string(*param.bytes) + " bytes, not one " +
                          (isCond ? "interprocess_condition of 48" : "interprocess_mutex of 40"));
        }
        const auto after = bytesOf(segment);
        // mismatch returns the first differing position; reaching the end means every byte is
        // unchanged.
        const auto changed = std::mismatch(before.begin(), before.end(), after.begin()).first;
        EXPECT_TRUE(changed == before.end()) << "byte " << changed - before.begin() << " changed";
        return;
    }
    Communicator opened(guard.c_str(), Communicator::open);
    EXPECT_TRUE(opened.initialized());
    // Exactly two named objects, so no duplicate was made beside one that was already there.
    EXPECT_EQ(segment.get_num_named_objects(), 2u);
    // Looked up as unsigned char, each object's count is its size in bytes: 48 for cond, 40 for
    // mutex.
    for (const auto& [name, whole] : {std::pair{COND, size_t{48}}, std::pair{MUTEX, size_t{40}}}) {
        EXPECT_EQ(segment.find<unsigned char>(name.c_str()).second, whole) << name;
    }
    if (held) {
        // The object that was there stays; none is made in its place.
        EXPECT_EQ(segment.find<unsigned char>(param.object.c_str()).first, held);
    }
}

// Byte arrays of the wrong length are refused with that length, whether or not the other object
// exists. Arrays of two are refused as 96 or 80 bytes, twice one object. One whole object or a
// byte array of exactly its size is kept, and a missing one is made.
INSTANTIATE_TEST_SUITE_P(
    Shapes, HeldObjectTest,
    ::testing::Values(HeldCase{"CondOfOneByte", COND, Made::Bytes, 1, true, 1},
                      HeldCase{"CondOneByteShort", COND, Made::Bytes, 47, true, 47},
                      HeldCase{"CondOneByteLong", COND, Made::Bytes, 49, true, 49},
                      HeldCase{"CondArrayOfTwo", COND, Made::Array, 2, true, 96},
                      HeldCase{"CondOfOneByteWithoutMutex", COND, Made::Bytes, 1, false, 1},
                      HeldCase{"CondWhole", COND, Made::One, 1, true, std::nullopt},
                      HeldCase{"CondWholeAsBytes", COND, Made::Bytes, 48, true, std::nullopt},
                      HeldCase{"CondMissing", COND, Made::Missing, 0, true, std::nullopt},
                      HeldCase{"MutexOfOneByte", MUTEX, Made::Bytes, 1, true, 1},
                      HeldCase{"MutexOneByteShort", MUTEX, Made::Bytes, 39, true, 39},
                      HeldCase{"MutexOneByteLong", MUTEX, Made::Bytes, 41, true, 41},
                      HeldCase{"MutexArrayOfTwo", MUTEX, Made::Array, 2, true, 80},
                      HeldCase{"MutexOfOneByteWithoutCond", MUTEX, Made::Bytes, 1, false, 1},
                      HeldCase{"MutexWhole", MUTEX, Made::One, 1, true, std::nullopt},
                      HeldCase{"MutexWholeAsBytes", MUTEX, Made::Bytes, 40, true, std::nullopt},
                      HeldCase{"MutexMissing", MUTEX, Made::Missing, 0, true, std::nullopt},
                      HeldCase{"BothMissing", MUTEX, Made::Missing, 0, false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// Only the inner Communicator opened the name; its destruction leaves the segment and its two
// objects for a later open.
TEST(CommunicatorOpenTest, DestroyingAnOpenerLeavesTheSegment) {
    ShmGuard guard(uniqueShmName());
    Communicator owner(guard.c_str(), Communicator::create);
    { Communicator opener(guard.c_str(), Communicator::open); }
    EXPECT_TRUE(shmExists(guard.name()));
    Communicator again(guard.c_str(), Communicator::open);
    EXPECT_EQ(again()->get_num_named_objects(), 2u);
}

// operator() returns a shared_ptr to the mapping, and the copy keeps it usable after the
// Communicator is destroyed.
TEST(CommunicatorOpenTest, MappingOutlivesTheCommunicator) {
    ShmGuard guard(uniqueShmName());
    std::shared_ptr<managed_shared_memory> mapping;
    {
        Communicator owner(guard.c_str(), Communicator::create);
        owner.construct<int>(MARKER, 5);
        mapping = owner();
    }
    EXPECT_EQ(*mapping->find<int>(MARKER.c_str()).first, 5);
}

// A fresh segment of the test's own, with the default logger captured.
class CommunicatorTest : public ::testing::Test {
protected:
    CommunicatorTest() : m_Guard(uniqueShmName()), m_Comm(m_Guard.c_str(), Communicator::create) {}

    // Every captured record must be a warning raised in communicator.h; the messages are returned
    // in order for exact comparison.
    std::vector<std::string> warnings() const {
        std::vector<std::string> found;
        for (const auto& line : m_Logs.records()) {
            EXPECT_EQ(line.level, spdlog::level::warn);
            EXPECT_THAT(line.file, ::testing::EndsWith("/communicator.h"));
            found.push_back(line.message);
        }
        return found;
    }

    LogCapture m_Logs;
    ShmGuard m_Guard;
    Communicator m_Comm;
};

TEST_F(CommunicatorTest, FindReportsTheObjectAndItsCount) {
    // A name never made yields a null pointer and a count of 0.
    EXPECT_EQ(m_Comm.find<int>("absent"), (std::pair<int*, size_t>{nullptr, 0}));

    int* single = m_Comm.construct<int>("single", 42);
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(m_Comm.find<int>("single"), (std::pair<int*, size_t>{single, 1}));

    // Built through the raw segment manager as an array, so find reports its element count, 3.
    int* array = m_Comm()->construct<int>("array")[3](9);
    EXPECT_EQ(m_Comm.find<int>("array"), (std::pair<int*, size_t>{array, 3}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(CommunicatorTest, ConstructOnANameInUseKeepsTheOldObject) {
    int* first = m_Comm.construct<int>("code", 1);
    ASSERT_NE(first, nullptr);
    // A second construct under a used name returns null, leaves the first value, and logs a
    // library_error warning.
    EXPECT_EQ(m_Comm.construct<int>("code", 2), nullptr);
    EXPECT_EQ(*first, 1);

    auto* text = m_Comm.construct_with_alloc<SharedString>(
        "text", SharedStringAlloc(m_Comm()->get_segment_manager()));
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(text->empty());
    text->assign("kept");
    EXPECT_EQ(m_Comm.construct_with_alloc<SharedString>(
                  "text", SharedStringAlloc(m_Comm()->get_segment_manager())),
              nullptr);
    EXPECT_STREQ(text->c_str(), "kept");

    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "bip exception: boost::interprocess_exception::library_error",
                              "bip exception: boost::interprocess_exception::library_error"}));
}

TEST_F(CommunicatorTest, ConstructInAFullSegmentMakesNothing) {
    // Leaves only 64 bytes free, so neither a 256-byte block nor an empty string with a long name
    // fits.
    void* filler = m_Comm()->allocate(m_Comm()->get_free_memory() - 64);
    const auto objects = m_Comm()->get_num_named_objects();

    using Block = std::array<char, 256>;
    EXPECT_EQ(m_Comm.construct<Block>("big"), nullptr);
    EXPECT_EQ(m_Comm.construct_with_alloc<SharedString>(
                  "a-rather-long-object-name-that-does-not-fit-any-more",
                  SharedStringAlloc(m_Comm()->get_segment_manager())),
              nullptr);
    // A failed construct leaves no named entry behind, and each failure logs one bad_alloc
    // warning.
    EXPECT_EQ(m_Comm()->get_num_named_objects(), objects);
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{"bip exception: boost::interprocess::bad_alloc",
                                        "bip exception: boost::interprocess::bad_alloc"}));
    m_Comm()->deallocate(filler);
}

TEST_F(CommunicatorTest, DestroyRemovesOnceAndFreesTheContents) {
    // Free memory returns exactly to this value after destroy, so the string's 500-byte buffer was
    // freed along with the string.
    const auto freeBefore = m_Comm()->get_free_memory();
    auto* text = m_Comm.construct_with_alloc<SharedString>(
        "text", SharedStringAlloc(m_Comm()->get_segment_manager()));
    ASSERT_NE(text, nullptr);
    text->assign(500, 'x');

    EXPECT_TRUE(m_Comm.destroy<SharedString>("text"));
    EXPECT_EQ(m_Comm()->get_free_memory(), freeBefore);
    EXPECT_EQ(m_Comm.find<SharedString>("text").second, 0u);
    // A second destroy and a destroy of a name never made both return false without logging.
    EXPECT_FALSE(m_Comm.destroy<SharedString>("text"));
    EXPECT_FALSE(m_Comm.destroy<int>("never-made"));
    EXPECT_TRUE(warnings().empty());
}

// A time of 0 gives the look-up's result without waiting.
TEST_F(CommunicatorTest, WaitForWithNoTimeReturnsTheLookUpAtOnce) {
    m_Comm.construct<int>("present", 3);
    const auto start = Clock::now();
    EXPECT_EQ(m_Comm.waitFor<int>("present", 0).second, 1u);
    EXPECT_EQ(m_Comm.waitFor<int>("absent", 0), (std::pair<int*, size_t>{nullptr, 0}));
    EXPECT_LT(elapsedMs(start), 5000);
}

// With nobody notifying, waitFor waits its full 300 ms even for an object that exists; from one
// start the two calls must pass 250 and then 500 ms, leaving 50 and 100 ms of slack.
TEST_F(CommunicatorTest, WaitForWithoutNotificationWaitsItsTime) {
    int* present = m_Comm.construct<int>("present", 3);
    const auto start = Clock::now();
    EXPECT_EQ(m_Comm.waitFor<int>("present", 300), (std::pair<int*, size_t>{present, 1}));
    EXPECT_GE(elapsedMs(start), 250);
    EXPECT_EQ(m_Comm.waitFor<int>("absent", 300), (std::pair<int*, size_t>{nullptr, 0}));
    EXPECT_GE(elapsedMs(start), 500);
}

// A separate thread notifies every 10 ms through the same Communicator until done is set.
TEST_F(CommunicatorTest, NotificationEndsWaitForEarly) {
    int* present = m_Comm.construct<int>("present", 3);
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        while (!done) {
            m_Comm.notify_all();
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto start = Clock::now();
    const auto result = m_Comm.waitFor<int>("present", 20000);
    const auto waited = elapsedMs(start);
    done = true;
    notifier.join();
    EXPECT_EQ(result, (std::pair<int*, size_t>{present, 1}));
    EXPECT_LT(waited, 10000);
}

// The predicate is tested before any waiting, so a true result returns after exactly one call.
TEST_F(CommunicatorTest, WaitReturnsAtOnceWhenThePredicateHolds) {
    int calls = 0;
    const auto start = Clock::now();
    m_Comm.wait(20000, [&] {
        ++calls;
        return true;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_LT(elapsedMs(start), 10000);
}

// The writer stores with release and then notifies; the predicate loads with acquire, so the woken
// waiter sees the 1.
TEST_F(CommunicatorTest, WaitEndsWhenTheValueChanges) {
    int* value = m_Comm.construct<int>("value", 0);
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        __atomic_store_n(value, 1, __ATOMIC_RELEASE);
        m_Comm.notify_all();
    });
    const auto start = Clock::now();
    m_Comm.wait(20000, [&] { return __atomic_load_n(value, __ATOMIC_ACQUIRE) == 1; });
    const auto waited = elapsedMs(start);
    writer.join();
    EXPECT_LT(waited, 10000);
}

// Notifications every 10 ms do not push the 400 ms deadline back; more than one predicate call
// shows it is rechecked after wake-ups.
TEST_F(CommunicatorTest, WaitGivesUpAtItsDeadlineDespiteNotifications) {
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    std::thread notifier([&] {
        while (!done) {
            m_Comm.notify_all();
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto start = Clock::now();
    m_Comm.wait(400, [&] {
        ++calls;
        return false;
    });
    const auto waited = elapsedMs(start);
    done = true;
    notifier.join();
    EXPECT_GE(waited, 350);
    EXPECT_LT(waited, 10000);
    EXPECT_GT(calls, 1);
}

// Destroying the condition alone is enough for initialized to report false; the mutex and the
// segment stay until removed separately.
TEST_F(CommunicatorTest, DestroyingCondAndMutexEndsInitialization) {
    m_Comm.destroy_condition();
    EXPECT_FALSE(m_Comm.initialized());
    EXPECT_EQ(m_Comm()->find<interprocess_condition>("cond").second, 0u);
    EXPECT_EQ(m_Comm()->find<interprocess_mutex>("mutex").second, 1u);
    m_Comm.destroy_mutex();
    EXPECT_EQ(m_Comm()->find<interprocess_mutex>("mutex").second, 0u);
    EXPECT_TRUE(shmExists(m_Guard.name()));
}

// After close the name is gone, but the copied mapping still holds its one object. Every call
// returns null, 0 or false at once without waiting, logging or calling the predicate. A second
// close does not throw, and opening the name fails.
TEST_F(CommunicatorTest, EverythingIsANoOpAfterClose) {
    m_Comm.construct<int>("present", 3);
    auto mapping = m_Comm();
    m_Comm.close();

    EXPECT_FALSE(m_Comm.initialized());
    EXPECT_FALSE(shmExists(m_Guard.name()));
    EXPECT_EQ(mapping->get_num_named_objects(), 1u);

    const auto start = Clock::now();
    EXPECT_EQ(m_Comm.find<int>("present"), (std::pair<int*, size_t>{nullptr, 0}));
    EXPECT_EQ(m_Comm.waitFor<int>("present", 20000), (std::pair<int*, size_t>{nullptr, 0}));
    int calls = 0;
    m_Comm.wait(20000, [&] {
        ++calls;
        return false;
    });
    EXPECT_LT(elapsedMs(start), 10000);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(m_Comm.construct<int>("new", 1), nullptr);
    EXPECT_EQ(m_Comm.construct_with_alloc<SharedString>(
                  "text", SharedStringAlloc(mapping->get_segment_manager())),
              nullptr);
    EXPECT_FALSE(m_Comm.destroy<int>("present"));
    EXPECT_EQ(mapping->find<int>("present").second, 1u);
    m_Comm.notify_one();
    m_Comm.notify_all();
    EXPECT_NO_THROW(m_Comm.close());
    EXPECT_TRUE(m_Logs.records().empty());
    EXPECT_THROW(Communicator(m_Guard.c_str(), Communicator::open), interprocess_exception);
}

} // namespace
} // namespace telvaron::interproc
