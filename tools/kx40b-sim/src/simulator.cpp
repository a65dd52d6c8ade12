/*
 * Emulates the tester on a pseudo-terminal whose slave path the host opens. A worker thread polls
 * the master side and an eventfd, decodes host frames, records them, and queues acknowledgements
 * and follow-up events in a multimap ordered by due time. Public methods run on other threads:
 * they take mutex `m`, change state or queue bytes, then poke the eventfd so the worker recomputes
 * its poll timeout. Hang-up and replug are requested by flag, carried out on the worker, and
 * awaited through the condition variable `changed`. Free functions build numbered key-burst frames
 * and parse pins, pin states and measure pairs from text.
 */
#include "kx40b_sim/simulator.hpp"

#include "kx40b/unique_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kx40b/protocol.hpp"

namespace kx40b_sim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using kx40b::Endpoint;

using Fd = kx40b::UniqueFd;

// Carries the current errno into a std::system_error in the generic category, with the failing
// call's name as the message.
[[noreturn]] void throw_errno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// When tcgetattr fails the mode is left as it is and nothing is reported; the tcsetattr result is
// not checked either.
void make_raw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) return;
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
}

// The master is the worker's side of the line; `path` names the slave device that the host opens.
struct Pty {
    Fd master;
    Fd slave;  // held open so the master never sees a hang-up between host sessions
    std::string path;
};

// Opens a non-blocking master, grants and unlocks it, resolves the slave's name and opens the
// slave as well; it throws on the first step that fails.
Pty open_pty() {
    Pty pty;
    pty.master = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (pty.master.get() < 0) throw_errno("posix_openpt");
    if (::grantpt(pty.master.get()) != 0) throw_errno("grantpt");
    if (::unlockpt(pty.master.get()) != 0) throw_errno("unlockpt");
    std::array<char, 128> name{};
    if (::ptsname_r(pty.master.get(), name.data(), name.size()) != 0) throw_errno("ptsname_r");
    pty.path = name.data();
    pty.slave = Fd(::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (pty.slave.get() < 0) throw_errno("open pty slave");
    // Raw on both ends before anyone writes: a cooked slave would echo our replies back.
    make_raw(pty.slave.get());
    make_raw(pty.master.get());
    return pty;
}

// The button stream the host last started; it is None again after IDLE or a keypad reset.
enum class Stream : std::uint8_t { None, Mech, Cap };

// One queued write; `hang_up_after` makes release_due stop after these bytes and ask the worker to
// hang up.
struct Outgoing {
    Bytes bytes;
    bool hang_up_after = false;
};

// Junk without a start byte: the host must skip it and still find the frame behind it.
constexpr std::array<std::uint8_t, 6> GARBAGE{0x00, 0xFF, 0x13, 0xA5, 0x7E, 0x02};
// Noise that reads as a start byte and a length of 1023: a frame that never ends.
constexpr std::array<std::uint8_t, 3> NOISE{kx40b::FRAME_SYNC, 0x03, 0xFF};

}  // namespace

struct Simulator::Impl {
    // The pty opens in the initializer list, and the worker starts last in the body, so run()
    // finds `wake`, `pty` and every other member already constructed.
    explicit Impl(Options o) : options(std::move(o)), pty(open_pty()) {
        wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.get() < 0) throw_errno("eventfd");
        worker = std::thread([this] { run(); });
    }

    // The stop flag is set under the lock, and the poke then breaks the worker out of poll; the
    // join completes before any member is destroyed, so the worker never sees a closed descriptor.
    ~Impl() {
        {
            std::lock_guard lk(m);
            stop = true;
        }
        poke();
        worker.join();
    }

    // Adding 1 to the eventfd counter makes `wake` readable, which ends the worker's poll; run()
    // reads the counter back to zero.
    void poke() const {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    // --- called with `m` held -------------------------------------------------------------

    void schedule(Bytes bytes, Clock::time_point due, bool hang_up_after = false) {
        // A multimap keeps entries with equal due times in insertion order, so an acknowledgement
        // queued before its follow-up event also leaves before it.
        scheduled.emplace(due, Outgoing{std::move(bytes), hang_up_after});
    }

    // At most one framing fault applies, and it is cleared at once, so only this frame is damaged.
    // BadCrc inverts the last encoded byte, while Garbage and Noise put their bytes in front of an
    // intact frame.
    Bytes frame_bytes(const kx40b::Frame& frame) {
        Bytes wire = kx40b::encode_frame(frame);
        if (fault == Fault::BadCrc) {
            wire.back() ^= 0xFF;
            fault = Fault::None;
        } else if (fault == Fault::Garbage) {
            wire.insert(wire.begin(), GARBAGE.begin(), GARBAGE.end());
            fault = Fault::None;
        } else if (fault == Fault::Noise) {
            wire.insert(wire.begin(), NOISE.begin(), NOISE.end());
            fault = Fault::None;
        }
        return wire;
    }

    // The frame is due now, so it goes out behind anything already due and ahead of replies held
    // back by a Delay fault.
    void send_now(Endpoint code, std::uint8_t ack, Bytes payload) {
        schedule(frame_bytes({static_cast<std::uint8_t>(code), ack, std::move(payload)}),
                 Clock::now());
    }

    // Returns the model tag followed by major, minor and patch, so version 1.2.3 adds the bytes 1,
    // 2, 3. WrongEcho changes the first character to '?', or to '!' when it already was '?'.
    // ShortReply sends the tag alone.
    Bytes id_reply() const {
        Bytes tag(kx40b::MODEL_TAG.begin(), kx40b::MODEL_TAG.end());
        if (fault == Fault::WrongEcho) tag[0] = tag[0] == '?' ? '!' : '?';
        if (fault != Fault::ShortReply) {
            tag.push_back(options.version.major);
            tag.push_back(options.version.minor);
            tag.push_back(options.version.patch);
        }
        return tag;
    }

    // A count byte comes first, then six bytes per pair, so two pairs give 13 bytes. Negative pins
    // and drops go out in two's complement, so -1 becomes 0xFF.
    Bytes static_payload() const {
        Bytes p{static_cast<std::uint8_t>(options.static_pairs.size())};
        for (const auto& mp : options.static_pairs) {
            p.insert(
                p.end(),
                {static_cast<std::uint8_t>(mp.pin_a), static_cast<std::uint8_t>(mp.state_a),
                 static_cast<std::uint8_t>(mp.pin_b), static_cast<std::uint8_t>(mp.state_b),
                 static_cast<std::uint8_t>(mp.vdrop_ab), static_cast<std::uint8_t>(mp.vdrop_ba)});
        }
        return p;
    }

    // Every frame is recorded, and waiters are woken, before the Silence check, so a silent tester
    // still shows the tests what it was sent. Each other frame is acknowledged with its own
    // command byte, even when the command is unknown.
    void handle_request(const kx40b::Frame& frame) {
        received.push_back(frame);
        changed.notify_all();
        if (fault == Fault::Silence) return;

        // Under Delay, the acknowledgement and any follow-up frames share this later due time.
        const auto due = Clock::now() + (fault == Fault::Delay ? fault_delay : Clock::duration{});
        const auto code = kx40b::endpoint_from_byte(frame.cmd);
        const bool is_id = code == Endpoint::Id;
        // The acknowledgement is queued before any follow-up with the same due time, so it reaches
        // the host first.
        schedule(frame_bytes({frame.cmd, kx40b::ACK_CONFIRMATION, is_id ? id_reply() : Bytes{}}),
                 due);
        // An empty result marks a command byte with no known endpoint, which gets only the
        // acknowledgement.
        if (!code) return;
        switch (*code) {
            case Endpoint::DetectInsert:
                insert_armed = true;
                break;
            case Endpoint::DetectRemove:
                remove_armed = true;
                break;
            case Endpoint::MesStatic:
                schedule(frame_bytes({static_cast<std::uint8_t>(Endpoint::OnStaticMes),
                                      kx40b::NO_ACK, static_payload()}),
                         due);
                break;
            case Endpoint::MesButtonMech:
                stream = Stream::Mech;
                break;
            case Endpoint::MesButtonCap:
                stream = Stream::Cap;
                // The request's payload bytes are kept as the pin numbers that touch_state will
                // accept.
                cap_pins = frame.payload;
                // Calibration ends `calib_delay` after the acknowledgement's due time.
                schedule(frame_bytes(
                             {static_cast<std::uint8_t>(Endpoint::OnCalibDone), kx40b::NO_ACK, {}}),
                         due + options.calib_delay);
                break;
            case Endpoint::Idle:
                idle();
                break;
            case Endpoint::EnterBoot:
                // Kept for boot_payload(), and cleared only by reset_keypad.
                boot = frame.payload;
                // The tester restarts into its bootloader right after acknowledging.
                schedule({}, due, true);
                break;
            default:
                break;
        }
    }

    // What IDLE stops: detection and the key streams.
    void idle() {
        // Boot payload, faults and queued replies are left as they are.
        insert_armed = false;
        remove_armed = false;
        stream = Stream::None;
        cap_pins.clear();
    }

    // Runs after a replug. Framing faults are dropped, but Silence, Delay, WrongEcho and
    // ShortReply stay until set_fault changes them, and the received frames are kept.
    void reset_keypad() {
        idle();
        boot.reset();
        if (fault == Fault::BadCrc || fault == Fault::Garbage || fault == Fault::Noise) {
            fault = Fault::None;
        }
        rx.clear();
        scheduled.clear();
        out.clear();
    }

    // --- worker thread ---------------------------------------------------------------------

    void read_master() {
        // Reads until the non-blocking master returns 0 or -1, appending everything to `rx` for
        // decode_frames.
        std::array<std::uint8_t, 4096> buf{};
        for (;;) {
            const ssize_t n = ::read(pty.master.get(), buf.data(), buf.size());
            if (n <= 0) return;
            rx.insert(rx.end(), buf.begin(), buf.begin() + n);
        }
    }

    void write_out() {
        // After a hang-up the master is closed, so pending bytes are dropped rather than written.
        if (pty.master.get() < 0) out.clear();
        while (!out.empty()) {
            const ssize_t n = ::write(pty.master.get(), out.data(), out.size());
            // A partial write keeps the unwritten tail at the front of `out`. `last_write` lets
            // do_hang_up time its settle period.
            if (n > 0) {
                out.erase(out.begin(), out.begin() + n);
                last_write = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // The line is full: the rest waits until poll reports POLLOUT.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            out.clear();  // the other side is gone
        }
    }

    // Moves what is due into the output buffer; stops at a hang-up marker.
    void release_due(Clock::time_point now) {
        // For example, with a reply, a hang-up marker and an event all due now, the reply and the
        // marker are released and the event stays queued; do_hang_up then discards it.
        while (!scheduled.empty() && scheduled.begin()->first <= now) {
            auto node = scheduled.extract(scheduled.begin());
            auto& item = node.mapped();
            out.insert(out.end(), item.bytes.begin(), item.bytes.end());
            if (item.hang_up_after) {
                hang_up_requested = true;
                return;
            }
        }
    }

    // Runs on the worker with `m` held, and drops the lock while it flushes and waits so that
    // callers are not blocked. Afterwards it sets `hung_up` and wakes hang_up() and
    // wait_hung_up().
    void do_hang_up(std::unique_lock<std::mutex>& lk) {
        // What is due goes out; replies still being delayed never will.
        release_due(Clock::now());
        scheduled.clear();
        lk.unlock();
        // Let the host read what was sent before the line goes: a hang-up discards unread input.
        const auto give_up = Clock::now() + std::chrono::milliseconds(250);
        while (!out.empty() && Clock::now() < give_up) {
            write_out();
            if (!out.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The line counts as drained once the slave's input queue is empty and 20 ms have passed
        // since the last successful write, or once the cap is reached.
        const auto settled = last_write + std::chrono::milliseconds(20);
        for (;;) {
            const auto now = Clock::now();
            int queued = 0;
            // A failed query counts as an empty queue.
            if (::ioctl(pty.slave.get(), TIOCINQ, &queued) != 0) queued = 0;
            if ((queued == 0 && now >= settled) || now >= give_up) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Both ends are closed, because the slave held open would otherwise hide the hang-up from
        // the host.
        pty.master.reset();
        pty.slave.reset();
        lk.lock();
        out.clear();
        rx.clear();
        hung_up = true;
        hang_up_requested = false;
        changed.notify_all();
    }

    // Hangs up first when the line is still up, then opens a new pty without the lock. If that
    // fails, the line stays hung up and the message is kept for replug() to throw. `replug_count`
    // is raised in either case, so the waiting caller always wakes.
    void do_replug(std::unique_lock<std::mutex>& lk) {
        if (!hung_up) do_hang_up(lk);
        lk.unlock();
        std::optional<Pty> fresh;
        std::string error;
        try {
            fresh = open_pty();
        } catch (const std::system_error& e) {
            error = e.what();
        }
        lk.lock();
        if (fresh) {
            pty = std::move(*fresh);
            hung_up = false;
        }
        // An empty string on success also clears the error left by an earlier failed replug.
        replug_error = error;
        reset_keypad();
        replug_requested = false;
        ++replug_count;
        changed.notify_all();
    }

    // Each pass handles a replug before a hang-up, then releases due bytes and writes them. A pass
    // that meets a hang-up marker goes back to the top, so the hang-up runs before any poll.
    void run() {
        std::unique_lock lk(m);
        std::vector<kx40b::DecodeResult> results;
        while (!stop) {
            if (replug_requested) {
                do_replug(lk);
                continue;
            }
            if (hang_up_requested && !hung_up) {
                do_hang_up(lk);
                continue;
            }
            release_due(Clock::now());
            if (hang_up_requested) continue;
            write_out();

            std::array<pollfd, 2> fds{pollfd{wake.get(), POLLIN, 0},
                                      pollfd{pty.master.get(), POLLIN, 0}};
            if (!out.empty()) fds[1].events |= POLLOUT;
            // While the line is hung up, only the eventfd is polled; the closed master is left
            // out.
            const nfds_t nfds = hung_up ? 1 : 2;
            // With nothing queued, -1 waits until a poke or input arrives. Otherwise the time to
            // the earliest due entry is rounded up, so 2.3 ms becomes 3, and poll never wakes just
            // before the due time and spins; a time already past becomes 0.
            int timeout = -1;
            if (!scheduled.empty()) {
                const auto wait = scheduled.begin()->first - Clock::now();
                timeout = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
            }
            lk.unlock();
            const int rc = ::poll(fds.data(), nfds, timeout);
            lk.lock();
            // After a timeout or an interrupted poll, the loop goes back to the top, which
            // releases whatever has come due.
            if (rc <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                std::uint64_t n = 0;
                (void)!::read(wake.get(), &n, sizeof n);
            }
            // POLLHUP and POLLERR also lead to a read, so the read drains the master instead of
            // leaving poll ready on every pass. Decode results that are not frames are skipped.
            if (nfds == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                read_master();
                results.clear();
                kx40b::decode_frames(rx, results);
                for (const auto& r : results) {
                    if (const auto* f = std::get_if<kx40b::Frame>(&r)) handle_request(*f);
                }
            }
        }
    }

    // Guards every field below. `changed` is notified on each received frame, on hang-up and on
    // replug; both members are mutable so the const queries can lock and wait.
    mutable std::mutex m;
    mutable std::condition_variable changed;

    Options options;
    Fault fault = Fault::None;
    // Read only while `fault` is Delay.
    Clock::duration fault_delay{};
    bool insert_armed = false;
    bool remove_armed = false;
    Stream stream = Stream::None;
    Bytes cap_pins;
    // Every decoded host frame, kept across replugs until clear_received().
    std::vector<kx40b::Frame> received;
    std::optional<Bytes> boot;

    std::multimap<Clock::time_point, Outgoing> scheduled;
    Bytes out;
    Bytes rx;
    // Time of the last successful write to the master, used for the hang-up settle period.
    Clock::time_point last_write{};

    bool stop = false;
    bool hang_up_requested = false;
    bool hung_up = false;
    bool replug_requested = false;
    // Counts finished replugs, failed ones included, so that replug() can tell its own request has
    // completed.
    std::uint64_t replug_count = 0;
    std::string replug_error;

    Pty pty;
    Fd wake;
    // Declared last, so the thread runs only once all other members exist.
    std::thread worker;
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() = default;

// The path changes on each replug, so it is read under the lock.
std::string Simulator::slave_path() const {
    std::lock_guard lk(impl_->m);
    return impl_->pty.path;
}

// Sends only when the host armed insert detection, and the arming is used up, so one request
// yields at most one event. The poke comes after the lock is released, so the woken worker can
// take `m` at once.
void Simulator::insert() {
    {
        std::lock_guard lk(impl_->m);
        if (!impl_->insert_armed) return;
        impl_->insert_armed = false;
        impl_->send_now(Endpoint::OnInsert, kx40b::NO_ACK, {});
    }
    impl_->poke();
}

void Simulator::remove() {
    {
        std::lock_guard lk(impl_->m);
        if (!impl_->remove_armed) return;
        impl_->remove_armed = false;
        impl_->send_now(Endpoint::OnRemove, kx40b::NO_ACK, {});
    }
    impl_->poke();
}

void Simulator::press(std::int8_t pin_a, std::int8_t pin_b) {
    key_state(pin_a, pin_b, kx40b::PinState::But1);
}

void Simulator::release(std::int8_t pin_a, std::int8_t pin_b) {
    key_state(pin_a, pin_b, kx40b::PinState::But0);
}

// Ignored unless the mechanical stream is running. press(0, 4) sends {1, 0, But1, 4, But1, 0, 0}:
// one pair with both pins in the same state and two zero drop bytes.
void Simulator::key_state(std::int8_t pin_a, std::int8_t pin_b, kx40b::PinState state) {
    {
        std::lock_guard lk(impl_->m);
        if (impl_->stream != Stream::Mech) return;
        const auto s = static_cast<std::uint8_t>(state);
        impl_->send_now(
            Endpoint::OnButtonMech, kx40b::NO_ACK,
            {1, static_cast<std::uint8_t>(pin_a), s, static_cast<std::uint8_t>(pin_b), s, 0, 0});
    }
    impl_->poke();
}

// A pin outside the calibrated list is ignored, as is any pin while the capacitive stream is not
// running.
void Simulator::touch_state(std::int8_t pin, kx40b::PinState state) {
    {
        std::lock_guard lk(impl_->m);
        const auto p = static_cast<std::uint8_t>(pin);
        const auto& pins = impl_->cap_pins;
        if (impl_->stream != Stream::Cap || std::find(pins.begin(), pins.end(), p) == pins.end()) {
            return;  // the tester only senses the pins it was asked to calibrate
        }
        impl_->send_now(Endpoint::OnButtonCap, kx40b::NO_ACK,
                        {1, p, static_cast<std::uint8_t>(state)});
    }
    impl_->poke();
}

void Simulator::touch(std::int8_t pin) {
    touch_state(pin, kx40b::PinState::Tch1);
}

void Simulator::untouch(std::int8_t pin) {
    touch_state(pin, kx40b::PinState::Tch0);
}

// Affects only ID replies built after this call.
void Simulator::set_version(kx40b::FirmwareVersion version) {
    std::lock_guard lk(impl_->m);
    impl_->options.version = version;
}

void Simulator::set_static_pairs(std::vector<kx40b::MeasurePair> pairs) {
    std::lock_guard lk(impl_->m);
    impl_->options.static_pairs = std::move(pairs);
}

// Replaces any pending fault, including a one-shot framing fault that has not been used yet.
void Simulator::set_fault(Fault fault, std::chrono::milliseconds delay) {
    std::lock_guard lk(impl_->m);
    impl_->fault = fault;
    impl_->fault_delay = delay;
}

// Passes through frame_bytes, so a pending framing fault damages this frame.
void Simulator::send_frame(const kx40b::Frame& frame) {
    {
        std::lock_guard lk(impl_->m);
        impl_->schedule(impl_->frame_bytes(frame), Clock::now());
    }
    impl_->poke();
}

// The bytes go out exactly as given, with no framing and no fault.
void Simulator::send_raw(std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lk(impl_->m);
        impl_->schedule(std::move(bytes), Clock::now());
    }
    impl_->poke();
}

// Writes on the caller's thread, after any bytes already waiting in `out`. It returns the time at
// which the whole buffer was written. It returns nothing when the line is down or going down, or
// when part of the data is still waiting for room.
std::optional<std::chrono::system_clock::time_point> Simulator::send_frame_now(
    const kx40b::Frame& frame) {
    std::lock_guard lk(impl_->m);
    if (impl_->hung_up || impl_->hang_up_requested) return std::nullopt;
    Bytes wire = impl_->frame_bytes(frame);
    impl_->out.insert(impl_->out.end(), wire.begin(), wire.end());
    impl_->write_out();
    if (!impl_->out.empty()) {
        impl_->poke();  // the worker waits for room and writes the rest
        return std::nullopt;
    }
    return std::chrono::system_clock::now();
}

std::vector<kx40b::Frame> Simulator::received_frames() const {
    std::lock_guard lk(impl_->m);
    return impl_->received;
}

void Simulator::clear_received() {
    std::lock_guard lk(impl_->m);
    impl_->received.clear();
}

// Counts all frames since the last clear, not only new ones; it returns false when the timeout
// passes first.
bool Simulator::wait_received(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->m);
    return impl_->changed.wait_for(lk, timeout, [&] { return impl_->received.size() >= count; });
}

std::optional<std::vector<std::uint8_t>> Simulator::boot_payload() const {
    std::lock_guard lk(impl_->m);
    return impl_->boot;
}

// Blocks with no timeout until the worker has flushed and closed the line, and returns at once
// when the line is already down.
void Simulator::hang_up() {
    std::unique_lock lk(impl_->m);
    if (impl_->hung_up) return;
    impl_->hang_up_requested = true;
    impl_->poke();
    impl_->changed.wait(lk, [&] { return impl_->hung_up; });
}

bool Simulator::is_hung_up() const {
    std::lock_guard lk(impl_->m);
    return impl_->hung_up;
}

bool Simulator::wait_hung_up(std::chrono::milliseconds timeout) const {
    std::unique_lock lk(impl_->m);
    // Also true after a hang-up caused by EnterBoot.
    return impl_->changed.wait_for(lk, timeout, [&] { return impl_->hung_up; });
}

std::string Simulator::replug() {
    std::unique_lock lk(impl_->m);
    const auto before = impl_->replug_count;
    impl_->replug_requested = true;
    impl_->poke();
    // Waits for the count to move past the value read before the request, so it returns only after
    // a replug that this call requested.
    impl_->changed.wait(lk, [&] { return impl_->replug_count != before; });
    if (!impl_->replug_error.empty()) {
        throw std::system_error(std::make_error_code(std::errc::io_error), impl_->replug_error);
    }
    return impl_->pty.path;
}

// Index pairs map to keys: even indexes press and odd ones release, cycling through 16 keys with
// rows 0–3 and columns 4–7. The low 16 bits of the index go in the two drop bytes, high byte
// first. For example, index 31 gives key 15, row 3, column 7, a release, and the bytes 0x00, 0x1F.
kx40b::Frame key_burst_frame(std::uint32_t index) {
    const std::uint32_t key = (index / 2) % 16;
    const auto row = static_cast<std::uint8_t>(key / 4);
    const auto column = static_cast<std::uint8_t>(4 + key % 4);
    const auto state =
        static_cast<std::uint8_t>(index % 2 == 0 ? kx40b::PinState::But1 : kx40b::PinState::But0);
    return {static_cast<std::uint8_t>(Endpoint::OnButtonMech),
            kx40b::NO_ACK,
            {1, row, state, column, state, static_cast<std::uint8_t>(index >> 8),
             static_cast<std::uint8_t>(index)}};
}

// Inverts the drop bytes of key_burst_frame, and casting back to unsigned restores the bytes that
// read as negative. For example, -128 and -1 give 0x80FF.
std::uint16_t key_burst_index(std::int8_t vdrop_ab, std::int8_t vdrop_ba) {
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(vdrop_ab) << 8) |
                                      static_cast<std::uint8_t>(vdrop_ba));
}

// A name matches when it equals the input with its ASCII letters uppercased. Otherwise the input
// is read as a whole decimal number, or as hex after "0x", up to 0xFF, and pin_state_from_byte
// decides whether that byte is a state. For example, "0x10" gives byte 16; "0x" alone fails the
// size check and fails again as decimal.
std::optional<kx40b::PinState> parse_pin_state(std::string_view text) {
    static constexpr std::array<kx40b::PinState, 10> all{
        kx40b::PinState::NotConnected, kx40b::PinState::LedA,  kx40b::PinState::LedC,
        kx40b::PinState::LedAc,        kx40b::PinState::Short, kx40b::PinState::Com,
        kx40b::PinState::But0,         kx40b::PinState::But1,  kx40b::PinState::Tch0,
        kx40b::PinState::Tch1};
    for (const auto s : all) {
        const auto name = kx40b::pin_state_name(s);
        if (name.size() == text.size() &&
            std::equal(name.begin(), name.end(), text.begin(), [](char a, char b) {
                return a == (b >= 'a' && b <= 'z' ? static_cast<char>(b - 'a' + 'A') : b);
            })) {
            return s;
        }
    }
    unsigned value = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 0xFF) return std::nullopt;
    return kx40b::pin_state_from_byte(static_cast<std::uint8_t>(value));
}

// The whole string must be a decimal number from -128 to 127; the same rule applies to the voltage
// drops.
std::optional<std::int8_t> parse_pin(std::string_view text) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < -128 || value > 127) {
        return std::nullopt;
    }
    return static_cast<std::int8_t>(value);
}

// Expects four comma-separated fields (pin, state, pin, state) or six, where the last two are the
// drops, which otherwise stay 0. A trailing comma adds an empty fifth field, so "1,2,3,4," is
// rejected.
std::optional<kx40b::MeasurePair> parse_measure_pair(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto comma = text.find(',');
        parts.push_back(text.substr(0, comma));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (parts.size() != 4 && parts.size() != 6) return std::nullopt;
    const auto a = parse_pin(parts[0]);
    const auto sa = parse_pin_state(parts[1]);
    const auto b = parse_pin(parts[2]);
    const auto sb = parse_pin_state(parts[3]);
    if (!a || !sa || !b || !sb) return std::nullopt;
    kx40b::MeasurePair pair{*a, *sa, *b, *sb, 0, 0};
    if (parts.size() == 6) {
        const auto ab = parse_pin(parts[4]);
        const auto ba = parse_pin(parts[5]);
        if (!ab || !ba) return std::nullopt;
        pair.vdrop_ab = *ab;
        pair.vdrop_ba = *ba;
    }
    return pair;
}

}  // namespace kx40b_sim
