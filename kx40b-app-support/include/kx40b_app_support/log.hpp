#pragma once
// How the integration functions hand their log records to the program's log.

#include <functional>
#include <string_view>

namespace kx40b::app_support {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

/// Receives one record; may be called from any thread.
using LogFn =
    std::function<void(LogLevel level, std::string_view target, std::string_view message)>;

/// The target under which this library's records appear.
inline constexpr std::string_view LOG_TARGET = "kx40b_app_support";

}  // namespace kx40b::app_support
