#include "tests/derovored/client/service_fixture.h"

#include "derovored/client/tvpc_instance_lock.h"
#include "tests/support/peer_namespaces.h"
#include "tests/support/proc_status.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

namespace telvaron::test {
namespace {

constexpr const char* SEGMENT_FILE = "/dev/shm/zedovevez-ori-vodur";
constexpr uid_t NOBODY = 65534;

std::string refusal(pid_t holder) {
    return "Exception: the segment zedovevez-ori-vodur is locked by process " +
           std::to_string(holder);
}

// A process of another user that holds the lock on a shared-memory file, as
// anyone who may open the file can, until destroyed.
class ForeignLockHolder {
public:
    ForeignLockHolder(const char* path, uid_t user) {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls here; the raw open passes by the
            // test's preload.
            const int fd = (setgid(user) == 0 && setuid(user) == 0)
                               ? static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY))
                               : -1;
            const char state = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
            if (write(ready[1], &state, 1) == 1) {
                pause();
            }
            _exit(0);
        }
        close(ready[1]);
        char state = '0';
        m_holding = m_pid > 0 && read(ready[0], &state, 1) == 1 && state == '1';
        close(ready[0]);
    }
    ~ForeignLockHolder() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    ForeignLockHolder(const ForeignLockHolder&) = delete;
    ForeignLockHolder& operator=(const ForeignLockHolder&) = delete;

    pid_t pid() const { return m_pid; }
    bool holding() const { return m_holding; }

private:
    pid_t m_pid = -1;
    bool m_holding = false;
};

class InstanceTest : public ServiceTest {
protected:
    // True once a thread of `service` waits for the segment's "mutex" (which
    // the test holds), and so is neither inside the wait on "cond" nor
    // holding any lock of the segment.
    bool awaitBlockedOnMutex(ServiceProcess& service, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto futexes = blockedFutexes(service.pid());
            for (const uintptr_t start : mappingStarts(service.pid(), SEGMENT_FILE)) {
                const uintptr_t mutex = start + peer().mutexOffset();
                if (std::find(futexes.begin(), futexes.end(), mutex) != futexes.end()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // While `holder` holds the lock: a peer's request is posted, a service
    // started, and it must refuse naming `holder`, leaving the segment and
    // the request as they were.
    void expectRefusalNaming(pid_t holder) {
        ASSERT_TRUE(peer().post(Request::CHECK_DEVICE));
        const auto names = peer().names();
        const auto free = peer().freeMemory();

        ServiceProcess refused(options({"127.0.0.1", "1"}));
        EXPECT_EQ(refused.awaitExit(EXIT_LIMIT), 1);
        const auto lines = parseServiceLog(refused.output());
        const auto line = findLine(lines, refusal(holder));
        ASSERT_TRUE(line) << refused.output();
        EXPECT_EQ(line->level, "error");
        EXPECT_EQ(line->file, MAIN_SOURCE);
        EXPECT_FALSE(hasLine(lines, "starting"));
        EXPECT_TRUE(messagesOf(lines, "info").empty()) << refused.output();

        EXPECT_EQ(peer().names(), names);
        EXPECT_EQ(peer().freeMemory(), free);
        EXPECT_EQ(peer().request(), static_cast<int>(Request::CHECK_DEVICE));
        EXPECT_EQ(peer().response(), Response::NONE);
    }
};

TEST_F(InstanceTest, SecondServiceOnTheSegmentRefusesAndTouchesNothing) {
    peer();
    auto& first = start();
    {
        // The first cannot take the request while the peer holds "mutex",
        // so it waits in the segment for the second's whole life.
        const auto held = peer().holdMutex();
        expectRefusalNaming(first.pid());
    }

    // The first still serves, and handles the request once.
    EXPECT_EQ(peer().awaitAnswer(ANSWER_LIMIT), Response::UNKNOW_REQUEST);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(countMessage(consoleLog(), "processing new request: 8"), 1u);
    peer().destroy(TestPeer::RESPONSE);
    EXPECT_EQ(stop(), 0);
    EXPECT_TRUE(hasLine(fileLog(), refusal(first.pid())));
}

// However the first service ended, the next one on the segment starts.
struct FirstEndCase {
    const char* label;
    bool killed; // SIGKILL instead of STOP
};

void PrintTo(const FirstEndCase& param, std::ostream* out) {
    *out << param.label;
}

class NextServiceTest : public InstanceTest, public ::testing::WithParamInterface<FirstEndCase> {};

TEST_P(NextServiceTest, StartsOnceTheFirstHasEnded) {
    peer();
    auto& first = start();
    const pid_t firstPid = first.pid();
    if (GetParam().killed) {
        // Killed while it waits for "mutex": a process killed inside a wait
        // on "cond" can leave that condition blocking every later signal.
        const auto held = peer().holdMutex();
        ASSERT_TRUE(awaitBlockedOnMutex(first, START_LIMIT));
        first.sendSignal(SIGKILL);
        EXPECT_EQ(first.awaitExit(EXIT_LIMIT), std::nullopt);
        ASSERT_TRUE(first.signalled());
    } else {
        ASSERT_EQ(stop(), 0);
        // STOP leaves its "response" behind.
        peer().destroy(TestPeer::RESPONSE);
    }

    start();
    EXPECT_EQ(ask(Request::CHECK_DEVICE), Response::UNKNOW_REQUEST);
    EXPECT_EQ(stop(), 0);
    EXPECT_FALSE(hasLine(consoleLog(), refusal(firstPid)));
}

INSTANTIATE_TEST_SUITE_P(Cases, NextServiceTest,
                         ::testing::Values(FirstEndCase{"AfterStop", false},
                                           FirstEndCase{"AfterKill", true}),
                         [](const auto& info) { return std::string(info.param.label); });

// Anyone who may open the segment can hold its lock; the service says who.
struct SegmentModeCase {
    const char* label;
    mode_t mode;
};

void PrintTo(const SegmentModeCase& param, std::ostream* out) {
    *out << param.label;
}

class ForeignHolderTest : public InstanceTest,
                          public ::testing::WithParamInterface<SegmentModeCase> {};

TEST_P(ForeignHolderTest, ServiceRefusesNamingTheHolderAndTouchesNothing) {
    peer();
    ASSERT_EQ(chmod(SEGMENT_FILE, GetParam().mode), 0);
    const ForeignLockHolder holder(SEGMENT_FILE, NOBODY);
    ASSERT_TRUE(holder.holding());
    expectRefusalNaming(holder.pid());
}

INSTANTIATE_TEST_SUITE_P(Cases, ForeignHolderTest,
                         ::testing::Values(SegmentModeCase{"WritableByAll", 0666},
                                           SegmentModeCase{"ReadableByAll", 0644}),
                         [](const auto& info) { return std::string(info.param.label); });

// The lock on its own, on an object of the test's own private /dev/shm.
constexpr const char* OBJECT = "tvpc-instance-lock-test";

void makeObject() {
    const int fd = shm_open((std::string("/") + OBJECT).c_str(), O_CREAT | O_RDWR, 0666);
    ASSERT_GE(fd, 0);
    close(fd);
}

void removeObject() {
    ASSERT_EQ(shm_unlink((std::string("/") + OBJECT).c_str()), 0);
}

// The object under a second name, which keeps its link count above 0 once
// its own name goes.
const std::string OBJECT_PATH = std::string("/dev/shm/") + OBJECT;
const std::string OTHER_PATH = OBJECT_PATH + "-other";

void renameObject(const std::string& from, const std::string& to) {
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
}

void linkElsewhere() {
    ASSERT_EQ(link(OBJECT_PATH.c_str(), OTHER_PATH.c_str()), 0);
}

class InstanceLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        enterPrivateNamespaces();
        makeObject();
    }
};

TEST_F(InstanceLockTest, RefusalNamesTheProcessThatHoldsTheLock) {
    // Another open of the same object: its lock conflicts with ours.
    const int held = shm_open((std::string("/") + OBJECT).c_str(), O_RDONLY, 0);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    try {
        periphery::InstanceLock lock(OBJECT);
        ADD_FAILURE() << "locked twice";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("the segment ") + OBJECT +
                                             " is locked by process " + std::to_string(getpid()));
    }
    close(held);
    EXPECT_NO_THROW(periphery::InstanceLock lock(OBJECT));
}

using NameState = periphery::InstanceLock::NameState;

// What becomes of the name between taking the lock and the check that the
// mapped segment is the locked one.
struct NameChangeCase {
    const char* label;
    std::function<void()> change;
    const char* error; // nullptr: the check passes
    NameState state;   // what the check without throw finds
};

void PrintTo(const NameChangeCase& param, std::ostream* out) {
    *out << param.label;
}

class NameChangeTest : public InstanceLockTest,
                       public ::testing::WithParamInterface<NameChangeCase> {};

TEST_P(NameChangeTest, CheckPassesOnlyWhileTheNameLeadsToTheLockedObject) {
    const periphery::InstanceLock lock(OBJECT);
    GetParam().change();
    if (!GetParam().error) {
        EXPECT_NO_THROW(lock.requireNameStillLocked());
        return;
    }
    try {
        lock.requireNameStillLocked();
        ADD_FAILURE() << "the check passed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), std::string("the segment ") + OBJECT + GetParam().error);
    }
}

// The running service's check, on every pass of its reader: it never
// throws, and tells which change it found.
TEST_P(NameChangeTest, StateTellsWhatBecameOfTheName) {
    const periphery::InstanceLock lock(OBJECT);
    EXPECT_EQ(lock.nameState(), NameState::LOCKED);
    GetParam().change();
    EXPECT_EQ(lock.nameState(), GetParam().state);
    // Asked again, it tells the same.
    EXPECT_EQ(lock.nameState(), GetParam().state);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameChangeTest,
    ::testing::Values(NameChangeCase{"Unchanged", [] {}, nullptr, NameState::LOCKED},
                      NameChangeCase{"MadeAnew",
                                     [] {
                                         removeObject();
                                         makeObject();
                                     },
                                     " was made anew during start-up", NameState::MADE_ANEW},
                      NameChangeCase{"Removed", removeObject, " was removed during start-up",
                                     NameState::REMOVED},
                      // The locked object still has a name, just not this one.
                      NameChangeCase{"RenamedAway", [] { renameObject(OBJECT_PATH, OTHER_PATH); },
                                     " was removed during start-up", NameState::REMOVED},
                      NameChangeCase{"LinkedElsewhereThenMadeAnew",
                                     [] {
                                         linkElsewhere();
                                         removeObject();
                                         makeObject();
                                     },
                                     " was made anew during start-up", NameState::MADE_ANEW},
                      NameChangeCase{"RenamedAwayAndBack",
                                     [] {
                                         renameObject(OBJECT_PATH, OTHER_PATH);
                                         renameObject(OTHER_PATH, OBJECT_PATH);
                                     },
                                     nullptr, NameState::LOCKED}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
} // namespace telvaron::test
