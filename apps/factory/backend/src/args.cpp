/*
 * Turns a command's JSON arguments into typed values for its handler. Each Reader method looks its
 * key up in the argument object and returns either the value or a message that names the key and
 * the command. Wrong values are described in a fixed wording such as "invalid type: string \"a\",
 * expected u8".
 */
#include "kx40b_factory/args.hpp"

#include <fmt/format.h>

namespace kx40b::factory::args {

namespace {

// Describes the offending value for type_mismatch; strings are shown dumped as JSON, so they
// appear quoted and escaped.
std::string unexpected_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", v.get<double>());
        case Json::value_t::string:
            return fmt::format("string {}", dump_json(v));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

// Only an unsigned integer up to 255 is accepted; a signed integer is reported with its value as
// out of range, and any other type, floats included, as a type mismatch. For example, 256 gives
// "invalid value: integer `256`, expected u8".
kx40b::expected<std::uint8_t, std::string> to_byte(const Json& v) {
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n <= 255) return static_cast<std::uint8_t>(n);
        return kx40b::unexpected(fmt::format("invalid value: integer `{}`, expected u8", n));
    }
    if (v.is_number_integer()) {
        return kx40b::unexpected(
            fmt::format("invalid value: integer `{}`, expected u8", v.get<std::int64_t>()));
    }
    return kx40b::unexpected(type_mismatch(v, "u8"));
}

}  // namespace

std::string type_mismatch(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_text(value), expected);
}

// Arguments that are not an object act as if every key were absent: required keys report missing,
// and optional strings read as none.
const Json* Reader::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

std::string Reader::invalid(std::string_view key, const std::string& detail) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, detail);
}

std::string Reader::missing(std::string_view key) const {
    // For key "pins" of command "mes_button_cap" this reads "invalid args `pins` for command
    // `mes_button_cap`: command mes_button_cap missing required key pins".
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

kx40b::expected<std::uint8_t, std::string> Reader::byte(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return kx40b::unexpected(missing(key));
    auto b = to_byte(*v);
    if (!b) return kx40b::unexpected(invalid(key, b.error()));
    return *b;
}

// The first bad element rejects the whole list, and the message gives that element's value, not
// its index; an empty array is accepted here.
kx40b::expected<std::vector<std::uint8_t>, std::string> Reader::byte_list(
    std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return kx40b::unexpected(missing(key));
    if (!v->is_array()) return kx40b::unexpected(invalid(key, type_mismatch(*v, "a sequence")));
    std::vector<std::uint8_t> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        auto b = to_byte(item);
        if (!b) return kx40b::unexpected(invalid(key, b.error()));
        out.push_back(*b);
    }
    return out;
}

kx40b::expected<std::string, std::string> Reader::string(std::string_view key) const {
    const Json* v = find(key);
    if (v == nullptr) return kx40b::unexpected(missing(key));
    if (!v->is_string()) return kx40b::unexpected(invalid(key, type_mismatch(*v, "a string")));
    return v->get<std::string>();
}

kx40b::expected<std::optional<std::string>, std::string> Reader::optional_string(
    std::string_view key) const {
    const Json* v = find(key);
    // Absent and null both mean none; any other non-string value is an error, not none.
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return kx40b::unexpected(invalid(key, type_mismatch(*v, "a string")));
    return std::optional<std::string>{v->get<std::string>()};
}

}  // namespace kx40b::factory::args
