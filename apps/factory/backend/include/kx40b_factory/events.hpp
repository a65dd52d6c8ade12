#pragma once
// Forwarding of a session's events to the UI: frames, tester events, errors and link loss.

#include <cstdint>
#include <span>
#include <string>

#include "kx40b/device_session.hpp"
#include "kx40b_factory/host.hpp"
#include "kx40b_factory/state.hpp"

namespace kx40b::factory {

inline constexpr std::string_view EVENTS_LOG_TARGET = "kx40b_factory_lib::events";
/// Every frame on the wire, for a frame log; made only while something listens.
inline constexpr std::string_view RAW_FRAME_EVENT = "raw-frame";

/// One-line text of a frame for the "raw-frame" event.
std::string describe_frame(std::uint8_t cmd, std::uint8_t ack,
                           std::span<const std::uint8_t> payload);

/// Payload of "raw-frame" for a frame seen at `ts_ms`.
Json raw_frame_json(const session_event::Frame& frame, std::uint64_t ts_ms);

/// Milliseconds since the Unix epoch, 0 before it.
std::uint64_t unix_millis_now();

/// Handles one event of the session opened with sink `sink` on `port`.
void forward_device_event(Host& host, AppState& state, const std::string& port, SinkId sink,
                          SessionEvent event);

/// Makes a fresh sink identity; each opened port gets its own.
SinkId next_sink_id();

/// The sink handed to `DeviceSession::open` for `port`. The host and state must outlive every
/// session opened with it.
EventSink build_event_sink(Host& host, AppState& state, std::string port, SinkId sink);

}  // namespace kx40b::factory
