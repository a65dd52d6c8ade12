/*
 * Simulates a serial line in memory for DeviceSession tests: opener() hands the session a
 * PortOpener whose Port and Reader handles all point back at one FakeLine. Each send is decoded
 * into frames, recorded for written() and wait_written(), then passed to the responder, which
 * usually answers through reply() or push(). Those bytes queue in to_host_ until a Reader's read
 * takes them. One mutex guards the state, and one condition variable wakes both readers and
 * wait_written(). FakeLine must already be owned by a std::shared_ptr when opener() is called,
 * because opener() uses shared_from_this.
 */
#pragma once
// An in-memory port for session tests whose timing must be exact: the test decides when, and
// whether, each byte reaches the session.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kx40b/device_session.hpp"
#include "kx40b/protocol.hpp"
#include "kx40b/serial_port.hpp"

namespace kx40b::test {

class FakeLine : public std::enable_shared_from_this<FakeLine> {
  public:
    using Responder = std::function<void(const Frame& written, FakeLine& line)>;

    /// Called on the writing thread for each frame the session sends.
    void set_responder(Responder r) {
        std::lock_guard lock(m_);
        // send copies this under the lock and calls the copy only after releasing it.
        responder_ = std::move(r);
    }

    /// Bytes from the tester to the host.
    void push(const std::vector<std::uint8_t>& bytes) {
        {
            std::lock_guard lock(m_);
            to_host_.insert(to_host_.end(), bytes.begin(), bytes.end());
        }
        // Notifies after the lock is released; this wakes any Reader::read that is waiting for
        // bytes.
        cv_.notify_all();
    }
    void push_frame(const Frame& f) { push(encode_frame(f)); }
    void reply(Endpoint code, std::vector<std::uint8_t> payload = {}) {
        // Every reply carries ACK_CONFIRMATION, with the endpoint code as its command byte.
        push_frame({static_cast<std::uint8_t>(code), ACK_CONFIRMATION, std::move(payload)});
    }

    /// From now on every read reports a hang-up.
    void hang_up() {
        {
            std::lock_guard lock(m_);
            // The hang-up is permanent, but Reader::read still hands out bytes that were queued
            // before it reports the hang-up.
            hung_up_ = true;
        }
        cv_.notify_all();
    }

    /// errno that `send` fails with; 0 to succeed.
    void fail_sends(int err) {
        std::lock_guard lock(m_);
        // Checked before a send is decoded, so a failed send is not recorded in written().
        send_errno_ = err;
    }
    void fail_clone(bool fail) {
        std::lock_guard lock(m_);
        clone_fails_ = fail;
    }

    std::vector<Frame> written() const {
        std::lock_guard lock(m_);
        return written_;
    }
    bool wait_written(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(2)) {
        std::unique_lock lock(m_);
        // True once at least n frames have been recorded, false on timeout; send notifies cv_
        // after each time it records frames.
        return cv_.wait_for(lock, timeout, [&] { return written_.size() >= n; });
    }

    /// Port and read handles currently alive.
    int open_handles() const { return handles_.load(); }

    PortOpener opener() {
        return [self = shared_from_this()](
                   const std::string&) -> kx40b::expected<std::unique_ptr<PortIo>, DeviceError> {
            // The path is ignored; each Port holds a shared_ptr, which keeps the line alive for as
            // long as the session holds the port.
            return std::make_unique<Port>(self);
        };
    }

    /// How long an empty read waits; short, so that close returns quickly.
    std::chrono::milliseconds read_timeout{5};

  private:
    struct Handle {
        // Every Port and Reader counts itself in handles_ for its whole lifetime.
        explicit Handle(std::shared_ptr<FakeLine> l) : line(std::move(l)) { ++line->handles_; }
        ~Handle() { --line->handles_; }
        Handle(const Handle&) = delete;
        Handle& operator=(const Handle&) = delete;
        std::shared_ptr<FakeLine> line;
    };

    struct Reader final : ReadHandle, Handle {
        using Handle::Handle;
        ReadResult read(std::span<std::uint8_t> buf) override {
            FakeLine& l = *line;
            std::unique_lock lock(l.m_);
            l.cv_.wait_for(lock, l.read_timeout, [&] { return !l.to_host_.empty() || l.hung_up_; });
            if (!l.to_host_.empty()) {
                // Takes at most buf.size() bytes: with 10 bytes queued and a 4-byte buffer, 4 are
                // returned and 6 stay for the next read.
                const std::size_t n = std::min(buf.size(), l.to_host_.size());
                std::copy_n(l.to_host_.begin(), n, buf.begin());
                l.to_host_.erase(l.to_host_.begin(), l.to_host_.begin() + static_cast<long>(n));
                return {ReadResult::Status::Data, n, 0};
            }
            if (l.hung_up_) return {ReadResult::Status::HungUp, 0, EIO};
            return {ReadResult::Status::TimedOut, 0, 0};
        }
    };

    struct Port final : PortIo, Handle {
        using Handle::Handle;
        kx40b::expected<void, DeviceError> send(std::span<const std::uint8_t> bytes) override {
            FakeLine& l = *line;
            Responder responder;
            std::vector<Frame> frames;
            {
                std::lock_guard lock(l.m_);
                if (l.send_errno_ != 0)
                    return kx40b::unexpected(io_error_from_errno(l.send_errno_));
                std::vector<std::uint8_t> buf(bytes.begin(), bytes.end());
                // Decodes a local copy of just this send. Decode errors are dropped and the bytes
                // of an unfinished frame are discarded, so a frame split over two sends is never
                // recorded.
                for (auto& r : decode_frames(buf)) {
                    if (auto* f = std::get_if<Frame>(&r)) frames.push_back(std::move(*f));
                }
                l.written_.insert(l.written_.end(), frames.begin(), frames.end());
                // The responder is called after the lock is released because it typically calls
                // reply(), which locks the same non-recursive mutex.
                responder = l.responder_;
            }
            l.cv_.notify_all();
            if (responder) {
                // Runs on the sending thread, once for each decoded frame, in wire order.
                for (const auto& f : frames) responder(f, l);
            }
            return {};
        }
        kx40b::expected<std::unique_ptr<ReadHandle>, DeviceError> clone_reader() override {
            {
                std::lock_guard lock(line->m_);
                if (line->clone_fails_) {
                    return kx40b::unexpected(DeviceError::serial("cannot clone", 0));
                }
            }
            return std::make_unique<Reader>(line);
        }
    };

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::uint8_t> to_host_;
    std::vector<Frame> written_;
    Responder responder_;
    bool hung_up_ = false;
    bool clone_fails_ = false;
    int send_errno_ = 0;
    std::atomic<int> handles_{0};
};

/// The Id reply of a tester with the given version.
inline std::vector<std::uint8_t> id_reply(FirmwareVersion v) {
    // The payload is the model tag bytes followed by major, minor and patch.
    std::vector<std::uint8_t> p(MODEL_TAG.begin(), MODEL_TAG.end());
    p.insert(p.end(), {v.major, v.minor, v.patch});
    return p;
}

/// A responder that answers identification only.
inline FakeLine::Responder answer_id(FirmwareVersion v = {1, 2, 0}) {
    return [v](const Frame& f, FakeLine& line) {
        // Frames with any other command get no answer.
        if (f.cmd == static_cast<std::uint8_t>(Endpoint::Id)) line.reply(Endpoint::Id, id_reply(v));
    };
}

}  // namespace kx40b::test
