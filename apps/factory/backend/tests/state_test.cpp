#include <gtest/gtest.h>

#include "kx40b/protocol.hpp"
#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/events.hpp"
#include "kx40b_factory/state.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

using testing::RecordingHost;

// A session over an in-memory port that acknowledges identification at once.
class LoopbackPort : public PortIo {
  public:
    struct Pipe {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::uint8_t> to_host;
        bool hung_up = false;
    };

    explicit LoopbackPort(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}

    kx40b::expected<void, DeviceError> send(std::span<const std::uint8_t> bytes) override {
        std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
        for (auto& r : decode_frames(buf)) {
            if (auto* f = std::get_if<Frame>(&r)) {
                std::vector<std::uint8_t> reply;
                if (f->cmd == 0x00) {
                    reply.assign(MODEL_TAG.begin(), MODEL_TAG.end());
                    reply.insert(reply.end(), {1, 2, 0});
                }
                auto wire = encode_frame({f->cmd, ACK_CONFIRMATION, reply});
                std::lock_guard lock(pipe_->m);
                pipe_->to_host.insert(pipe_->to_host.end(), wire.begin(), wire.end());
                pipe_->cv.notify_all();
            }
        }
        return {};
    }

    kx40b::expected<std::unique_ptr<ReadHandle>, DeviceError> clone_reader() override {
        struct Reader : ReadHandle {
            std::shared_ptr<Pipe> pipe;
            ReadResult read(std::span<std::uint8_t> out) override {
                std::unique_lock lock(pipe->m);
                pipe->cv.wait_for(lock, std::chrono::milliseconds(20),
                                  [&] { return !pipe->to_host.empty() || pipe->hung_up; });
                if (pipe->hung_up) return {ReadResult::Status::HungUp, 0, EIO};
                const std::size_t n = std::min(out.size(), pipe->to_host.size());
                if (n == 0) return {ReadResult::Status::TimedOut, 0, 0};
                std::copy_n(pipe->to_host.begin(), n, out.begin());
                pipe->to_host.erase(pipe->to_host.begin(),
                                    pipe->to_host.begin() + static_cast<std::ptrdiff_t>(n));
                return {ReadResult::Status::Data, n, 0};
            }
        };
        auto r = std::make_unique<Reader>();
        r->pipe = pipe_;
        return std::unique_ptr<ReadHandle>(std::move(r));
    }

  private:
    std::shared_ptr<Pipe> pipe_;
};

struct Loopback {
    std::shared_ptr<LoopbackPort::Pipe> pipe = std::make_shared<LoopbackPort::Pipe>();

    DeviceSession::Opened open(const std::string& path, EventSink sink) {
        auto opened = DeviceSession::open_with(path, std::move(sink), [this](const std::string&) {
            return kx40b::expected<std::unique_ptr<PortIo>, DeviceError>(
                std::make_unique<LoopbackPort>(pipe));
        });
        EXPECT_TRUE(opened.has_value());
        return std::move(*opened);
    }
    void hang_up() {
        std::lock_guard lock(pipe->m);
        pipe->hung_up = true;
        pipe->cv.notify_all();
    }
};

TEST(AppStateTest, ClearOnEmptyAndClearIfLostMatching) {
    RecordingHost host;
    AppState state;
    EXPECT_FALSE(state.clear().has_value());
    EXPECT_FALSE(state.connection().has_value());

    Loopback port;
    const SinkId sink = next_sink_id();
    auto opened = port.open("/dev/ttyFAKE0", build_event_sink(host, state, "/dev/ttyFAKE0", sink));
    state.set_connection(opened.session, sink, {"/dev/ttyFAKE0", opened.version, std::nullopt});

    // Another path, another case, a trailing slash or another sink change nothing.
    EXPECT_FALSE(state.clear_if_lost("/dev/ttyfake0", sink));
    EXPECT_FALSE(state.clear_if_lost("/dev/ttyFAKE0/", sink));
    EXPECT_FALSE(state.clear_if_lost("/dev/ttyFAKE0", sink + 1000));
    EXPECT_TRUE(state.device().has_value());
    EXPECT_TRUE(state.connection().has_value());

    EXPECT_TRUE(state.clear_if_lost("/dev/ttyFAKE0", sink));
    EXPECT_FALSE(state.device().has_value());
    EXPECT_FALSE(state.connection().has_value());
    opened.session.close();
}

TEST(AppStateTest, LossOfAnEarlierSessionOnTheSamePathKeepsTheNewOne) {
    RecordingHost host;
    AppState state;
    Loopback first_port, second_port;
    const SinkId first_sink = next_sink_id();
    auto first =
        first_port.open("/dev/ttyX", build_event_sink(host, state, "/dev/ttyX", first_sink));
    const SinkId second_sink = next_sink_id();
    auto second =
        second_port.open("/dev/ttyX", build_event_sink(host, state, "/dev/ttyX", second_sink));
    state.set_connection(second.session, second_sink, {"/dev/ttyX", second.version, std::nullopt});

    // The first session's link goes: the UI hears of it, the stored session stays.
    first_port.hang_up();
    ASSERT_TRUE(host.wait_for_events([](const auto& evs) {
        for (const auto& e : evs) {
            if (e.event == "connection-state" &&
                e.payload.find("disconnected") != std::string::npos)
                return true;
        }
        return false;
    }));
    EXPECT_TRUE(state.device().has_value());
    EXPECT_EQ(*state.device(), second.session);
    const auto logs = host.logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().target, "kx40b_factory_lib::events");
    EXPECT_EQ(logs.back().message.rfind("[/dev/ttyX] disconnected: ", 0), 0u)
        << logs.back().message;

    first.session.close();
    on_window_destroyed(state);
    EXPECT_FALSE(state.device().has_value());
    EXPECT_TRUE(second.session.is_closed());
}

TEST(AppStateTest, NothingIsStoredAfterTheWindowIsGone) {
    RecordingHost host;
    AppState state;
    Loopback first_port, late_port;
    auto first = first_port.open("/dev/ttyA", make_event_sink([](SessionEvent) {}));
    state.set_connection(first.session, 1, {"/dev/ttyA", first.version, std::nullopt});
    on_window_destroyed(state);
    EXPECT_TRUE(first.session.is_closed());

    // A session opened late is handed back to be closed, and no information is kept.
    auto late = late_port.open("/dev/ttyB", make_event_sink([](SessionEvent) {}));
    auto to_close = state.set_connection(late.session, 2, {"/dev/ttyB", late.version, {}});
    ASSERT_TRUE(to_close);
    EXPECT_EQ(*to_close, late.session);
    EXPECT_FALSE(state.device().has_value());
    EXPECT_FALSE(state.connection().has_value());
    late.session.close();
}

TEST(AppStateTest, FirmwareInfoFlagsFollowTheConnectedVersion) {
    RecordingHost host;
    Backend backend(host);
    Loopback port;
    auto opened = port.open("/dev/ttyV", make_event_sink([](SessionEvent) {}));
    struct Row {
        FirmwareVersion v;
        bool update_available;
        bool can_self_update;
    };
    const Row rows[] = {{{1, 1, 9}, true, false},
                        {{1, 2, 0}, false, true},
                        {{2, 0, 0}, false, true},
                        {{0, 9, 9}, true, false},
                        {{1, 0, 255}, true, false}};
    for (const auto& r : rows) {
        backend.state().set_connection(opened.session, 0, {"/dev/ttyV", r.v, std::nullopt});
        const auto info = backend.firmware_info();
        EXPECT_EQ(info["current"], firmware_version_json(r.v));
        EXPECT_EQ(info["update_available"], r.update_available) << r.v.to_string();
        EXPECT_EQ(info["can_self_update"], r.can_self_update) << r.v.to_string();
    }
    auto a = testing::call(backend, "get_connection");
    ASSERT_TRUE(a);
    EXPECT_EQ(
        a->value,
        R"({"port":"/dev/ttyV","firmware":{"major":1,"minor":0,"patch":255},"serial_number":null})");
    backend.window_destroyed();
    EXPECT_TRUE(opened.session.is_closed());
}

}  // namespace
}  // namespace kx40b::factory
