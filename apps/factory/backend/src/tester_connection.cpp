/*
 * One tester link: it wraps AppState with opening, port listing and storing of a session, and
 * reports each state change to the host. take_turn returns a lock that callers hold over a whole
 * sequence, as the firmware updater and handover do, so that their opens, takes and stores do not
 * interleave. The methods here do not take that lock themselves.
 */
#include "kx40b_factory/tester_connection.hpp"

#include <map>

#include "kx40b_factory/events.hpp"

namespace kx40b::factory {

TesterConnection::TesterConnection(Host& host, ConnectionDeps deps)
    : host_(host), deps_(std::move(deps)) {}

std::optional<DeviceSession> TesterConnection::device() const {
    return state_.device();
}

std::optional<ConnectionInfo> TesterConnection::info() const {
    return state_.connection();
}

std::unique_lock<std::mutex> TesterConnection::take_turn() {
    return std::unique_lock(turn_);
}

kx40b::expected<TesterConnection::Opened, DeviceError> TesterConnection::open(
    const std::optional<std::string>& path) {
    // Each opened port gets a sink of its own; remember which one the winner used.
    std::map<std::string, SinkId> sinks;
    auto make_sink = [&](const std::string& p) {
        const SinkId id = next_sink_id();
        sinks[p] = id;
        return build_event_sink(host_, state_, p, id);
    };
    // With a path, only that port is opened; without one, auto_connect_with tries the listed
    // ports, and each gets a fresh sink from make_sink.
    kx40b::expected<DeviceSession::Opened, DeviceError> opened =
        path ? deps_.open_session(*path, make_sink(*path))
             : auto_connect_with(make_sink, deps_.list_ports, deps_.open_session);
    if (!opened) return kx40b::unexpected(std::move(opened.error()));
    // Finds the sink built for the port that ended up open, so the stored session is tied to the
    // sink that clear_if_lost later compares.
    const SinkId id = sinks[opened->session.path()];
    return Opened{std::move(opened->session), opened->version, id};
}

kx40b::expected<std::vector<PortEntry>, DeviceError> TesterConnection::ports() const {
    return scan_ports_with(deps_.list_ports);
}

std::optional<std::string> TesterConnection::serial_number_of(const std::string& path) const {
    auto listed = ports();
    if (!listed) return std::nullopt;
    for (const auto& p : *listed) {
        // The result is nullopt when listing fails, when the path is not listed, or when that port
        // has no serial number.
        if (p.path == path) return p.serial_number;
    }
    return std::nullopt;
}

ConnectionInfo TesterConnection::store(const Opened& opened,
                                       std::optional<std::string> serial_number) {
    ConnectionInfo info{opened.session.path(), opened.version, std::move(serial_number)};
    // Closes whichever session set_connection hands back: the one it replaced, or the new one when
    // state was already shut.
    if (auto to_close = state_.set_connection(opened.session, opened.sink, info)) {
        to_close->close();
    }
    report(connection_state::Connected{info});
    return info;
}

std::optional<DeviceSession> TesterConnection::take() {
    return state_.clear();
}

void TesterConnection::close() {
    if (auto session = state_.clear()) session->close();
}

void TesterConnection::report(const ConnectionState& state) {
    emit_connection_state(host_, state);
}

void TesterConnection::shut() {
    on_window_destroyed(state_);
}

}  // namespace kx40b::factory
