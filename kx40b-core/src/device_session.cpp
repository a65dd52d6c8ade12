#include "kx40b/device_session.hpp"

#include <pthread.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "kx40b/protocol.hpp"

namespace kx40b {

namespace {

struct ReplySlot {
    enum class State : std::uint8_t { Idle, Waiting, Reply };
    State state = State::Idle;
    std::uint8_t cmd = 0;
    std::vector<std::uint8_t> payload;
};

// pthread names hold 15 bytes plus the terminator.
constexpr std::size_t THREAD_NAME_MAX = 15;

}  // namespace

struct SessionShared {
    SessionShared(std::string p, EventSink s, std::unique_ptr<PortIo> port)
        : path(std::move(p)), sink(std::move(s)), writer(std::move(port)) {}

    SessionShared(const SessionShared&) = delete;
    SessionShared& operator=(const SessionShared&) = delete;

    ~SessionShared() {
        // The reader ended on its own (lost link) and close was never called; it may even be
        // the thread running this destructor, so it can only be let go.
        if (reader && reader->joinable()) reader->detach();
    }

    void report(SessionEvent event) const {
        if (sink && *sink) (*sink)(std::move(event));
    }

    // Closes the port once the session is over, which frees its lock: the port can be opened
    // again at once, even while copies of the session are still about.
    void release_port() {
        std::unique_ptr<PortIo> port;
        std::lock_guard lock(writer_mutex);
        port = std::move(writer);
        // `port` closes here, after the lock: closing is I/O.
    }

    const std::string path;
    const EventSink sink;

    std::mutex writer_mutex;
    std::unique_ptr<PortIo> writer;

    std::mutex slot_mutex;
    ReplySlot slot;
    std::condition_variable reply_ready;

    std::mutex reader_mutex;
    std::optional<std::thread> reader;

    std::atomic<bool> closed{false};
};

namespace {

void name_reader_thread(const std::string& path) {
    std::string name = fmt::format("kx40b-reader {}", path);
    if (name.size() > THREAD_NAME_MAX) name.resize(THREAD_NAME_MAX);
    (void)pthread_setname_np(pthread_self(), name.c_str());
}

void handle_frame(SessionShared& s, Frame frame) {
    s.report(session_event::Frame{1, frame.cmd, frame.ack, frame.payload});
    if (frame.ack == ACK_CONFIRMATION) {
        std::lock_guard lock(s.slot_mutex);
        if (s.slot.state != ReplySlot::State::Idle && s.slot.cmd == frame.cmd) {
            // A reply not yet taken is replaced: the request gets the latest one.
            s.slot.state = ReplySlot::State::Reply;
            s.slot.payload = frame.payload;
            s.reply_ready.notify_all();
        }
    }
    auto event = decode_device_event(frame);
    if (event) {
        s.report(session_event::Device{std::move(*event)});
    } else {
        s.report(session_event::Error{std::move(event.error())});
    }
}

void handle_results(SessionShared& s, std::vector<DecodeResult>& results) {
    for (auto& result : results) {
        if (auto* frame = std::get_if<Frame>(&result)) {
            handle_frame(s, std::move(*frame));
        } else {
            s.report(session_event::Error{std::get<FrameError>(result).message()});
        }
    }
}

void reader_loop(std::shared_ptr<SessionShared> shared, std::unique_ptr<ReadHandle> port,
                 SessionOptions options) {
    name_reader_thread(shared->path);
    std::vector<std::uint8_t> received;
    std::vector<std::uint8_t> buf(READ_BUFFER_SIZE);
    std::vector<DecodeResult> results;
    // What is left of a frame once the line has been quiet for the frame gap is noise. The
    // quiet counts from the return of the last read that brought bytes: a later read that comes
    // back empty proves that none came since, as it would have returned them.
    auto last_data = std::chrono::steady_clock::now();
    const auto drop_after_gap = [&] {
        if (received.empty() || std::chrono::steady_clock::now() - last_data < options.frame_gap) {
            return;
        }
        results.clear();
        decode_after_gap(received, results);
        handle_results(*shared, results);
    };
    while (!shared->closed.load()) {
        const ReadResult r = port->read(buf);
        switch (r.status) {
            case ReadResult::Status::TimedOut:
            case ReadResult::Status::Interrupted:
                drop_after_gap();
                continue;
            case ReadResult::Status::HungUp:
            case ReadResult::Status::Failed: {
                shared->closed.store(true);
                {
                    // Taking the lock around the wake-up keeps a waiter from missing it
                    // between its check of `closed` and its wait.
                    std::lock_guard lock(shared->slot_mutex);
                    shared->reply_ready.notify_all();
                }
                // The port is let go before the loss is told, so that whoever hears of it
                // can open the port again.
                port.reset();
                shared->release_port();
                shared->report(session_event::Lost{r.error_text()});
                return;
            }
            case ReadResult::Status::Data:
                break;
        }
        if (r.count == 0) {
            drop_after_gap();
            continue;
        }
        last_data = std::chrono::steady_clock::now();
        received.insert(received.end(), buf.begin(),
                        buf.begin() + static_cast<std::ptrdiff_t>(std::min(r.count, buf.size())));
        results.clear();
        decode_frames(received, results);
        handle_results(*shared, results);
    }
    // Close the read handle before the last reference to the shared state may go.
    port.reset();
}

}  // namespace

kx40b::expected<DeviceSession::Opened, DeviceError> DeviceSession::open(const std::string& path,
                                                                        EventSink sink) {
    return open_with(path, std::move(sink), [](const std::string& p) {
        return open_serial_port(p, SerialOptions{BAUD_RATE, PORT_TIMEOUT, true});
    });
}

kx40b::expected<DeviceSession::Opened, DeviceError> DeviceSession::open_with(
    const std::string& path, EventSink sink, const PortOpener& opener, SessionOptions options) {
    auto port = opener(path);
    if (!port) return kx40b::unexpected(std::move(port.error()));
    auto read_handle = (*port)->clone_reader();
    if (!read_handle) return kx40b::unexpected(std::move(read_handle.error()));

    auto shared = std::make_shared<SessionShared>(path, std::move(sink), std::move(*port));
    {
        std::lock_guard lock(shared->reader_mutex);
        try {
            shared->reader.emplace(reader_loop, shared, std::move(*read_handle), options);
        } catch (const std::system_error& e) {
            return kx40b::unexpected(io_error_from_errno(e.code().value()));
        }
    }

    DeviceSession session(std::move(shared));
    std::optional<DeviceError> last_error;
    for (int attempt = 0; attempt < IDENTIFY_ATTEMPTS; ++attempt) {
        auto version = session.identify();
        if (version) return Opened{std::move(session), *version};
        if (version.error().kind == DeviceError::Kind::NotConnected) break;
        last_error = std::move(version.error());
    }
    session.close();
    return kx40b::unexpected(last_error ? std::move(*last_error) : DeviceError::not_connected());
}

kx40b::expected<FirmwareVersion, DeviceError> DeviceSession::identify() const {
    auto reply = request(Endpoint::Id, MODEL_TAG);
    if (!reply) return kx40b::unexpected(std::move(reply.error()));
    const auto& r = *reply;
    if (r.size() < MODEL_TAG.size() || !std::equal(MODEL_TAG.begin(), MODEL_TAG.end(), r.begin())) {
        return kx40b::unexpected(DeviceError::unexpected_reply(Endpoint::Id, "missing KX40B echo"));
    }
    if (r.size() < MODEL_TAG.size() + 3) {
        return kx40b::unexpected(
            DeviceError::unexpected_reply(Endpoint::Id, "missing version bytes"));
    }
    return FirmwareVersion{r[5], r[6], r[7]};
}

kx40b::expected<std::vector<std::uint8_t>, DeviceError> DeviceSession::request(
    Endpoint code, std::span<const std::uint8_t> payload) const {
    SessionShared& s = *shared_;
    if (s.closed.load()) return kx40b::unexpected(DeviceError::not_connected());

    const auto cmd = static_cast<std::uint8_t>(code);
    {
        std::lock_guard lock(s.slot_mutex);
        if (s.slot.state != ReplySlot::State::Idle) {
            const auto pending = endpoint_from_byte(s.slot.cmd);
            return kx40b::unexpected(DeviceError::busy(pending.value_or(Endpoint::Id)));
        }
        s.slot.state = ReplySlot::State::Waiting;
        s.slot.cmd = cmd;
    }

    const auto wire = encode_frame(Frame{cmd, ACK_REQUEST, {payload.begin(), payload.end()}});
    kx40b::expected<void, DeviceError> sent;
    {
        std::lock_guard lock(s.writer_mutex);
        if (s.writer) {
            sent = s.writer->send(wire);
        } else {
            sent = kx40b::unexpected(DeviceError::not_connected());
        }
    }
    if (!sent) {
        std::lock_guard lock(s.slot_mutex);
        s.slot = ReplySlot{};
        return kx40b::unexpected(std::move(sent.error()));
    }

    s.report(session_event::Frame{0, cmd, ACK_REQUEST, {payload.begin(), payload.end()}});
    // Taken after the report: the time the sink takes is not the tester's.
    const auto deadline = std::chrono::steady_clock::now() + REPLY_TIMEOUT;

    std::unique_lock lock(s.slot_mutex);
    for (;;) {
        if (s.slot.state == ReplySlot::State::Reply) {
            auto reply = std::move(s.slot.payload);
            s.slot = ReplySlot{};
            return reply;
        }
        const bool closed = s.closed.load();
        if (closed || std::chrono::steady_clock::now() >= deadline) {
            s.slot = ReplySlot{};
            if (closed) return kx40b::unexpected(DeviceError::not_connected());
            return kx40b::unexpected(DeviceError::no_ack(code));
        }
        s.reply_ready.wait_until(lock, deadline);
    }
}

void DeviceSession::close() const {
    SessionShared& s = *shared_;
    s.closed.store(true);
    {
        std::lock_guard lock(s.reader_mutex);
        if (s.reader) {
            std::thread reader = std::move(*s.reader);
            s.reader.reset();
            if (reader.get_id() == std::this_thread::get_id()) {
                // Called from the sink on the reader thread: it ends once the sink returns.
                reader.detach();
            } else if (reader.joinable()) {
                reader.join();
            }
        }
    }
    s.release_port();
}

const std::string& DeviceSession::path() const {
    return shared_->path;
}

bool DeviceSession::is_closed() const {
    return shared_->closed.load();
}

}  // namespace kx40b
