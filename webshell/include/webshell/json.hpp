#pragma once
// JSON as the shell passes it between the page and the host program.

#include <nlohmann/json.hpp>
#include <string>

namespace webshell {

/// Key order is kept as the host built it, so replies reach the page in that order.
using Json = nlohmann::ordered_json;

/// Compact text of `value`; invalid UTF-8 is replaced, never thrown.
std::string dump_json(const Json& value);

}  // namespace webshell
