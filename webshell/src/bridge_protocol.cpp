#include "bridge_protocol.hpp"

#include <fmt/format.h>

namespace webshell {
namespace {

// Numbers above this lose precision as JavaScript numbers.
constexpr std::uint64_t max_safe_integer = (std::uint64_t{1} << 53) - 1;
constexpr std::size_t max_page_id_size = 64;
constexpr std::size_t max_name_size = 256;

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

}  // namespace

bool valid_event_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_size) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::expected<BridgeRequest, BridgeError> parse_request(std::string_view text,
                                                        std::string_view token) {
    const Json message = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (message.is_discarded() || !message.is_object()) {
        return std::unexpected(BridgeError{std::nullopt, "the message is not a JSON object"});
    }
    const Json* tok = member(message, "token");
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

    BridgeRequest request;
    request.from = {page->get<std::string>(), *id};
    auto fail = [&](std::string text) {
        return std::unexpected(BridgeError{request.from, std::move(text)});
    };

    const Json* kind = member(message, "kind");
    const auto parsed_kind =
        kind && kind->is_string() ? parse_kind(kind->get_ref<const std::string&>()) : std::nullopt;
    if (!parsed_kind) return fail("the message has no valid kind");
    request.kind = *parsed_kind;

    const Json* name = member(message, "name");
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
    if (!args || args->is_null()) {
        request.args = Json::object();
    } else if (args->is_object()) {
        request.args = *args;
    } else {
        return fail(fmt::format("the arguments of `{}` must be an object", request.name));
    }
    return request;
}

std::string reply_message(const ReplyAddress& to, bool ok, const Json& value) {
    Json message = {{"t", "r"}, {"p", to.page}, {"i", to.id}, {"ok", ok}, {"v", value}};
    return dump_json(message);
}

std::string event_message(std::string_view event, const Json& payload) {
    Json message = {{"t", "e"}, {"e", event}, {"p", payload}};
    return dump_json(message);
}

std::string delivery_script(std::string_view receiver, std::span<const std::string> messages) {
    std::string script;
    std::size_t size = receiver.size() + 64;
    for (const std::string& m : messages) size += m.size() + 1;
    script.reserve(size);
    // The receiver name is ours (hex digits), so it needs no escaping.
    script += "(function(r){if(typeof r==='function')r([";
    bool first = true;
    for (const std::string& m : messages) {
        if (!first) script += ',';
        first = false;
        // JSON may hold U+2028 and U+2029 raw; older script parsers take them as line ends.
        for (std::size_t i = 0; i < m.size(); ++i) {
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
    script += "]);})(window['";
    script += receiver;
    script += "']);";
    return script;
}

}  // namespace webshell
