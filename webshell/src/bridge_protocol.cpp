/*
 * Reads the page's bridge messages and writes the shell's replies and events back. The raw text is
 * first repaired so that ill-formed UTF-8 and lone surrogates become U+FFFD and never make the
 * parse fail. parse_request then checks the session token, page id and request id before kind,
 * name and args, so each later error can go back to the right promise. A message that still cannot
 * be parsed is read again by HeaderReader to recover those fields. Outgoing replies and events are
 * compact JSON, which delivery_script batches into one call of the page's receiver.
 */
#include "bridge_protocol.hpp"

#include <fmt/format.h>

#include <utility>

namespace webshell {
namespace {

// Numbers above this lose precision as JavaScript numbers.
constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;
// Limits in bytes; longer page ids and names are refused.
constexpr std::size_t max_page_id_size = 64;
constexpr std::size_t max_name_size = 256;

// Exact, case-sensitive match; any other kind string gives nothing, and parse_request rejects the
// message.
std::optional<RequestKind> parse_kind(std::string_view kind) {
    if (kind == "invoke") return RequestKind::Invoke;
    if (kind == "platform") return RequestKind::Platform;
    if (kind == "listen") return RequestKind::Listen;
    if (kind == "unlisten") return RequestKind::Unlisten;
    return std::nullopt;
}

const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Accepts only JSON integers from 1 to 2^53-1, whether the parser stored them signed or unsigned;
// 0, negatives, floats such as 1.0 and 9007199254740992 are refused, so an id survives the trip
// back to the page exactly.
std::optional<std::uint64_t> request_id(const Json* id) {
    if (!id || !id->is_number_integer()) return std::nullopt;
    if (id->is_number_unsigned()) {
        const auto value = id->get<std::uint64_t>();
        if (value == 0 || value > max_safe_integer) return std::nullopt;
        return value;
    }
    const auto value = id->get<std::int64_t>();
    if (value < 1 || static_cast<std::uint64_t>(value) > max_safe_integer) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool is_high_surrogate(std::uint32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(std::uint32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Reads four hex digits of either case at `at` as one UTF-16 code unit, e.g. "d83D" gives 0xD83D;
// too few characters or any non-hex character gives nothing.
std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        value <<= 4;
        if (c >= '0' && c <= '9') {
            value |= static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            value |= static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            value |= static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
    }
    return value;
}

// The UTF-16 code unit of a surrogate encoded on its own in three bytes (ED A0..BF 80..BF).
std::optional<std::uint32_t> encoded_surrogate(std::string_view text, std::size_t at) {
    if (at + 3 > text.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(text[at]);
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    const auto b2 = static_cast<unsigned char>(text[at + 2]);
    // E.g. ED A0 80 gives 0xD800 and ED BF BF gives 0xDFFF; ED 80..9F is an ordinary character and
    // is left to utf8_sequence.
    if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
    return 0xD000 | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

// Here it only receives combined surrogate pairs, 0x10000 to 0x10FFFF, so only the four-byte
// branch is reached.
void append_utf8(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// Length of the well-formed UTF-8 sequence at `at`, or of its longest valid start (at least
// one byte) when it is not one: that much becomes one U+FFFD, as a UTF-8 decoder replaces it.
std::pair<std::size_t, bool> utf8_sequence(std::string_view text, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        // E0 needs a second byte of A0..BF (no overlong form) and ED one of 80..9F (no surrogate);
        // F0 and F4 below do the same for overlong forms and values above U+10FFFF, and the
        // narrowed range applies only to the second byte.
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
    } else {
        // 80..C1 and F5..FF never start a sequence: one byte, one replacement.
        return {1, false};
    }
    for (std::size_t i = 1; i < length; ++i) {
        // A broken sequence counts only the bytes read so far, e.g. E2 82 41 gives {2, false}: E2
        // 82 becomes one U+FFFD and 41 is read again as ASCII.
        if (at + i >= text.size()) return {i, false};
        const auto b = static_cast<unsigned char>(text[at + i]);
        if (b < low || b > high) return {i, false};
        low = 0x80;
        high = 0xBF;
    }
    return {length, true};
}

// The page's top-level fields that come ahead of a fault in a message that cannot be read
// whole: enough to tell whether it is ours and where its answer goes.
class HeaderReader {
  public:
    // Top-level scalar members seen before the fault; a repeated key keeps its last value.
    Json header = Json::object();
    std::string fault;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return scalar(value); }
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value) { return scalar(std::move(value)); }
    bool binary(Json::binary_t&) { return true; }
    // Depth counts open containers, so depth 1 is directly inside the top-level value; keys are
    // taken only there, so a nested key never replaces the one its container's value belongs to.
    bool start_object(std::size_t) {
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) {
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool key(std::string& name) {
        if (depth_ == 1) key_ = std::move(name);
        return true;
    }
    // Returning false stops the parse at the first fault, so header holds only what came before
    // it.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        // nlohmann's text names the error kind and place, then quotes what it read: the
        // quote may be page data of any size, so it is left out.
        std::string_view text = e.what();
        if (text.starts_with('[')) {
            if (const auto end = text.find("] "); end != std::string_view::npos) {
                text.remove_prefix(end + 2);
            }
        }
        if (const auto quote = text.find("; last read:"); quote != std::string_view::npos) {
            text = text.substr(0, quote);
        }
        fault = text;
        return false;
    }

  private:
    // Values inside nested containers or a top-level array, which come with no current top-level
    // key, are dropped.
    template <typename T>
    bool scalar(T&& value) {
        if (depth_ == 1 && !key_.empty()) header[key_] = std::forward<T>(value);
        return true;
    }

    std::size_t depth_ = 0;
    std::string key_;
};

}  // namespace

std::string well_formed_json_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte == '\\') {
            // A backslash escapes the next character; only \uXXXX needs a look.
            if (i + 1 < text.size() && text[i + 1] == 'u') {
                if (const auto unit = hex4(text, i + 2)) {
                    if (is_high_surrogate(*unit) && i + 7 < text.size() && text[i + 6] == '\\' &&
                        text[i + 7] == 'u') {
                        if (const auto next = hex4(text, i + 8); next && is_low_surrogate(*next)) {
                            out.append(text.substr(i, 12));
                            i += 12;
                            continue;
                        }
                    }
                    if (is_high_surrogate(*unit) || is_low_surrogate(*unit)) {
                        out += "\\ufffd";
                    } else {
                        out.append(text.substr(i, 6));
                    }
                    i += 6;
                    continue;
                }
            }
            out += '\\';
            ++i;
            if (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) out += text[i++];
            continue;
        }
        if (byte < 0x80) {
            out += static_cast<char>(byte);
            ++i;
            continue;
        }
        // Raw surrogates are paired: ED A0 BD ED B8 80 is 0xD83D and 0xDE00, giving 0x1F600,
        // written as F0 9F 98 80; an unpaired one turns its three bytes into one U+FFFD.
        if (const auto unit = encoded_surrogate(text, i)) {
            if (is_high_surrogate(*unit)) {
                if (const auto next = encoded_surrogate(text, i + 3);
                    next && is_low_surrogate(*next)) {
                    append_utf8(out, 0x10000 + ((*unit - 0xD800) << 10) + (*next - 0xDC00));
                    i += 6;
                    continue;
                }
            }
            out += replacement;
            i += 3;
            continue;
        }
        const auto [length, valid] = utf8_sequence(text, i);
        if (valid) {
            out.append(text.substr(i, length));
        } else {
            out += replacement;
        }
        i += length;
    }
    return out;
}

// Event names are 1 to 256 bytes with no ASCII control character or DEL; bytes from 0x80 up are
// allowed.
bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_size) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

namespace {

// Whether `message` comes from this session's page, and the address of its answer.
std::expected<ReplyAddress, BridgeError> sender(const Json& message, std::string_view token) {
    const Json* tok = member(message, "token");
    // The token is checked first and compared exactly; without it the error carries no reply
    // address.
    if (!tok || !tok->is_string() || tok->get_ref<const std::string&>() != token) {
        return std::unexpected(
            BridgeError{std::nullopt, "the message does not carry the session token"});
    }
    const Json* page = member(message, "page");
    if (!page || !page->is_string() || page->get_ref<const std::string&>().empty() ||
        page->get_ref<const std::string&>().size() > max_page_id_size) {
        return std::unexpected(BridgeError{std::nullopt, "the message has no valid page id"});
    }
    const auto id = request_id(member(message, "id"));
    if (!id) return std::unexpected(BridgeError{std::nullopt, "the message has no valid id"});
    return ReplyAddress{page->get<std::string>(), *id};
}

// A message that is not JSON: answered when what came ahead of the fault says who sent it.
BridgeError unreadable(std::string_view text, std::string_view token) {
    HeaderReader reader;
    Json::sax_parse(text, &reader);
    const std::string fault = reader.fault.empty() ? "it is not JSON" : reader.fault;
    // The recovered fields pass the same checks as a whole message: e.g. a message with the
    // session token, "page":"p", "id":3 and "name":"x" whose args are cut off gets an error
    // addressed to page p, id 3, naming `x`.
    auto from = sender(reader.header, token);
    if (!from) {
        return BridgeError{std::nullopt, fmt::format("the message cannot be read: {}", fault)};
    }
    const Json* name = member(reader.header, "name");
    // The name is quoted only when it passes the event-name check, so control characters and
    // oversized names never enter the error text.
    if (name && name->is_string() && valid_event_name(name->get_ref<const std::string&>())) {
        return BridgeError{std::move(*from),
                           fmt::format("the request `{}` cannot be read: {}",
                                       name->get_ref<const std::string&>(), fault)};
    }
    return BridgeError{std::move(*from), fmt::format("the request cannot be read: {}", fault)};
}

}  // namespace

// The order matters: repair, parse, object check and sender come first, so every later failure has
// a reply address and is answered to the page.
std::expected<BridgeRequest, BridgeError> parse_request(std::string_view raw,
                                                        std::string_view token) {
    const std::string text = well_formed_json_text(raw);
    const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded()) return std::unexpected(unreadable(text, token));
    if (!message.is_object()) {
        return std::unexpected(BridgeError{std::nullopt, "the message is not a JSON object"});
    }
    auto from = sender(message, token);
    if (!from) return std::unexpected(std::move(from.error()));

    BridgeRequest request;
    request.from = std::move(*from);
    auto fail = [&](std::string text) {
        return std::unexpected(BridgeError{request.from, std::move(text)});
    };

    const Json* kind = member(message, "kind");
    const auto parsed_kind =
        kind && kind->is_string() ? parse_kind(kind->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed_kind) return fail("the message has no valid kind");
    request.kind = *parsed_kind;

    const Json* name = member(message, "name");
    // Every kind needs a non-empty name of at most 256 bytes; only listen and unlisten also apply
    // the event-name rules.
    if (!name || !name->is_string() || name->get_ref<const std::string&>().empty()) {
        return fail("the message has no name");
    }
    request.name = name->get<std::string>();
    if (request.name.size() > max_name_size) return fail("the name is too long");
    if ((request.kind == RequestKind::Listen || request.kind == RequestKind::Unlisten) &&
        !valid_event_name(request.name)) {
        return fail(fmt::format("invalid event name `{}`", request.name));
    }

    const Json* args = member(message, "args");
    // Absent or null args become {}, so handlers always see an object; arrays, strings and numbers
    // are refused.
    if (!args || args->is_null()) {
        request.args = Json::object();
    } else if (args->is_object()) {
        request.args = *args;
    } else {
        return fail(fmt::format("the arguments of `{}` must be an object", request.name));
    }
    return request;
}

// "t" "r" marks a reply and "t" "e" an event; ordered_json keeps this key order in the text.
std::string reply_message(const ReplyAddress& to, bool ok, const Json& value) {
    Json message = {{"t", "r"}, {"p", to.page}, {"i", to.id}, {"ok", ok}, {"v", value}};
    return dump_json(message);
}

std::string event_message(std::string_view event, const Json& payload) {
    Json message = {{"t", "e"}, {"e", event}, {"p", payload}};
    return dump_json(message);
}

// E.g. receiver R, key K and messages A and B give if(typeof R==='function')R('K',[A,B]); the
// messages are JSON, so they are inserted as literals and the call is skipped when R is not a
// function.
std::string delivery_script(std::string_view receiver, std::string_view key,
                            std::span<const std::string> messages) {
    std::string script;
    std::size_t size = 2 * receiver.size() + key.size() + 64;
    for (const std::string& m : messages) size += m.size() + 1;
    script.reserve(size);
    // The receiver's name and the key are ours (hex digits), so they need no escaping. The
    // call creates no function and looks up nothing of the page's: no page script sees the key.
    script += "if(typeof ";
    script += receiver;
    script += "==='function')";
    script += receiver;
    script += "('";
    script += key;
    script += "',[";
    bool first = true;
    for (const std::string& m : messages) {
        if (!first) script += ',';
        first = false;
        // JSON may hold U+2028 and U+2029 raw; older script parsers take them as line ends.
        for (std::size_t i = 0; i < m.size(); ++i) {
            // Only the exact bytes E2 80 A8 and E2 80 A9 become the six-character escapes; every
            // other byte, including other E2 sequences, is copied as it is.
            if (static_cast<unsigned char>(m[i]) == 0xE2 && i + 2 < m.size() &&
                static_cast<unsigned char>(m[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(m[i + 2]) == 0xA8 ||
                 static_cast<unsigned char>(m[i + 2]) == 0xA9)) {
                script += static_cast<unsigned char>(m[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                i += 2;
            } else {
                script += m[i];
            }
        }
    }
    script += "]);";
    return script;
}

}  // namespace webshell
