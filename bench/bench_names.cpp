// needs: derovored/usbip/backend/linux/names.cpp derovored/usbip/backend/linux/usbip_common.cpp
// Loading the real USB ID database, and one product-name look-up in it.
#include "bench/bench_figures.h"
#include "derovored/usbip/backend/linux/names.h"
#include "derovored/usbip/backend/linux/usbip_common.h"

#include <benchmark/benchmark.h>

namespace {

using telvaron::bench::reportFigure;
using Clock = std::chrono::steady_clock;

constexpr char USB_IDS[] = "/usr/share/misc/usb.ids";

// Timed from before the first pass, with benchmark bookkeeping included. Microseconds / 1000 /
// iterations gives ms per load-and-free: for example, 5000 µs over 2 iterations is 2.5 ms.
void BM_LoadUsbIds(benchmark::State& state) {
    auto start = Clock::now();
    for (auto _ : state) {
        benchmark::DoNotOptimize(names_init(USB_IDS));
        names_free();
    }
    reportFigure("usb.ids load (and free)",
                 telvaron::bench::microsSince(start) / 1000.0 / state.iterations(), "ms");
}
BENCHMARK(BM_LoadUsbIds)->Unit(benchmark::kMillisecond);

void BM_NameLookUp(benchmark::State& state) {
    names_init(USB_IDS);
    char text[128];
    // Read after names_init, so the single load stays out of the figure. Microseconds × 1000 /
    // iterations gives ns per look-up: for example, 3 µs over 10 iterations is 300 ns.
    auto start = Clock::now();
    for (auto _ : state) {
        // SanDisk Cruzer Blade: a vendor with many products.
        usbip_names_get_product(text, sizeof(text), 0x0781, 0x5567);
        benchmark::DoNotOptimize(text);
    }
    reportFigure("product name look-up (vendor and product, formatted)",
                 telvaron::bench::microsSince(start) * 1000.0 / state.iterations(), "ns");
    names_free();
}
BENCHMARK(BM_NameLookUp);

} // namespace
