#pragma once
// Errors of the tester link. Each keeps its kind and data; `message()` is the text shown.

#include <string>

#include "kx40b/frame.hpp"

namespace kx40b {

struct DeviceError {
    enum class Kind : std::uint8_t {
        Serial,
        Io,
        NoAck,
        Busy,
        NotConnected,
        UnexpectedReply,
        InvalidPayload,
        InvalidArgument,
        NotFound,
        PermissionDenied,
    };

    Kind kind = Kind::NotConnected;
    Endpoint endpoint = Endpoint::Id;  // NoAck, Busy, UnexpectedReply, InvalidPayload
    std::string text;  // Serial/Io: the system's description; detail text; PermissionDenied: path
    int os_error = 0;  // Serial/Io: errno when known

    static DeviceError serial(std::string description, int os_error = 0) {
        return {Kind::Serial, Endpoint::Id, std::move(description), os_error};
    }
    static DeviceError io(std::string description, int os_error = 0) {
        return {Kind::Io, Endpoint::Id, std::move(description), os_error};
    }
    static DeviceError no_ack(Endpoint e) { return {Kind::NoAck, e, {}, 0}; }
    static DeviceError busy(Endpoint pending) { return {Kind::Busy, pending, {}, 0}; }
    static DeviceError not_connected() { return {Kind::NotConnected, Endpoint::Id, {}, 0}; }
    static DeviceError unexpected_reply(Endpoint e, std::string detail) {
        return {Kind::UnexpectedReply, e, std::move(detail), 0};
    }
    static DeviceError invalid_payload(Endpoint e, std::string detail) {
        return {Kind::InvalidPayload, e, std::move(detail), 0};
    }
    static DeviceError invalid_argument(std::string detail) {
        return {Kind::InvalidArgument, Endpoint::Id, std::move(detail), 0};
    }
    static DeviceError not_found(std::string detail) {
        return {Kind::NotFound, Endpoint::Id, std::move(detail), 0};
    }
    static DeviceError permission_denied(std::string path) {
        return {Kind::PermissionDenied, Endpoint::Id, std::move(path), 0};
    }

    /// The port path of a `PermissionDenied` error.
    const std::string& path() const { return text; }

    std::string message() const;
    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

/// An `Io` error from an errno value, with the system's English text ("Broken pipe (os error 32)").
DeviceError io_error_from_errno(int err);
/// The system's English description of an errno value followed by " (os error N)".
std::string os_error_text(int err);

}  // namespace kx40b
