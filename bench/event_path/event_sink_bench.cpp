// The backend's share of the event path: one received key notification through the event sink
// (its frame, then its decoded event), with a host that behaves as the shell does: an event the
// page listens to is serialised for delivery, any other is dropped.
//
//   event_sink_bench [benchmark flags]
//
// Three cases, the page listening to "device-event" in all of them:
//   frame log unheard  - the page does not listen to "raw-frame" and the sink knows it
//   frame log built    - the same page, but the sink builds every "raw-frame" (bytes, hex dump,
//                        description) for the shell to drop: how every frame was handled while
//                        the sink did not ask
//   frame log listened - a page that shows a frame log: built and serialised

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kx40b_factory/events.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/state.hpp"
#include "kx40b_sim/simulator.hpp"

namespace {

using namespace kx40b;
using namespace kx40b::factory;

class ShellLikeHost final : public Host {
  public:
    ShellLikeHost(bool page_logs_frames, bool tells_sink)
        : page_logs_frames_(page_logs_frames), tells_sink_(tells_sink) {}

    bool listens(std::string_view event) const override {
        return !tells_sink_ || page_listens(event);
    }
    // As the program's host hands an event to the shell, which takes its own copy.
    void emit(std::string_view event, Json payload) override {
        shell_emit(std::string(event), std::move(payload));
    }
    void log(LogLevel, std::string_view, std::string_view) override {}
    void spawn(std::function<void()> task) override { task(); }

    std::size_t delivered() const { return delivered_; }

  private:
    void shell_emit(std::string event, Json payload) {
        if (!page_listens(event)) return;
        std::string text = dump_json(payload);
        benchmark::DoNotOptimize(text);
        ++delivered_;
    }
    bool page_listens(std::string_view event) const {
        return event != RAW_FRAME_EVENT || page_logs_frames_;
    }

    bool page_logs_frames_;
    bool tells_sink_;
    std::size_t delivered_ = 0;
};

// What the session reports for each notification: the received frame, then its event.
std::vector<std::pair<SessionEvent, SessionEvent>> notifications() {
    std::vector<std::pair<SessionEvent, SessionEvent>> out;
    for (std::uint32_t i = 0; i < 256; ++i) {
        const Frame frame = kx40b_sim::key_burst_frame(i);
        out.emplace_back(session_event::Frame{1, frame.cmd, frame.ack, frame.payload},
                         session_event::Device{*decode_device_event(frame)});
    }
    return out;
}

void notification_through_sink(benchmark::State& state, bool page_logs_frames, bool tells_sink) {
    ShellLikeHost host(page_logs_frames, tells_sink);
    AppState app;
    const auto events = notifications();
    const std::string port = "/dev/ttyACM0";
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [frame, event] = events[i++ % events.size()];
        forward_device_event(host, app, port, 1, frame);
        forward_device_event(host, app, port, 1, event);
    }
    state.counters["delivered/notification"] =
        static_cast<double>(host.delivered()) / static_cast<double>(state.iterations());
}

void frame_log_unheard(benchmark::State& state) {
    notification_through_sink(state, false, true);
}
void frame_log_built(benchmark::State& state) {
    notification_through_sink(state, false, false);
}
void frame_log_listened(benchmark::State& state) {
    notification_through_sink(state, true, true);
}

BENCHMARK(frame_log_unheard);
BENCHMARK(frame_log_built);
BENCHMARK(frame_log_listened);

}  // namespace

BENCHMARK_MAIN();
