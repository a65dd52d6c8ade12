/*
 * Simulates the ISP bootloader behind the HID backend interface, so the host-side flashing code
 * can run without hardware. SimulatedBootloader owns a shared State and hands out SimDevice
 * handles from open(). Each handle's write() checks the report header and routes command packets
 * to on_command and data packets to on_data. Those queue answer reports, which read_timeout()
 * later pops in order. Every access to State after construction takes its one mutex, and the
 * shared_ptr keeps State alive while any handle exists. Tests can inject faults per step, failing
 * writes, reads or enumeration, and a delayed attach, then inspect flash, written reports and
 * protocol errors through the accessors.
 */
#include "kx40b_isp_sim/simulated_bootloader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>

namespace kx40b::isp_sim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Tags and report ids as this simulator speaks them: commands arrive in reports 1 and 2 (see
// write), and every answer built here leaves as report REPORT_ID_COMMAND_IN.
constexpr std::uint8_t TAG_FLASH_ERASE_REGION = 0x02;
constexpr std::uint8_t TAG_WRITE_MEMORY = 0x04;
constexpr std::uint8_t TAG_GET_PROPERTY = 0x07;
constexpr std::uint8_t TAG_RESET = 0x0B;
constexpr std::uint8_t TAG_GENERIC_RESPONSE = 0xA0;
constexpr std::uint8_t TAG_GET_PROPERTY_RESPONSE = 0xA7;
constexpr std::uint8_t REPORT_ID_COMMAND_IN = 3;
constexpr std::uint32_t PROPERTY_MAX_PACKET_SIZE = 11;
constexpr std::size_t HID_REPORT_MAX = 64;

// Reads a little-endian 32-bit value from the four bytes at `at`. The caller must make sure at + 3
// is in range, which on_command does by checking the packet length first.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16) |
           (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// Builds a whole answer report: report id, a zero byte, the packet length little-endian, then the
// packet header (tag, 0, 0, parameter count) and each parameter little-endian. A generic answer
// {status, tag} has plen 4 + 8 = 12 and is 16 bytes long.
Bytes response_report(std::uint8_t tag, const std::vector<std::uint32_t>& params) {
    const std::size_t plen = 4 + 4 * params.size();
    Bytes r{REPORT_ID_COMMAND_IN,
            0,
            static_cast<std::uint8_t>(plen & 0xFF),
            static_cast<std::uint8_t>(plen >> 8),
            tag,
            0,
            0,
            static_cast<std::uint8_t>(params.size())};
    for (std::uint32_t p : params) {
        for (int shift = 0; shift < 32; shift += 8)
            r.push_back(static_cast<std::uint8_t>(p >> shift));
    }
    return r;
}

// Waits until `t` with sub-millisecond accuracy, so a modelled link time does not drift.
void wait_until(Clock::time_point t) {
    constexpr auto spin = std::chrono::microseconds{200};
    // Sleeps to within 200 µs of `t` and spins for the rest, since a sleep can wake later than the
    // modelled per-report delay allows.
    if (t - Clock::now() > spin) std::this_thread::sleep_until(t - spin);
    while (Clock::now() < t) {
    }
}

}  // namespace

// Everything the simulator knows, shared between SimulatedBootloader and its open handles. Apart
// from construction, fields are touched only with `mutex` held; model_report_time is the exception
// and takes the lock itself.
struct SimulatedBootloader::State {
    mutable std::mutex mutex;
    BootloaderOptions options;
    Bytes flash;
    Clock::time_point attached_at;
    // At most one fault per step. set_fault replaces an earlier fault for the same step, and the
    // fault stays in force until clear_fault.
    std::map<Step, Fault> faults;
    // When set, every write fails once this many data packets have been received; see
    // SimDevice::write.
    std::optional<std::size_t> write_fail_after;
    std::string write_fail_text;
    std::optional<std::string> read_fail_text;
    std::optional<std::string> enumerate_fail_text;

    // Data phase of a write-memory command.
    bool in_data_phase = false;
    std::uint32_t data_address = 0;
    std::uint32_t data_expected = 0;
    Bytes data_received;

    // Answer reports waiting to be read, oldest first; a NoResponse fault simply queues nothing.
    std::vector<Bytes> responses;  // front first
    std::vector<Bytes> written;
    // Size of each data packet received during a data phase, in order. Its length is also the
    // count that write_fail_after is compared with.
    std::vector<std::size_t> data_sizes;
    std::vector<std::string> protocol_errors;
    int open_attempts = 0;
    int opens = 0;
    int open_handles = 0;
    int resets = 0;
    // Counts every report written plus every answer actually handed to a reader.
    std::size_t transferred = 0;
    // The ideal end of the last report's link time, and when the last model_report_time returned.
    // Together they let the next report start from the ideal time plus the host's measured gap.
    Clock::time_point link_ideal_done{};
    std::optional<Clock::time_point> link_returned_at;

    // Each report occupies the link for `report_delay`. The time the host spends between
    // reports is added as measured, but our own wake-up lateness is not carried forward, so N
    // back-to-back reports take N x delay plus the host's own time.
    void model_report_time() {
        const auto delay = options.report_delay;
        if (delay.count() == 0) return;
        Clock::time_point done;
        {
            // Must be called without the lock held, since std::mutex is not recursive. The wait
            // itself runs unlocked, so other calls are not held up meanwhile.
            std::lock_guard lock{mutex};
            const auto now = Clock::now();
            // Example with a 2 ms delay: the first report starts at T and ideally ends at T+2. If
            // the wait returns at T+2.1 and the host comes back 0.5 ms later, the next report
            // starts at T+2.5 rather than T+2.6, and ideally ends at T+4.5.
            const auto start = link_returned_at ? link_ideal_done + (now - *link_returned_at) : now;
            done = start + delay;
            link_ideal_done = done;
        }
        wait_until(done);
        std::lock_guard lock{mutex};
        link_returned_at = Clock::now();
    }

    // Queues the normal answer `normal` unless a fault replaces it. Caller holds the lock.
    void answer(Step step, Bytes normal, std::uint8_t tag_for_status, std::uint8_t command_tag) {
        // Only the presence of a fault for the step matters here; the normal answer is dropped
        // whatever its status.
        const auto it = faults.find(step);
        if (it == faults.end()) {
            responses.push_back(std::move(normal));
            return;
        }
        const Fault& f = it->second;
        switch (f.kind) {
            case Fault::Kind::Status:
                // A get-property answer carries the status alone, matching its normal shape, while
                // generic answers carry the status and the command's tag.
                if (tag_for_status == TAG_GET_PROPERTY_RESPONSE) {
                    responses.push_back(response_report(tag_for_status, {f.status}));
                } else {
                    responses.push_back(response_report(tag_for_status, {f.status, command_tag}));
                }
                break;
            case Fault::Kind::ShortResponse:
                // A generic answer with no parameters: 8 bytes with plen 4, which the host parses
                // as a response with an empty parameter list.
                responses.push_back(response_report(TAG_GENERIC_RESPONSE, {}));
                break;
            case Fault::Kind::AbortResponse:
                // A report whose length field is zero, which the host reads as a data abort.
                responses.push_back(Bytes{REPORT_ID_COMMAND_IN, 0, 0, 0});
                break;
            // Nothing is queued, so the host's read waits out its timeout and gets zero bytes.
            case Fault::Kind::NoResponse:
                break;
            // Queued exactly as given, so the fault's bytes can have any shape.
            case Fault::Kind::Raw:
                responses.push_back(f.raw);
                break;
        }
    }

    void generic(Step step, std::uint32_t status, std::uint8_t command_tag) {
        answer(step, response_report(TAG_GENERIC_RESPONSE, {status, command_tag}),
               TAG_GENERIC_RESPONSE, command_tag);
    }

    std::uint32_t check_range(std::uint32_t start, std::uint32_t count) const {
        // Computed in 64 bits so start + count cannot wrap: start 0xFFFFFF00 with count 0x200 is
        // rejected instead of wrapping to 0x100. A range ending exactly at flash.size() passes.
        return std::uint64_t{start} + count > flash.size() ? STATUS_MEMORY_RANGE_INVALID : 0;
    }

    void on_command(const Bytes& packet) {
        // A packet needs at least its 4-byte header: tag, flags, a reserved byte, and the
        // parameter count in packet[3].
        if (packet.size() < 4) {
            protocol_errors.push_back(fmt::format("command packet of {} bytes", packet.size()));
            return;
        }
        const std::uint8_t tag = packet[0];
        const std::uint8_t flags = packet[1];
        const std::size_t count = packet[3];
        // The length must match the count exactly; for example, 2 parameters need 12 bytes.
        if (packet.size() != 4 + 4 * count) {
            protocol_errors.push_back(fmt::format("command {:#04x}: {} parameters in {} bytes", tag,
                                                  count, packet.size()));
            return;
        }
        // A command arriving during a data phase is logged and ends the phase, which abandons the
        // partial write. The command is then handled normally.
        if (in_data_phase) {
            protocol_errors.push_back(fmt::format("command {:#04x} during a data phase", tag));
            in_data_phase = false;
        }
        std::vector<std::uint32_t> p;
        for (std::size_t i = 0; i < count; ++i) p.push_back(u32_at(packet, 4 + 4 * i));

        switch (tag) {
            case TAG_GET_PROPERTY: {
                std::vector<std::uint32_t> params{STATUS_UNKNOWN_PROPERTY};
                // Only the max-packet-size property is known, and anything else answers with
                // STATUS_UNKNOWN_PROPERTY. Without options.max_packet_size the answer holds the
                // status only, and the host then falls back to its default size.
                if (p.size() == 1 && p[0] == PROPERTY_MAX_PACKET_SIZE) {
                    params = {0};
                    if (options.max_packet_size) params.push_back(*options.max_packet_size);
                }
                answer(Step::GetProperty, response_report(TAG_GET_PROPERTY_RESPONSE, params),
                       TAG_GET_PROPERTY_RESPONSE, tag);
                break;
            }
            case TAG_FLASH_ERASE_REGION: {
                // A wrong parameter count is logged and still answered, with
                // STATUS_UNKNOWN_COMMAND.
                if (p.size() != 2) {
                    protocol_errors.push_back("flash-erase-region without start and length");
                    generic(Step::FlashEraseRegion, STATUS_UNKNOWN_COMMAND, tag);
                    break;
                }
                std::uint32_t status = check_range(p[0], p[1]);
                // The range is checked before alignment, so an out-of-range request reports the
                // range error even when it is also misaligned. With alignment 0x1000, start 0x1000
                // and length 0x2000 pass, while length 0x1800 fails.
                if (status == 0 &&
                    (p[0] % options.erase_alignment != 0 || p[1] % options.erase_alignment != 0)) {
                    status = STATUS_FLASH_ALIGNMENT_ERROR;
                }
                // Any fault on this step, whatever its kind, leaves flash untouched while the
                // fault decides the answer.
                if (status == 0 && !faults.contains(Step::FlashEraseRegion)) {
                    std::fill_n(flash.begin() + p[0], p[1], std::uint8_t{0xFF});
                }
                generic(Step::FlashEraseRegion, status, tag);
                break;
            }
            case TAG_WRITE_MEMORY: {
                std::uint32_t status = 0;
                // Bit 0 of flags marks a data phase, and without it no data can follow.
                if (p.size() != 2 || (flags & 0x01) == 0) {
                    protocol_errors.push_back("write-memory without start, length and data phase");
                    status = STATUS_UNKNOWN_COMMAND;
                } else {
                    status = check_range(p[0], p[1]);
                }
                // A faulted command never opens a data phase, so any data packets that follow are
                // logged as outside one.
                const bool faulted = faults.contains(Step::WriteMemoryCommand);
                if (status == 0 && !faulted) {
                    in_data_phase = true;
                    data_address = p[0];
                    data_expected = p[1];
                    data_received.clear();
                }
                generic(Step::WriteMemoryCommand, status, tag);
                break;
            }
            case TAG_RESET:
                // Counted before the answer, so a faulted reset still counts.
                ++resets;
                generic(Step::Reset, 0, tag);
                break;
            default:
                // Unknown tags bypass the fault table and always get STATUS_UNKNOWN_COMMAND.
                responses.push_back(
                    response_report(TAG_GENERIC_RESPONSE, {STATUS_UNKNOWN_COMMAND, tag}));
                protocol_errors.push_back(fmt::format("unknown command {:#04x}", tag));
                break;
        }
    }

    void on_data(const Bytes& packet) {
        if (!in_data_phase) {
            protocol_errors.push_back("data packet outside a data phase");
            return;
        }
        data_sizes.push_back(packet.size());
        data_received.insert(data_received.end(), packet.begin(), packet.end());
        // No answer is sent until the expected byte count is reached. A packet that overshoots
        // still closes the phase, and only the first data_expected bytes are used.
        if (data_received.size() < data_expected) return;
        in_data_phase = false;
        if (data_received.size() > data_expected) {
            protocol_errors.push_back(fmt::format("data phase of {} bytes carried {}",
                                                  data_expected, data_received.size()));
        }
        std::uint32_t status = 0;
        // Every target byte must still read 0xFF. A single old byte fails the whole write with
        // STATUS_FLASH_NOT_ERASED and nothing is copied, which is why the initial pattern avoids
        // 0xFF.
        for (std::size_t i = 0; i < data_expected; ++i) {
            if (flash[data_address + i] != 0xFF) {
                status = STATUS_FLASH_NOT_ERASED;
                break;
            }
        }
        // As with erase, any WriteMemoryData fault skips the copy and the fault decides the
        // answer.
        if (status == 0 && !faults.contains(Step::WriteMemoryData)) {
            std::copy_n(data_received.begin(), data_expected, flash.begin() + data_address);
        }
        generic(Step::WriteMemoryData, status, TAG_WRITE_MEMORY);
    }
};

namespace {

// One open handle onto the shared State; its destructor gives back the handle count taken in
// open().
class SimDevice final : public app_support::HidDevice {
  public:
    explicit SimDevice(std::shared_ptr<SimulatedBootloader::State> state)
        : state_(std::move(state)) {}
    ~SimDevice() override {
        std::lock_guard lock{state_->mutex};
        --state_->open_handles;
    }
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    kx40b::expected<std::size_t, std::string> write(std::span<const std::uint8_t> report) override {
        // Link time is modelled before taking the lock, because model_report_time locks the same
        // mutex itself.
        state_->model_report_time();
        std::lock_guard lock{state_->mutex};
        auto& s = *state_;
        Bytes r(report.begin(), report.end());
        // Every report is recorded and counted before any check, so rejected and failed writes
        // also show up in reports_written().
        s.written.push_back(r);
        ++s.transferred;
        // Once the count of data packets reaches write_fail_after, this write and every later one
        // fails, commands included. With 3, three data packets go through and the fourth write
        // returns the error text.
        if (s.write_fail_after && s.data_sizes.size() >= *s.write_fail_after) {
            return kx40b::unexpected(s.write_fail_text);
        }
        if (r.size() < 4) {
            s.protocol_errors.push_back(fmt::format("report of {} bytes", r.size()));
            // Malformed reports are logged but still reported as fully written, so the host
            // carries on and the test finds the problem in protocol_errors().
            return r.size();
        }
        if (r.size() > HID_REPORT_MAX) {
            s.protocol_errors.push_back(fmt::format("report of {} bytes exceeds 64", r.size()));
            return r.size();
        }
        // The header is the report id, a zero byte and the packet length little-endian, which must
        // equal the bytes after the header. A 12-byte command packet therefore arrives as a
        // 16-byte report starting 01 00 0c 00.
        const std::size_t len = r[2] | (std::size_t{r[3]} << 8);
        if (r[1] != 0 || len != r.size() - 4) {
            s.protocol_errors.push_back(
                fmt::format("report header {:02x} {:02x} {:02x} with {} packet bytes", r[1], r[2],
                            r[3], r.size() - 4));
            return r.size();
        }
        const Bytes packet(r.begin() + 4, r.end());
        // Report 1 carries command packets and report 2 carries data-phase bytes.
        switch (r[0]) {
            case 1:
                s.on_command(packet);
                break;
            case 2:
                s.on_data(packet);
                break;
            default:
                s.protocol_errors.push_back(fmt::format("report id {}", r[0]));
                break;
        }
        return r.size();
    }

    kx40b::expected<std::size_t, std::string> read_timeout(
        std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
        Bytes response;
        {
            std::lock_guard lock{state_->mutex};
            // Once set, a read failure applies to every later read and leaves queued answers in
            // place.
            if (state_->read_fail_text) return kx40b::unexpected(*state_->read_fail_text);
            if (!state_->responses.empty()) {
                response = std::move(state_->responses.front());
                state_->responses.erase(state_->responses.begin());
                ++state_->transferred;
            }
        }
        if (response.empty()) {
            // Nothing will arrive: the host's wait runs out.
            std::this_thread::sleep_for(timeout);
            return 0;
        }
        // Only a delivered answer takes up link time, and the lock is released before this for the
        // same reason as in write.
        state_->model_report_time();
        // An answer longer than the buffer is cut to fit, and the rest is lost.
        const std::size_t n = std::min(response.size(), buffer.size());
        std::copy_n(response.begin(), n, buffer.begin());
        return n;
    }

  private:
    std::shared_ptr<SimulatedBootloader::State> state_;
};

}  // namespace

// Flash starts filled with the old pattern, which never holds 0xFF, so a write before an erase
// fails. The device appears appear_after from construction.
SimulatedBootloader::SimulatedBootloader(BootloaderOptions options)
    : state_(std::make_shared<State>()) {
    state_->options = options;
    state_->flash.resize(options.flash_size);
    for (std::size_t a = 0; a < options.flash_size; ++a) state_->flash[a] = old_pattern_byte(a);
    state_->attached_at = Clock::now() + options.appear_after;
}

SimulatedBootloader::~SimulatedBootloader() = default;

// Modulo 255 keeps every value in 0..254, and the address >> 9 term shifts the sequence every 512
// bytes. For example, address 1 gives 37 and address 512 gives (18944 + 1) % 255 = 75.
std::uint8_t SimulatedBootloader::old_pattern_byte(std::size_t address) {
    // Never 0xFF, so erased bytes stand out from old ones.
    return static_cast<std::uint8_t>((address * 37 + (address >> 9)) % 0xFF);
}

// A zero vendor or product id acts as a wildcard here, while open() needs both to match exactly.
// Before the attach time the list is simply empty rather than an error.
kx40b::expected<std::vector<app_support::HidDeviceInfo>, std::string>
SimulatedBootloader::enumerate(std::uint16_t vendor_id, std::uint16_t product_id) {
    std::lock_guard lock{state_->mutex};
    if (state_->enumerate_fail_text) return kx40b::unexpected(*state_->enumerate_fail_text);
    std::vector<app_support::HidDeviceInfo> out;
    const auto& o = state_->options;
    if (Clock::now() >= state_->attached_at && (vendor_id == 0 || vendor_id == o.vendor_id) &&
        (product_id == 0 || product_id == o.product_id)) {
        out.push_back({"sim:isp-bootloader", o.vendor_id, o.product_id});
    }
    return out;
}

kx40b::expected<std::unique_ptr<app_support::HidDevice>, std::string> SimulatedBootloader::open(
    std::uint16_t vendor_id, std::uint16_t product_id) {
    std::lock_guard lock{state_->mutex};
    // Attempts are counted even when refused, so tests can see how often the host retried.
    ++state_->open_attempts;
    const auto& o = state_->options;
    // Before the attach time, or with any other id, open fails with NOT_ATTACHED_TEXT and no
    // handle is counted.
    if (Clock::now() < state_->attached_at || vendor_id != o.vendor_id ||
        product_id != o.product_id) {
        return kx40b::unexpected(std::string{NOT_ATTACHED_TEXT});
    }
    ++state_->opens;
    ++state_->open_handles;
    return std::unique_ptr<app_support::HidDevice>(std::make_unique<SimDevice>(state_));
}

// The fault affects every later answer for this step until clear_fault removes it.
void SimulatedBootloader::set_fault(Step step, Fault fault) {
    std::lock_guard lock{state_->mutex};
    state_->faults[step] = std::move(fault);
}

void SimulatedBootloader::clear_fault(Step step) {
    std::lock_guard lock{state_->mutex};
    state_->faults.erase(step);
}

// The threshold is compared with all data packets received so far, not counted from this call.
void SimulatedBootloader::fail_writes_after_data_packets(std::size_t packets, std::string text) {
    std::lock_guard lock{state_->mutex};
    state_->write_fail_after = packets;
    state_->write_fail_text = std::move(text);
}

// Sets the text that every later read_timeout returns as its error.
void SimulatedBootloader::fail_reads(std::string text) {
    std::lock_guard lock{state_->mutex};
    state_->read_fail_text = std::move(text);
}

void SimulatedBootloader::fail_enumerate(std::string text) {
    std::lock_guard lock{state_->mutex};
    state_->enumerate_fail_text = std::move(text);
}

// Moves the attach time relative to now; enumerate and open see no device until then.
void SimulatedBootloader::appear_in(std::chrono::milliseconds delay) {
    std::lock_guard lock{state_->mutex};
    state_->attached_at = Clock::now() + delay;
}

// Accessors return copies taken under the lock, so the caller's snapshot does not change while the
// device keeps running.
std::vector<std::uint8_t> SimulatedBootloader::flash() const {
    std::lock_guard lock{state_->mutex};
    return state_->flash;
}

std::vector<std::vector<std::uint8_t>> SimulatedBootloader::reports_written() const {
    std::lock_guard lock{state_->mutex};
    return state_->written;
}

std::vector<std::size_t> SimulatedBootloader::data_packet_sizes() const {
    std::lock_guard lock{state_->mutex};
    return state_->data_sizes;
}

std::vector<std::string> SimulatedBootloader::protocol_errors() const {
    std::lock_guard lock{state_->mutex};
    return state_->protocol_errors;
}

int SimulatedBootloader::open_attempts() const {
    std::lock_guard lock{state_->mutex};
    return state_->open_attempts;
}

int SimulatedBootloader::opens() const {
    std::lock_guard lock{state_->mutex};
    return state_->opens;
}

int SimulatedBootloader::open_handles() const {
    std::lock_guard lock{state_->mutex};
    return state_->open_handles;
}

int SimulatedBootloader::resets() const {
    std::lock_guard lock{state_->mutex};
    return state_->resets;
}

std::size_t SimulatedBootloader::reports_transferred() const {
    std::lock_guard lock{state_->mutex};
    return state_->transferred;
}

}  // namespace kx40b::isp_sim
