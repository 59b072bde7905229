/*
 * Tests pausedMappers, which takes a segment name and lists the processes that map that segment
 * and are stopped, and describePaused, which turns that list into one sentence. The fixture
 * creates a fresh 64 KiB managed segment and forks children that inherit its mapping. Each child
 * sets its own name, may drop the mapping, and may be stopped with SIGSTOP. TearDown kills and
 * reaps each child before it removes the segment's name.
 */
#include "derovored/client/tvpc_paused_mappers.h"

#include <boost/interprocess/managed_shared_memory.hpp>
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace telvaron::periphery {
namespace {

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

// A segment of the test's own, mapped by this process.
class PausedMappersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears a segment that an earlier run with the same pid may have left, since create_only
        // throws when the name already exists.
        bip::shared_memory_object::remove(m_Name.c_str());
        m_Segment = bip::managed_shared_memory(bip::create_only, m_Name.c_str(), 65536);
    }
    void TearDown() override {
        // SIGKILL ends a child even while it is stopped, and waitpid reaps it before the segment's
        // name goes away.
        for (const pid_t child : m_Children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        bip::shared_memory_object::remove(m_Name.c_str());
    }

    // A child that names itself `command`, keeps or drops the mapping, and
    // sleeps; stopped when asked.
    pid_t child(const std::string& command, bool mapping, bool stopped) {
        // The parent blocks on one byte from this pipe, so the child has set its name and dropped
        // its mapping before anything stops or scans it.
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            // The child dies with the parent, so a crashed test leaves no sleeping process holding
            // the segment.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_NAME, command.c_str());
            if (!mapping) {
                // Assigning an empty object unmaps the view that fork inherited, in this child
                // only.
                m_Segment = bip::managed_shared_memory();
            }
            const char byte = 1;
            ssize_t written = write(ready[1], &byte, 1);
            static_cast<void>(written);
            for (;;) {
                pause();
            }
        }
        // Recorded before the handshake, so TearDown kills the child even if the read fails.
        m_Children.push_back(pid);
        char byte = 0;
        EXPECT_EQ(read(ready[0], &byte, 1), 1);
        close(ready[0]);
        close(ready[1]);
        if (stopped) {
            int status = 0;
            EXPECT_EQ(kill(pid, SIGSTOP), 0);
            // WUNTRACED returns only once the child is really stopped, so pausedMappers never
            // races the signal.
            EXPECT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        }
        return pid;
    }

    // The pid in the name keeps concurrent test processes apart.
    const std::string m_Name = "tvpc-paused-mappers-" + std::to_string(getpid());
    bip::managed_shared_memory m_Segment;
    std::vector<pid_t> m_Children;
};

// Only "peer" both maps the segment and is stopped: "running" maps it but runs, and "unmapped" is
// stopped but maps nothing.
TEST_F(PausedMappersTest, NamesOnlyStoppedProcessesThatMapTheSegment) {
    const pid_t stopped = child("peer", true, true);
    child("running", true, false);
    child("unmapped", false, true);

    const auto paused = pausedMappers(m_Name);
    ASSERT_EQ(paused.size(), 1u);
    EXPECT_EQ(paused[0].pid, stopped);
    EXPECT_EQ(paused[0].command, "peer");
    EXPECT_EQ(paused[0].state, "stopped");
    EXPECT_EQ(describePaused(paused), "process " + std::to_string(stopped) + " (peer) is stopped");
}

// A process names itself as it likes; a line break must not reach the log.
TEST_F(PausedMappersTest, CommandNameIsEscaped) {
    child("evil\n[x] )", true, true);
    const auto paused = pausedMappers(m_Name);
    ASSERT_EQ(paused.size(), 1u);
    // The line break comes back as the text \x0a, while the brackets and the parenthesis pass
    // unchanged.
    EXPECT_EQ(paused[0].command, "evil\\x0a[x] )");
}

TEST_F(PausedMappersTest, NothingWhenThisProcessMapsNoSuchSegment) {
    child("peer", true, true);
    EXPECT_TRUE(pausedMappers(m_Name + "-other").empty());
}

} // namespace
} // namespace telvaron::periphery
