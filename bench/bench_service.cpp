// clang-format off
// needs: derovored/client/tvpc_main.cpp derovored/client/tvpc_request_handler.cpp tests/support/sysfs_fixture.cpp derovored/common/request_handler/request_handler_i.h derovored/client/tvpc_console_sink.cpp
// clang-format on
// The running service, driven from this process as its peer: the request
// round trip against its two floors, back-to-back requests of one peer,
// DEVICE_LIST over 1, 10 and 50 devices of the sysfs fixture, and the idle
// cost and peak memory of the process. They share one service process and
// run in order. Then the service's starts and stops, each with a process of
// its own: the first answer after a start, how soon STOP is taken, the lock
// let go and the process ended, also after a peer died holding "mutex".
#include "bench/bench_design_floor.h"
#include "bench/bench_figures.h"
#include "bench/bench_floor.h"
#include "bench/bench_peer.h"
#include "bench/bench_service_process.h"
#include "tests/support/sysfs_fixture.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using telvaron::bench::BenchPeer;
using telvaron::bench::DesignFloor;
using telvaron::bench::FloorPair;
using telvaron::bench::microsSince;
using telvaron::bench::Percentiles;
using telvaron::bench::percentiles;
using telvaron::bench::reportFigure;
using telvaron::bench::reportNote;
using telvaron::bench::reportPercentiles;
using telvaron::bench::reportRange;
using telvaron::bench::ServiceProcess;
using telvaron::derovored::Request;
using telvaron::derovored::Response;
using telvaron::test::FakeUsbDevice;
using telvaron::test::SysfsFixture;
using Clock = std::chrono::steady_clock;

// Room for the vector of 50 devices with their names (the peer's choice).
constexpr size_t SEGMENT_SIZE = 1 << 20;
// An answer later than this waited for the reader's next 1000 ms pass.
constexpr auto MISSED_WAKE_UP = 500ms;
// Per back-to-back row; a row stops after 60 s whatever it has sent.
constexpr int BACK_TO_BACK_REQUESTS = 1000;
// Between requests, as a peer sends them: the reader is back in its wait.
constexpr auto REQUEST_GAP = 2ms;
// Starts of the service on one segment, one after the other, as a
// supervisor makes them.
constexpr int STARTS = 8;
// Stops after a peer died holding "mutex", each on a segment made anew: the
// dead "mutex" stays so.
constexpr int DEAD_MUTEX_STOPS = 3;
// STOP follows the death after more than one pass of the reader, which then
// meets the dead "mutex" on every pass; each stop a third of a pass later.
constexpr auto AFTER_DEATH = 1200ms;
constexpr auto AFTER_DEATH_STEP = 333ms;
// Between the first answer and STOP: the reader is back in its wait.
constexpr auto BEFORE_STOP = 50ms;
// How often the stages of a stop are looked at.
constexpr auto STOP_POLL = 100us;

struct Session {
    // First, so that the service inherits the testbed's environment.
    SysfsFixture sysfs;
    BenchPeer peer{SEGMENT_SIZE};
    std::unique_ptr<ServiceProcess> service;
    int devices = 0;

    // Starts the service once and waits for its first answer.
    bool serviceReady() {
        if (!service) {
            service = std::make_unique<ServiceProcess>(TVPC_SERVICE_BINARY);
            // The reader may start after this post: allow its first slice.
            if (peer.request(Request::CHECK_DEVICE, 10s) != Response::UNKNOW_REQUEST) {
                return false;
            }
        }
        return true;
    }

    void addDevicesUpTo(int count) {
        for (; devices < count; ++devices) {
            sysfs.addDevice(FakeUsbDevice("1-" + std::to_string(devices + 1))
                                .ids(0x0781, static_cast<uint16_t>(0x5500 + devices))
                                .interface(8, 6, 0x50)
                                .withDescriptors());
        }
    }
};

// Made by the first benchmark that needs it; the last one of them ends it.
std::unique_ptr<Session>& session() {
    static std::unique_ptr<Session> current;
    return current;
}

bool ready(benchmark::State& state) {
    if (!session()) {
        session() = std::make_unique<Session>();
    }
    if (!session()->serviceReady()) {
        state.SkipWithError("the service did not answer");
        return false;
    }
    return true;
}

// The round trips of the service and of its two floors, one after the other
// in every round, so that all three meet the same load of the machine.
struct RoundTrips {
    std::vector<double> twoProcessFloor;
    std::vector<double> designFloor;
    std::vector<double> service;
};

double serviceRoundTrip(std::chrono::milliseconds limit) {
    auto start = Clock::now();
    if (session()->peer.request(Request::CHECK_DEVICE, limit) != Response::UNKNOW_REQUEST) {
        return -1;
    }
    return microsSince(start);
}

// Each round trip follows REQUEST_GAP after the one before. The design floor
// and the service swap places every round: a round trip that follows one of
// these finds the other vCPUs just woken, and neither may have that always.
bool measureRounds(FloorPair& floor, DesignFloor& design, int rounds, RoundTrips& samples) {
    auto measure = [](std::vector<double>& into, auto&& roundTrip) {
        std::this_thread::sleep_for(REQUEST_GAP);
        into.push_back(roundTrip(5s));
        return into.back() >= 0;
    };
    auto toFloor = [&](auto limit) { return floor.roundTrip(limit); };
    auto toDesign = [&](auto limit) { return design.roundTrip(limit); };
    auto toService = [](auto limit) { return serviceRoundTrip(limit); };
    for (int i = 0; i < rounds; ++i) {
        bool answered = measure(samples.twoProcessFloor, toFloor);
        if (i % 2 == 0) {
            answered = measure(samples.designFloor, toDesign) && answered;
            answered = measure(samples.service, toService) && answered;
        } else {
            answered = measure(samples.service, toService) && answered;
            answered = measure(samples.designFloor, toDesign) && answered;
        }
        if (!answered) {
            return false;
        }
    }
    return true;
}

void reportRatios(const std::string& what, const Percentiles& p, const Percentiles& floor) {
    reportFigure(what + ", median", p.p50 / floor.p50, "×");
    reportFigure(what + ", p90", p.p90 / floor.p90, "×");
    reportFigure(what + ", p99", p.p99 / floor.p99, "×");
    reportFigure(what + ", max", p.max / floor.max, "×");
}

void BM_RequestRoundTrip(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        FloorPair floor(session()->peer.segment());
        DesignFloor design(SEGMENT_SIZE);
        if (!design.ready()) {
            state.SkipWithError("the design floor's pump did not answer");
            return;
        }
        RoundTrips samples;
        if (!measureRounds(floor, design, 2000, samples)) {
            state.SkipWithError("a round trip was not answered");
            return;
        }
        const auto twoProcess = percentiles(samples.twoProcessFloor);
        const auto designed = percentiles(samples.designFloor);
        const auto p = percentiles(samples.service);
        reportPercentiles("two-process floor: the same waits and signals, 2 ms apart", twoProcess);
        reportPercentiles("design floor: the service's reader, listen thread and log lines, "
                          "no USB engine, 2 ms apart",
                          designed);
        reportPercentiles("request round trip (CHECK_DEVICE), peer waiting on cond, 2 ms apart", p);
        reportRatios("round trip / two-process floor", p, twoProcess);
        reportRatios("round trip / design floor", p, designed);
        reportNote("Round trip: the peer waits until its previous request has left the segment, "
                   "takes \"mutex\", posts \"response\" and \"streaming-request\", signals "
                   "\"cond\" and waits on \"cond\" until the response is answered. Two floors "
                   "are measured by the same peer in the same rounds; each round is one request "
                   "to each floor and one to the service, each 2 ms after the previous answer, "
                   "so all three meet the same load (the service and the design floor swap "
                   "places every round).");
        reportNote("Two-process floor: a second process answers as the service's reader would if "
                   "it answered itself: one wait per pass, the answer written and broadcast at "
                   "once. The two mostly take turns on one vCPU, which the service cannot do.");
        reportNote(
            "Design floor: the service's own request pump (reader thread, queue, listen "
            "thread) in a process of its own, on a segment of its own of the same size, "
            "answering CHECK_DEVICE as the service does (finds \"response\", marks it "
            "IN_PROGRESS, answers UNKNOW_REQUEST, broadcasts on \"cond\") with the "
            "service's three log lines through a logger set up as the service's (console "
            "to /dev/null, a daily file in a folder beside the service's), without the USB engine. "
            "After the hand-off the reader goes back to its wait while the listen thread "
            "answers, so the listen thread and the peer are woken on other vCPUs: the "
            "ratio to this floor is what the rest of the service adds.");
    }
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sends `requests` requests back to back, the i-th by send(i), which is
// false when it was not answered as it should be; reports the share of them
// that waited for the reader's next pass.
template <typename Send>
void backToBack(benchmark::State& state, const std::string& what, int requests, Send&& send) {
    std::vector<double> missedMillis;
    int sent = 0;
    const auto stopAt = Clock::now() + 60s;
    for (; sent < requests && Clock::now() < stopAt; ++sent) {
        auto start = Clock::now();
        if (!send(sent)) {
            state.SkipWithError("a request was not answered");
            return;
        }
        if (Clock::now() - start >= MISSED_WAKE_UP) {
            missedMillis.push_back(microsSince(start) / 1000.0);
        }
    }
    reportFigure(what + ": requests that waited for the reader's next 1000 ms pass",
                 100.0 * static_cast<double>(missedMillis.size()) / sent,
                 "% of " + std::to_string(sent));
    reportRange(what + ": a request that waited so, answered after", missedMillis, "ms");
    reportNote("Back to back: each request is posted as soon as the previous one is answered "
               "(and its list taken), by the peer of the round trip, which posts with \"mutex\" "
               "held. One that was answered 500 ms or more after it was posted "
               "waited for the reader's next pass: the answer's broadcast also wakes the reader, "
               "which then waits again without looking, so a request posted in that moment is "
               "seen only on the next pass. Only one peer posts here. The time from posting to "
               "the answer of those requests is given when there were any.");
}

bool checkDevice() {
    return session()->peer.request(Request::CHECK_DEVICE, 5s) == Response::UNKNOW_REQUEST;
}

void BM_BackToBack(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        backToBack(state, "one peer, CHECK_DEVICE only, back to back", BACK_TO_BACK_REQUESTS,
                   [](int) { return checkDevice(); });
    }
}
BENCHMARK(BM_BackToBack)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BackToBackWithLists(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    constexpr int DEVICES = 1;
    session()->addDevicesUpTo(DEVICES);
    for (auto _ : state) {
        backToBack(
            state, "one peer alternating DEVICE_LIST (1 device) and CHECK_DEVICE, back to back",
            BACK_TO_BACK_REQUESTS, [](int i) {
                if (i % 2 == 1) {
                    return checkDevice();
                }
                return session()->peer.request(Request::DEVICE_LIST, 20s) == Response::SUCCESS &&
                       session()->peer.takeDeviceList() == DEVICES;
            });
    }
}
BENCHMARK(BM_BackToBackWithLists)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeviceList(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    const int devices = static_cast<int>(state.range(0));
    session()->addDevicesUpTo(devices);
    for (auto _ : state) {
        std::vector<double> samples;
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(REQUEST_GAP);
            auto start = Clock::now();
            Response answer = session()->peer.request(Request::DEVICE_LIST, 20s);
            double micros = microsSince(start);
            if (answer != Response::SUCCESS || session()->peer.takeDeviceList() != devices) {
                state.SkipWithError("DEVICE_LIST did not list the devices");
                return;
            }
            samples.push_back(micros);
        }
        const double median = percentiles(samples).p50 / 1000.0;
        reportFigure("DEVICE_LIST, " + std::to_string(devices) + " device(s), median", median,
                     "ms");
        const double one = telvaron::bench::figure("DEVICE_LIST, 1 device(s), median");
        if (devices > 1 && one >= 0) {
            reportFigure("DEVICE_LIST, cost of each further device (1 to " +
                             std::to_string(devices) + ")",
                         (median - one) / (devices - 1), "ms");
            reportNote("DEVICE_LIST grows with the square of the number of devices: the class of "
                       "each device is read by opening libusb, which enumerates every device, "
                       "once per device.");
        }
    }
}
BENCHMARK(BM_DeviceList)->Arg(1)->Arg(10)->Arg(50)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleService(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        auto before = session()->service->cost();
        std::this_thread::sleep_for(30s);
        auto after = session()->service->cost();
        reportFigure("idle service over 30 s: CPU time", after.cpuMillis - before.cpuMillis, "ms");
        reportFigure("idle service over 30 s: wake-ups (context switches, all threads)",
                     static_cast<double>(after.wakeUps - before.wakeUps), "");
        reportFigure("service peak resident memory (after all of the above)",
                     static_cast<double>(after.peakResidentKiB) / 1024.0, "MiB");
    }
    session()->peer.post(Request::STOP, Clock::now() + 5s);
    int status = session()->service->waitForExit(10s);
    reportFigure("service exit status after STOP", status, "");
    session().reset();
}
BENCHMARK(BM_IdleService)->Iterations(1)->Unit(benchmark::kMillisecond);

double millisSince(Clock::time_point start) {
    return microsSince(start) / 1000.0;
}

// When each stage of a stop was seen, in ms after STOP was posted; negative
// when it was not seen.
struct StopTimes {
    double taken = -1;    // "streaming-request" left the segment
    double lockFree = -1; // the one-service lock could be had
    double exited = -1;
    int status = -1;
};

// The one-service lock as a peer tries it without waiting, let go at once.
bool serviceLockFree(int segmentFile) {
    if (flock(segmentFile, LOCK_SH | LOCK_NB) != 0) {
        return false;
    }
    flock(segmentFile, LOCK_UN);
    return true;
}

// Posts STOP as a peer does and watches the segment, the lock and the
// process until the process has ended (10 s at most).
StopTimes timeStop(BenchPeer& peer, ServiceProcess& service) {
    StopTimes times;
    const std::string path = "/dev/shm/" + telvaron::derovored::USB_MEM_SHARED_NAME;
    const int segmentFile = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (segmentFile < 0) {
        return times;
    }
    const auto posted = Clock::now();
    if (peer.post(Request::STOP, posted + 5s)) {
        const auto deadline = posted + 10s;
        while (times.exited < 0 && Clock::now() < deadline) {
            if (times.taken < 0 && !peer.requestPending()) {
                times.taken = millisSince(posted);
            }
            if (times.lockFree < 0 && serviceLockFree(segmentFile)) {
                times.lockFree = millisSince(posted);
            }
            if (const auto status = service.exitStatus()) {
                times.exited = millisSince(posted);
                times.status = *status;
            }
            std::this_thread::sleep_for(STOP_POLL);
        }
    }
    close(segmentFile);
    return times;
}

void BM_StartAndStop(benchmark::State& state) {
    // The starts below make and serve the segment of the service's name.
    session().reset();
    SysfsFixture sysfs;
    BenchPeer peer(SEGMENT_SIZE);
    for (auto _ : state) {
        std::vector<double> firstAnswer, taken, lockFree, exited;
        for (int i = 0; i < STARTS; ++i) {
            const auto started = Clock::now();
            ServiceProcess service(TVPC_SERVICE_BINARY);
            if (peer.request(Request::CHECK_DEVICE, 10s) != Response::UNKNOW_REQUEST) {
                state.SkipWithError("the service did not answer after its start");
                return;
            }
            firstAnswer.push_back(millisSince(started));
            std::this_thread::sleep_for(BEFORE_STOP);
            const StopTimes times = timeStop(peer, service);
            if (times.exited < 0 || times.status != 0 || times.taken < 0) {
                state.SkipWithError("STOP did not end the service with status 0");
                return;
            }
            taken.push_back(times.taken);
            lockFree.push_back(times.lockFree);
            exited.push_back(times.exited);
        }
        reportRange("service started, CHECK_DEVICE posted at once: answered after", firstAnswer,
                    "ms");
        reportRange("STOP posted: taken (\"streaming-request\" left)", taken, "ms");
        reportRange("STOP posted: the one-service lock free", lockFree, "ms");
        reportRange("STOP posted: the service exited (status 0)", exited, "ms");
        reportNote("Starts and stops: the service is started " + std::to_string(STARTS) +
                   " times on one segment, one after the other; the peer posts CHECK_DEVICE as "
                   "it starts the process and STOP 50 ms after the answer, then looks every "
                   "0.1 ms whether \"streaming-request\" has left, whether a shared flock on "
                   "the segment's file can be had, and whether the process has ended.");
    }
}
BENCHMARK(BM_StartAndStop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StopWithDeadMutex(benchmark::State& state) {
    session().reset();
    SysfsFixture sysfs;
    for (auto _ : state) {
        std::vector<double> exited;
        for (int i = 0; i < DEAD_MUTEX_STOPS; ++i) {
            BenchPeer peer(SEGMENT_SIZE);
            ServiceProcess service(TVPC_SERVICE_BINARY);
            if (peer.request(Request::CHECK_DEVICE, 10s) != Response::UNKNOW_REQUEST) {
                state.SkipWithError("the service did not answer after its start");
                return;
            }
            // A peer that dies holding "mutex".
            ServiceProcess holder([&peer] {
                peer.mutex().lock();
                return 0;
            });
            if (holder.waitForExit(10s) != 0) {
                state.SkipWithError("the holder of \"mutex\" did not end");
                return;
            }
            std::this_thread::sleep_for(AFTER_DEATH + i * AFTER_DEATH_STEP);
            const StopTimes times = timeStop(peer, service);
            if (times.exited < 0 || times.status != 0) {
                state.SkipWithError("STOP after a dead \"mutex\" did not end the service with "
                                    "status 0");
                return;
            }
            exited.push_back(times.exited / 1000.0);
        }
        reportRange("STOP posted after a peer died holding \"mutex\": the service exited "
                    "(status 0)",
                    exited, "s");
        reportNote("Dead \"mutex\": on a segment made anew each time, the service answers its "
                   "first request, a process locks \"mutex\" and exits, and the peer posts STOP "
                   "without \"mutex\" 1.2, 1.5 or 1.9 s later, when every pass of the reader "
                   "meets the dead \"mutex\".");
    }
}
BENCHMARK(BM_StopWithDeadMutex)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
