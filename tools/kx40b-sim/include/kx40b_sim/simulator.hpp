#pragma once
// A simulated KX40B tester on a pseudo-terminal. The host side opens `slave_path()` like the
// tester's serial port; the simulator answers on the master side from its own thread.
// Every member function may be called from any thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kx40b/device_event.hpp"
#include "kx40b/frame.hpp"

namespace kx40b_sim {

/// Misbehaviour on demand. Silence, Delay, WrongEcho and ShortReply last until changed;
/// BadCrc, Garbage and Noise apply to the next frame the simulator sends and then fall back to
/// None.
enum class Fault : std::uint8_t {
    None,
    Silence,     // requests are recorded but neither answered nor acted on
    Delay,       // every reply (and what follows it) is sent `delay` later
    WrongEcho,   // the Id reply does not start with the model tag
    ShortReply,  // the Id reply carries the model tag without the version bytes
    BadCrc,      // the next frame sent has a damaged CRC
    Garbage,     // the next frame sent is preceded by junk bytes (no start byte among them)
    Noise,       // the next frame sent is preceded by 55 03 FF: noise that reads as the start of
                 // a 1026-byte frame, which swallows the frame behind it
};

struct Options {
    kx40b::FirmwareVersion version{1, 2, 0};
    /// Reported by every static measurement.
    std::vector<kx40b::MeasurePair> static_pairs;
    /// Time from the MES_BUTTON_CAP acknowledgement to ON_CALIB_DONE.
    std::chrono::milliseconds calib_delay{0};
};

class Simulator {
  public:
    /// Opens a pty and starts answering. Throws std::system_error when no pty can be made
    /// (a fixture without its pty is of no use to anyone).
    explicit Simulator(Options options = {});
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    /// Path of the pty slave, the "serial port" to open. Changes with `replug`.
    std::string slave_path() const;

    // Keypad. Pins are 0-based connector indexes.
    /// Puts a keypad in: ON_INSERT when insertion detection was asked for.
    void insert();
    /// Takes it out: ON_REMOVE when removal detection was asked for.
    void remove();
    /// Mechanical key on the pin pair; ON_BUTTON_MECH (BUT1/BUT0) while the mechanical stream runs.
    void press(std::int8_t pin_a, std::int8_t pin_b);
    void release(std::int8_t pin_a, std::int8_t pin_b);
    /// Touch key; ON_BUTTON_CAP (TCH1/TCH0) while the capacitive stream runs on that pin.
    void touch(std::int8_t pin);
    void untouch(std::int8_t pin);

    void set_version(kx40b::FirmwareVersion version);
    void set_static_pairs(std::vector<kx40b::MeasurePair> pairs);
    void set_fault(Fault fault, std::chrono::milliseconds delay = {});

    /// Sends a frame as it is (the ACK byte is the caller's choice).
    void send_frame(const kx40b::Frame& frame);
    /// Sends raw bytes, for framing faults of any kind.
    void send_raw(std::vector<std::uint8_t> bytes);
    /// Writes a frame from the calling thread, behind what is already queued, without the hop
    /// through the simulator's thread, and returns the wall-clock time the write completed (where
    /// a latency measurement starts). Empty when the line is down or the pty could not take the
    /// whole frame at once; the rest then follows from the simulator's thread.
    std::optional<std::chrono::system_clock::time_point> send_frame_now(const kx40b::Frame& frame);

    /// Every frame received from the host, in order.
    std::vector<kx40b::Frame> received_frames() const;
    void clear_received();
    /// Waits until at least `count` frames have been received; false on timeout.
    bool wait_received(std::size_t count, std::chrono::milliseconds timeout) const;
    /// The payload of the last ENTER_BOOT received, if any.
    std::optional<std::vector<std::uint8_t>> boot_payload() const;

    /// Closes the master side, as an unplugged tester: the host sees a hang-up. Frames already
    /// due are sent first and the host gets a moment to read them; delayed replies not yet due
    /// are dropped. Returns once the line is down.
    void hang_up();
    bool is_hung_up() const;
    /// Waits for a hang-up (ENTER_BOOT causes one); false on timeout.
    bool wait_hung_up(std::chrono::milliseconds timeout) const;
    /// Plugs in again on a new pty (the old slave path is gone for good); keypad state, one-shot
    /// faults and the boot payload are reset, options, persistent faults and the received frames
    /// kept. Returns the new path.
    std::string replug();

  private:
    void key_state(std::int8_t pin_a, std::int8_t pin_b, kx40b::PinState state);
    void touch_state(std::int8_t pin, kx40b::PinState state);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The `index`-th notification of a key burst: ON_BUTTON_MECH with one pair that presses and
/// then releases the keys of a 4 x 4 matrix in turn (rows on pins 0-3, columns on pins 4-7).
/// The index's low 16 bits ride in the two voltage-drop bytes, so a reader can tell each
/// notification apart (see `key_burst_index`).
kx40b::Frame key_burst_frame(std::uint32_t index);
/// The low 16 bits of the index that `key_burst_frame` put into a pair's voltage drops.
std::uint16_t key_burst_index(std::int8_t vdrop_ab, std::int8_t vdrop_ba);

/// Parses a signed byte in decimal: a pin, or a voltage drop in steps of 20 mV.
std::optional<std::int8_t> parse_pin(std::string_view text);
/// Parses "LED_A", "but1", "0x11" or "17" into a pin state.
std::optional<kx40b::PinState> parse_pin_state(std::string_view text);
/// Parses "pin_a,state_a,pin_b,state_b[,vdrop_ab,vdrop_ba]".
std::optional<kx40b::MeasurePair> parse_measure_pair(std::string_view text);

}  // namespace kx40b_sim
