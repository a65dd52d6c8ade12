#pragma once
// Decoding of a command's JSON arguments, with the texts the UI receives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx40b/expected.hpp"
#include "kx40b_factory/json.hpp"

namespace kx40b::factory::args {

/// Reads arguments of one command; every failure is the complete text of the call's failure.
class Reader {
  public:
    Reader(std::string_view command, const Json& args) : command_(command), args_(args) {}

    kx40b::expected<std::uint8_t, std::string> byte(std::string_view key) const;
    kx40b::expected<std::vector<std::uint8_t>, std::string> byte_list(std::string_view key) const;
    kx40b::expected<std::string, std::string> string(std::string_view key) const;
    /// Absent and null both give none.
    kx40b::expected<std::optional<std::string>, std::string> optional_string(
        std::string_view key) const;

  private:
    const Json* find(std::string_view key) const;
    std::string missing(std::string_view key) const;
    std::string invalid(std::string_view key, const std::string& detail) const;

    std::string_view command_;
    const Json& args_;
};

/// "invalid type: integer `5`, expected a string" style description of a mismatch.
std::string type_mismatch(const Json& value, std::string_view expected);

}  // namespace kx40b::factory::args
