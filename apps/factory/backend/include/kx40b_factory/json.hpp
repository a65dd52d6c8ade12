#pragma once
// JSON forms of the tester link's types, as the UI receives them.

#include <nlohmann/json.hpp>
#include <string>

#include "kx40b/device_event.hpp"
#include "kx40b/port_discovery.hpp"

namespace kx40b::factory {

/// Key order matters to the UI and to the logs, so every object keeps insertion order.
using Json = nlohmann::ordered_json;

/// Compact text of a JSON value. Invalid UTF-8 from the system or the tester is replaced,
/// never thrown.
std::string dump_json(const Json& value);

Json firmware_version_json(const FirmwareVersion& v);
Json measure_pair_json(const MeasurePair& p);
Json device_event_json(const DeviceEvent& event);
Json port_entry_json(const PortEntry& port);

}  // namespace kx40b::factory
