#pragma once
// Where the shell's records and the page's log.write records go when the host installed no log
// sink: standard error, one line each, "[target][LEVEL] message".

#include <string>
#include <string_view>

#include "webshell/config.hpp"

namespace webshell {

/// The record as one line, with its line end.
std::string fallback_log_line(LogLevel level, std::string_view target, std::string_view message);

/// Writes the record's line to standard error in one write.
void log_to_stderr(LogLevel level, std::string_view target, std::string_view message);

}  // namespace webshell
