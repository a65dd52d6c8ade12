// The transport side of a firmware update against the simulated bootloader, with each HID
// report modelled as occupying the link for a fixed time. The host should add nothing of its
// own: elapsed time over (reports x per-report time) is reported as `ratio_to_floor`.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "kx40b_app_support/isp.hpp"
#include "kx40b_isp_sim/simulated_bootloader.hpp"

namespace {

using namespace std::chrono_literals;
namespace app = kx40b::app_support;

std::vector<std::uint8_t> image() {
    std::mt19937 rng{7};
    std::vector<std::uint8_t> out(76'080);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Arguments: modelled microseconds per report, reported maximum packet size.
void BM_FlashImage(benchmark::State& state) {
    const auto per_report = std::chrono::microseconds{state.range(0)};
    const auto packet = static_cast<std::uint32_t>(state.range(1));
    const auto bytes = image();
    double elapsed_s = 0;
    double floor_s = 0;
    std::size_t reports = 0;
    for (auto _ : state) {
        kx40b::isp_sim::SimulatedBootloader sim{
            {.max_packet_size = packet, .report_delay = per_report}};
        auto dev = app::open_isp_device(sim, {.timeout = 0ms, .retry = 1ms});
        if (!dev) {
            state.SkipWithError(dev.error().c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        auto flashed = app::isp_flash_image(**dev, bytes, 0x18000);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        if (!flashed) {
            state.SkipWithError(flashed.error().c_str());
            return;
        }
        reports = sim.reports_transferred();
        elapsed_s += took.count();
        floor_s += static_cast<double>(reports) * std::chrono::duration<double>(per_report).count();
    }
    state.counters["reports"] = static_cast<double>(reports);
    if (floor_s > 0) state.counters["ratio_to_floor"] = elapsed_s / floor_s;
}

BENCHMARK(BM_FlashImage)
    ->ArgNames({"us_per_report", "packet"})
    ->Args({1000, 56})  // 56-byte packets
    ->Args({1000, 64})  // out of range, so 32-byte packets
    ->Args({1000, 60})
    ->Args({0, 64})  // no modelled link time: the host's own cost
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
