/*
 * Turns OS error numbers and DeviceError values into English messages for users:
 * io_error_from_errno pairs the text with the number in an Io error, and message picks one wording
 * per error kind.
 */
#include "kx40b/device_error.hpp"

#include <fmt/format.h>
#include <cstring>

namespace kx40b {

std::string os_error_text(int err) {
    // strerrordesc_np is the untranslated text, so messages read the same under every locale.
    const char* desc = strerrordesc_np(err);
    // strerrordesc_np returns null for a number it has no text for, and this fallback keeps the
    // number visible: 9999 gives "Unknown error 9999 (os error 9999)".
    if (desc == nullptr) return fmt::format("Unknown error {} (os error {})", err, err);
    return fmt::format("{} (os error {})", desc, err);
}

DeviceError io_error_from_errno(int err) {
    return DeviceError::io(os_error_text(err), err);
}

std::string DeviceError::message() const {
    switch (kind) {
        case Kind::Serial:
            return fmt::format("serial port error: {}", text);
        case Kind::Io:
            return fmt::format("I/O error: {}", text);
        case Kind::NoAck:
            // NoAck and Busy name only the endpoint; their text field is not used.
            return fmt::format("no acknowledge for {} within timeout (device busy? send IDLE)",
                               endpoint_text_name(endpoint));
        case Kind::Busy:
            return fmt::format("another request ({}) is still pending",
                               endpoint_text_name(endpoint));
        case Kind::NotConnected:
            return "device is not connected";
        case Kind::UnexpectedReply:
            return fmt::format("unexpected reply to {}: {}", endpoint_text_name(endpoint), text);
        case Kind::InvalidPayload:
            return fmt::format("invalid payload for {}: {}", endpoint_text_name(endpoint), text);
        case Kind::InvalidArgument:
            return fmt::format("invalid argument: {}", text);
        case Kind::NotFound:
            return fmt::format("no KX40B device found ({})", text);
        case Kind::PermissionDenied:
            return fmt::format(
                "permission denied opening {} (Linux: install the KX40B udev rule or add your user "
                "to the dialout group)",
                text);
    }
    // Reached only for a kind value outside the enumerators, which gets an empty message.
    return {};
}

}  // namespace kx40b
