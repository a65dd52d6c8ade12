#pragma once
// A POSIX tty opened for the tester: raw 115200 8N1, exclusive, non-blocking with poll timeouts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kx40b/device_error.hpp"
#include "kx40b/expected.hpp"

namespace kx40b {

/// Outcome of one read: bytes read (possibly 0), or an error with its errno.
struct ReadResult {
    enum class Status : std::uint8_t {
        Data,      // `count` bytes were read (may be 0)
        TimedOut,  // nothing arrived within the timeout
        Interrupted,
        HungUp,  // the line hung up or reported an error: the link is gone
        Failed,  // another read error: `os_error`
    };
    Status status = Status::TimedOut;
    std::size_t count = 0;
    int os_error = 0;

    /// Text of a HungUp or Failed result, for a lost-link report.
    std::string error_text() const;
};

/// The read side handed to the session's reader thread.
class ReadHandle {
  public:
    virtual ~ReadHandle() = default;
    /// Reads up to `buf.size()` bytes, waiting at most the port timeout.
    virtual ReadResult read(std::span<std::uint8_t> buf) = 0;
};

/// The session's interface to the open port.
class PortIo {
  public:
    virtual ~PortIo() = default;
    /// Writes all bytes, then drains the output; an error is an `Io` DeviceError.
    virtual kx40b::expected<void, DeviceError> send(std::span<const std::uint8_t> bytes) = 0;
    /// A second, independent handle on the same port, for reading only (`Serial` on failure).
    virtual kx40b::expected<std::unique_ptr<ReadHandle>, DeviceError> clone_reader() = 0;
};

struct SerialOptions {
    unsigned baud = 115200;
    std::chrono::milliseconds timeout{50};
    /// Held with TIOCEXCL and an exclusive flock while open: a second opener, root included,
    /// is refused as busy.
    bool exclusive = true;
};

/// Opens `path` for the tester. EACCES/EPERM give `PermissionDenied` with the path as given;
/// any other failure gives `Serial` with the system's text, a port in exclusive use elsewhere
/// EBUSY's. DTR is set; a failure to set it is ignored.
kx40b::expected<std::unique_ptr<PortIo>, DeviceError> open_serial_port(
    const std::string& path, const SerialOptions& options = {});

}  // namespace kx40b
