#pragma once
// The messages between the injected page script (bridge.js) and the shell.
//
// Page → shell, one JSON text per message:
//   {"token", "page", "id", "kind": "invoke"|"platform"|"listen"|"unlisten", "name", "args"}
// Shell → page, a batch of these handed to the page's receiver, with the delivery key, in one
// script:
//   {"t":"r","p":page,"i":id,"ok":bool,"v":value}   answer to a request
//   {"t":"e","e":event,"p":payload}                  event

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "webshell/json.hpp"

namespace webshell {

enum class RequestKind { Invoke, Platform, Listen, Unlisten };

/// Where an answer goes: the page instance (a fresh random id per document, so an answer
/// meant for a page that has since reloaded is dropped) and the request's number there.
struct ReplyAddress {
    std::string page;
    std::uint64_t id = 0;
};

struct BridgeRequest {
    RequestKind kind{};
    ReplyAddress from;
    std::string name;  ///< command, operation or event name
    Json args;         ///< always an object
};

struct BridgeError {
    std::optional<ReplyAddress> reply_to;  ///< set when the sender can be answered
    std::string message;
};

/// Checks and decodes one message from the page. Messages without the session's `token`
/// are refused without an address, so they are never answered. A message that cannot be read
/// (not JSON, cut short) is refused with the address it carries ahead of the fault, so the
/// page's promise still settles. Text is taken as well_formed_json_text gives it.
std::expected<BridgeRequest, BridgeError> parse_request(std::string_view text,
                                                        std::string_view token);

/// The page's JSON text as the page's own text conversion would read it: a lone UTF-16
/// surrogate, whether escaped ("\ud83d") or encoded in bytes, and every byte sequence that is
/// not UTF-8 become U+FFFD; a surrogate pair encoded as two 3-byte sequences becomes its
/// character. Everything else is kept byte for byte.
std::string well_formed_json_text(std::string_view text);

/// Event names: 1 to 256 characters, none of them a control character.
bool valid_event_name(std::string_view name);

std::string reply_message(const ReplyAddress& to, bool ok, const Json& value);
std::string event_message(std::string_view event, const Json& payload);

/// A script that hands `messages` (texts made above) and `key` to the page's receiver, in
/// order; it does nothing on a page without the receiver. `receiver` and `key` are the shell's
/// own (hex digits).
std::string delivery_script(std::string_view receiver, std::string_view key,
                            std::span<const std::string> messages);

/// The page script that defines window.__SHELL__, with the session's secrets filled in.
/// `handler` is the script message handler's name, `receiver` the name of the script's own
/// binding (not a property of window) that holds the receiver of deliveries, `delivery_key`
/// what the receiver requires with each delivery.
std::string bridge_script(std::string_view token, std::string_view handler,
                          std::string_view receiver, std::string_view delivery_key);

}  // namespace webshell
