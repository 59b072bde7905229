// needs: derovored/usbip/backend/linux/usbipd.cpp tests/support/sysfs_fixture.cpp
// The request server answering one device-list and one import request over
// a socket pair, with 1 and 10 devices bound to usbip-host in the sysfs
// fixture. Each request rescans sysfs, so the cost grows with the devices.
#include "bench/bench_figures.h"
#include "derovored/usbip/backend/linux/usbip_network.h"
#include "derovored/usbip/backend/linux/usbipd.h"
#include "fuzz/support/fuzz_support.h"
#include "tests/support/sysfs_fixture.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using telvaron::bench::reportFigure;
using telvaron::test::FakeUsbDevice;
using telvaron::test::SysfsFixture;
using Clock = std::chrono::steady_clock;

std::unique_ptr<SysfsFixture> exportedDevices(int count) {
    auto sysfs = std::make_unique<SysfsFixture>();
    for (int i = 1; i <= count; ++i) {
        sysfs->addDevice(FakeUsbDevice("1-" + std::to_string(i))
                             .ids(0x0781, static_cast<uint16_t>(0x5500 + i))
                             .interface(8, 6, 0x50)
                             .boundToUsbipHost(1));
    }
    return sysfs;
}

std::vector<uint8_t> request(uint16_t code, const char* busid) {
    op_common header{htons(USBIP_VERSION), htons(code), 0};
    std::vector<uint8_t> bytes(sizeof(header));
    std::memcpy(bytes.data(), &header, sizeof(header));
    if (busid != nullptr) {
        bytes.resize(sizeof(header) + SYSFS_BUS_ID_SIZE);
        std::strncpy(reinterpret_cast<char*>(bytes.data() + sizeof(header)), busid,
                     SYSFS_BUS_ID_SIZE - 1);
    }
    return bytes;
}

void serve(benchmark::State& state, const std::vector<uint8_t>& bytes, const std::string& what) {
    auto sysfs = exportedDevices(static_cast<int>(state.range(0)));
    char busid[SYSFS_BUS_ID_SIZE];
    int code = 0;
    auto start = Clock::now();
    for (auto _ : state) {
        telvaron::fuzz::Connection connection(bytes.data(), bytes.size());
        if (recv_pdu(connection.fd(), busid, sizeof(busid), &code) != 0) {
            state.SkipWithError("the request failed");
            break;
        }
    }
    reportFigure(what + ", " + std::to_string(state.range(0)) + " exported device(s)",
                 telvaron::bench::microsSince(start) / state.iterations(), "µs");
}

void BM_RecvPduDeviceList(benchmark::State& state) {
    serve(state, request(OP_REQ_DEVLIST, nullptr), "recv_pdu device list over a socket pair");
}
BENCHMARK(BM_RecvPduDeviceList)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_RecvPduImport(benchmark::State& state) {
    // The first device added is the last in the server's list (newest first).
    serve(state, request(OP_REQ_IMPORT, "1-1"), "recv_pdu import over a socket pair");
}
BENCHMARK(BM_RecvPduImport)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);

} // namespace
