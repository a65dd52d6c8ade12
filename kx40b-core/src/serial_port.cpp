#include "kx40b/serial_port.hpp"

#include "kx40b/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

namespace kx40b {

std::string ReadResult::error_text() const {
    // A hang-up carries no errno of its own; it reads as the I/O error a tty gives after one.
    if (status == Status::HungUp) return os_error_text(os_error != 0 ? os_error : EIO);
    return os_error_text(os_error);
}

namespace {

using Clock = std::chrono::steady_clock;

int poll_timeout_ms(Clock::duration d) {
    if (d <= Clock::duration::zero()) return 0;
    // Round up so a wait never ends a little before its deadline.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

DeviceError serial_errno(int err) {
    return DeviceError::serial(os_error_text(err), err);
}

// TIOCEXCL does not stop a privileged process; the advisory lock that serial programs honour
// does, root or not. It belongs to the open file, so it goes when the last descriptor of it
// closes. A port locked elsewhere is busy, as a port held with TIOCEXCL is to everyone else.
int lock_port(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        return err == EWOULDBLOCK ? EBUSY : err;
    }
    return 0;
}

class TtyReader final : public ReadHandle {
  public:
    TtyReader(UniqueFd fd, std::chrono::milliseconds timeout)
        : fd_(std::move(fd)), timeout_(timeout) {}

    ReadResult read(std::span<std::uint8_t> buf) override {
        pollfd p{fd_.get(), POLLIN, 0};
        const int rc = ::poll(&p, 1, poll_timeout_ms(timeout_));
        if (rc == 0) return {ReadResult::Status::TimedOut, 0, 0};
        if (rc < 0) {
            const int err = errno;
            if (err == EINTR) return {ReadResult::Status::Interrupted, 0, err};
            return {ReadResult::Status::Failed, 0, err};
        }
        if ((p.revents & POLLNVAL) != 0) return {ReadResult::Status::HungUp, 0, EBADF};
        const bool hup = (p.revents & (POLLHUP | POLLERR)) != 0;
        // Read even when the line hung up: bytes that arrived before it are still delivered.
        const ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
        if (n > 0) return {ReadResult::Status::Data, static_cast<std::size_t>(n), 0};
        // End of file on a tty that poll called readable only happens after a hang-up; going
        // round again would spin.
        if (n == 0) return {ReadResult::Status::HungUp, 0, EIO};
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (hup) return {ReadResult::Status::HungUp, 0, EIO};
            return {ReadResult::Status::TimedOut, 0, err};
        }
        if (err == EINTR) return {ReadResult::Status::Interrupted, 0, err};
        if (err == EIO) return {ReadResult::Status::HungUp, 0, err};
        return {ReadResult::Status::Failed, 0, err};
    }

  private:
    UniqueFd fd_;
    std::chrono::milliseconds timeout_;
};

class TtyPort final : public PortIo {
  public:
    TtyPort(UniqueFd fd, const SerialOptions& options)
        : fd_(std::move(fd)),
          timeout_(options.timeout),
          baud_(options.baud),
          exclusive_(options.exclusive) {}

    ~TtyPort() override {
        // The exclusive flag belongs to the tty, not to our descriptor: a tty that someone else
        // keeps open (a pty, for one) would otherwise stay locked after we let go of it.
        if (exclusive_) ::ioctl(fd_.get(), TIOCNXCL);
    }

    kx40b::expected<void, DeviceError> send(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            const int err = n < 0 ? errno : EIO;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK)
                return kx40b::unexpected(io_error_from_errno(err));
            // The output queue is full: wait a bounded time for room, never forever.
            pollfd p{fd_.get(), POLLOUT, 0};
            const int rc = ::poll(&p, 1, poll_timeout_ms(timeout_));
            if (rc == 0) return kx40b::unexpected(io_error_from_errno(ETIMEDOUT));
            if (rc < 0) {
                if (errno == EINTR) continue;
                return kx40b::unexpected(io_error_from_errno(errno));
            }
            if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLOUT) == 0) {
                return kx40b::unexpected(io_error_from_errno(EIO));
            }
        }
        return drain(bytes.size());
    }

    kx40b::expected<std::unique_ptr<ReadHandle>, DeviceError> clone_reader() override {
        const int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return kx40b::unexpected(serial_errno(errno));
        return std::make_unique<TtyReader>(UniqueFd(dup), timeout_);
    }

  private:
    // tcdrain() may wait forever on a stalled device, so the output queue is polled instead,
    // for the time the bytes take on the line plus one port timeout.
    kx40b::expected<void, DeviceError> drain(std::size_t bytes) {
        const auto line_time = std::chrono::microseconds(
            baud_ == 0 ? 0 : static_cast<std::int64_t>(bytes) * 10 * 1'000'000 / baud_);
        const auto deadline = Clock::now() + timeout_ + line_time;
        auto pause = std::chrono::microseconds(50);
        for (;;) {
            int queued = 0;
            // A device without an output queue count has nothing we could wait for.
            if (::ioctl(fd_.get(), TIOCOUTQ, &queued) != 0 || queued <= 0) return {};
            if (Clock::now() >= deadline) return kx40b::unexpected(io_error_from_errno(ETIMEDOUT));
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::microseconds(2000));
        }
    }

    UniqueFd fd_;
    std::chrono::milliseconds timeout_;
    unsigned baud_;
    bool exclusive_;
};

std::optional<speed_t> speed_for(unsigned baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 19200:
            return B19200;
        case 38400:
            return B38400;
        case 57600:
            return B57600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        case 921600:
            return B921600;
        default:
            return std::nullopt;
    }
}

}  // namespace

kx40b::expected<std::unique_ptr<PortIo>, DeviceError> open_serial_port(
    const std::string& path, const SerialOptions& options) {
    const auto speed = speed_for(options.baud);
    if (!speed) {
        return kx40b::unexpected(
            DeviceError::serial(fmt::format("unsupported baud rate {}", options.baud), EINVAL));
    }

    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            return kx40b::unexpected(DeviceError::permission_denied(path));
        }
        return kx40b::unexpected(serial_errno(err));
    }

    // The lock first: a refused opener must not touch the exclusive flag of the one that holds
    // the port, and clearing it on the way out would do just that.
    if (options.exclusive) {
        if (const int err = lock_port(fd.get()); err != 0) {
            return kx40b::unexpected(serial_errno(err));
        }
        if (::ioctl(fd.get(), TIOCEXCL) != 0) return kx40b::unexpected(serial_errno(errno));
    }

    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) {
        const int err = errno;
        if (options.exclusive) ::ioctl(fd.get(), TIOCNXCL);
        return kx40b::unexpected(serial_errno(err));
    }
    ::cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // Reads never block in the driver; poll provides the timeout.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
        const int err = errno;
        if (options.exclusive) ::ioctl(fd.get(), TIOCNXCL);
        return kx40b::unexpected(serial_errno(err));
    }

    // The tester only talks once DTR is up; a port that cannot set it still works.
    int dtr = TIOCM_DTR;
    (void)::ioctl(fd.get(), TIOCMBIS, &dtr);

    return std::unique_ptr<PortIo>(std::make_unique<TtyPort>(std::move(fd), options));
}

}  // namespace kx40b
