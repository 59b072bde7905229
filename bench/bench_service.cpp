// clang-format off
// needs: derovored/client/tvpc_main.cpp derovored/client/tvpc_request_handler.cpp tests/support/sysfs_fixture.cpp
// clang-format on
// The running service, driven from this process as its peer: the request
// round trip against its floor, back-to-back requests, DEVICE_LIST over 1, 10
// and 50 devices of the sysfs fixture, and the idle cost and peak memory of
// the process. They share one service process and run in order.
#include "bench/bench_figures.h"
#include "bench/bench_floor.h"
#include "bench/bench_peer.h"
#include "bench/bench_service_process.h"
#include "tests/support/sysfs_fixture.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using telvaron::bench::BenchPeer;
using telvaron::bench::FloorPair;
using telvaron::bench::microsSince;
using telvaron::bench::percentiles;
using telvaron::bench::reportFigure;
using telvaron::bench::reportNote;
using telvaron::bench::reportPercentiles;
using telvaron::bench::ServiceProcess;
using telvaron::derovored::Request;
using telvaron::derovored::Response;
using telvaron::test::FakeUsbDevice;
using telvaron::test::SysfsFixture;
using Clock = std::chrono::steady_clock;

// Room for the vector of 50 devices with their names (the peer's choice).
constexpr size_t SEGMENT_SIZE = 1 << 20;
// An answer later than this waited for the reader's next 1000 ms slice.
constexpr auto MISSED_WAKE_UP = 500ms;
// Between requests, as a peer sends them: the reader is back in its wait.
constexpr auto REQUEST_GAP = 2ms;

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

std::unique_ptr<Session>& session() {
    static auto current = std::make_unique<Session>();
    return current;
}

bool ready(benchmark::State& state) {
    if (!session() || !session()->serviceReady()) {
        state.SkipWithError("the service did not answer");
        return false;
    }
    return true;
}

// Every request round trip alternates with a round of the floor, so that
// both meet the same load of the machine.
void BM_RequestRoundTrip(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        FloorPair floor(session()->peer.segment());
        std::vector<double> floorSamples;
        std::vector<double> samples;
        for (int i = 0; i < 2000; ++i) {
            std::this_thread::sleep_for(REQUEST_GAP);
            floorSamples.push_back(floor.roundTrip(5s));
            if (floorSamples.back() < 0) {
                state.SkipWithError("the floor's second process did not answer");
                return;
            }
            std::this_thread::sleep_for(REQUEST_GAP);
            auto start = Clock::now();
            if (session()->peer.request(Request::CHECK_DEVICE, 5s) != Response::UNKNOW_REQUEST) {
                state.SkipWithError("a request was not answered");
                return;
            }
            samples.push_back(microsSince(start));
        }
        const auto f = percentiles(floorSamples);
        const auto p = percentiles(samples);
        reportPercentiles("floor: the same waits and signals between two processes, 2 ms apart", f);
        reportPercentiles("request round trip (CHECK_DEVICE), peer waiting on cond, 2 ms apart", p);
        reportFigure("round trip / floor, median", p.p50 / f.p50, "×");
        reportFigure("round trip / floor, p90", p.p90 / f.p90, "×");
        reportFigure("round trip / floor, p99", p.p99 / f.p99, "×");
        reportFigure("round trip / floor, max", p.max / f.max, "×");
        reportNote("Round trip: the peer waits until its previous request has left the segment, "
                   "takes \"mutex\", posts \"response\" and \"streaming-request\", signals "
                   "\"cond\" and waits on \"cond\" until the response is answered. The floor is "
                   "the same between this process and a second one that answers as the service's "
                   "reader does, without the service. Rounds of the two alternate, each 2 ms "
                   "after the previous answer, so both meet the same load.");
    }
}
BENCHMARK(BM_RequestRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BackToBack(benchmark::State& state) {
    if (!ready(state)) {
        return;
    }
    for (auto _ : state) {
        constexpr int REQUESTS = 300;
        int missed = 0;
        int sent = 0;
        const auto stopAt = Clock::now() + 60s;
        for (; sent < REQUESTS && Clock::now() < stopAt; ++sent) {
            auto start = Clock::now();
            if (session()->peer.request(Request::CHECK_DEVICE, 5s) != Response::UNKNOW_REQUEST) {
                state.SkipWithError("a request was not answered");
                return;
            }
            if (Clock::now() - start >= MISSED_WAKE_UP) {
                ++missed;
            }
        }
        reportFigure("back-to-back requests that waited for the reader's 1000 ms slice",
                     100.0 * missed / sent, "% of " + std::to_string(sent));
    }
}
BENCHMARK(BM_BackToBack)->Iterations(1)->Unit(benchmark::kMillisecond);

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

} // namespace
