// A peer that dies holding the segment's "mutex" leaves it unusable for good:
// every later lock fails, in every process. The service says so in its log
// without flooding it, stays nearly idle, and a STOP still ends it.
#include "tests/derovored/client/service_fixture.h"

#include "tests/support/engine_test_helpers.h"
#include "tests/support/library_assertions.h"
#include "tests/support/proc_status.h"

#include <gmock/gmock.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

namespace telvaron::test {
namespace {

using ::testing::Contains;

constexpr char DEVICE[] = "1-1";
constexpr const char* DEAD_MUTEX_LINE = "bip exception: boost::interprocess::lock_exception";

// How long the service is watched, and generous bounds for that time; a
// reader that retries at once writes hundreds of thousands of lines.
constexpr auto WATCHED = 3s;
constexpr size_t MOST_LINES = 50;
constexpr double MOST_CPU_SHARE = 0.3;

// What the service is doing when the peer dies.
enum class Moment { BeforeStart, Idle, DataThreadWaits, ReportWaits };

struct DeadMutexCase {
    const char* name;
    Moment moment;
};

void PrintTo(const DeadMutexCase& param, std::ostream* out) {
    *out << param.name;
}

class DeadMutexTest : public ServiceTest, public ::testing::WithParamInterface<DeadMutexCase> {
protected:
    // A peer process that takes "mutex" and exits without giving it back.
    void killMutexOwner() {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto held = peer().holdMutex();
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
    }

    // Brings the service to the case's moment, with a live "mutex".
    void reachMoment(Moment moment, TestImporter& importer) {
        if (moment == Moment::Idle || moment == Moment::BeforeStart) {
            return;
        }
        EXPECT_EQ(ask(Request::DEVICE_ATTACH, DEVICE), Response::SUCCESS);
        actAsKernelAfterBind(DEVICE);
        if (moment == Moment::DataThreadWaits) {
            m_connection = importer.accept();
            ASSERT_TRUE(m_connection) << "the data thread did not connect";
            return;
        }
        m_connection = completeImport(importer, DEVICE);
        ASSERT_TRUE(peer().awaitExists(TestPeer::REPORT, ANSWER_LIMIT));
        ASSERT_TRUE(peer().awaitExists(TestPeer::RESPONSE, ANSWER_LIMIT));
    }

    size_t consoleLines() {
        const std::string text = service().output();
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    std::unique_ptr<PeerConnection> m_connection;
};

TEST_P(DeadMutexTest, FailuresAreLoggedSparinglyAndStopStillEndsTheService) {
    const Moment moment = GetParam().moment;
    if (moment != Moment::BeforeStart && LIBRARY_ASSERTIONS_ON) {
        GTEST_SKIP() << "the library asserts when a wait on \"cond\" takes \"mutex\" back from "
                        "an owner that died meanwhile";
    }
    TestImporter importer;
    addBindableDevice(DEVICE);
    peer();
    if (moment == Moment::BeforeStart) {
        killMutexOwner();
    }
    start({TestImporter::HOST, importer.portText()});
    reachMoment(moment, importer);
    if (moment != Moment::BeforeStart) {
        killMutexOwner();
    }
    // Whoever waits on "cond" wakes up to a "mutex" that it cannot take back.
    peer().notifyAll();

    const size_t linesBefore = consoleLines();
    const auto cpuBefore = cpuTime(service().pid());
    std::this_thread::sleep_for(WATCHED);
    const auto cpuUsed = cpuTime(service().pid()) - cpuBefore;
    EXPECT_LT(consoleLines() - linesBefore, MOST_LINES);
    EXPECT_LT(cpuUsed,
              std::chrono::duration_cast<std::chrono::milliseconds>(WATCHED) * MOST_CPU_SHARE);

    // Named objects are still made and found: the segment's own lock is another one.
    if (moment == Moment::ReportWaits) {
        // The report has given up waiting, or ends now that it is answered;
        // either way it gives the name "response" back.
        peer().answer(Response::SUCCESS);
        ASSERT_TRUE(eventually([this] { return !peer().exists(TestPeer::RESPONSE); }));
    }
    ASSERT_TRUE(peer().post(Request::STOP));
    EXPECT_EQ(service().awaitExit(EXIT_LIMIT), 0);
    EXPECT_THAT(messagesOf(fileLog(), "warning"), Contains(DEAD_MUTEX_LINE));
    EXPECT_TRUE(hasLine(fileLog(), "received stop"));
}

INSTANTIATE_TEST_SUITE_P(Moments, DeadMutexTest,
                         ::testing::Values(DeadMutexCase{"BeforeStart", Moment::BeforeStart},
                                           DeadMutexCase{"WhileIdle", Moment::Idle},
                                           DeadMutexCase{"WhileTheDataThreadWaits",
                                                         Moment::DataThreadWaits},
                                           DeadMutexCase{"WhileAReportWaits", Moment::ReportWaits}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace telvaron::test
