// kx40b-sim: a simulated tester on a pty, driven by line commands on stdin.
// stdout carries only what a driving program needs: the pty path (first line, and again after
// `replug`), "hung-up" when the line goes, "boot <hex>" when ENTER_BOOT arrives. Everything
// else (errors, help) goes to stderr.

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx40b_sim/simulator.hpp"

namespace {

using kx40b_sim::Fault;
using kx40b_sim::parse_pin;
using kx40b_sim::Simulator;

// Printed to stderr on a bad option, a bad command-line value or the help command.
constexpr const char* USAGE =
    "usage: kx40b-sim [--version a.b.c] [--static PAIR...] [--calib-delay MS]\n"
    "commands on stdin: insert | remove | press A B | release A B | touch P | untouch P |\n"
    "  fault silence|delay MS|wrong-echo|short-reply|bad-crc|garbage|noise|none |\n"
    "  version a.b.c | static [PAIR...] | frame CMD ACK [HEX...] | raw HEX... |\n"
    "  burst COUNT RATE | received | hangup | replug | quit\n"
    "PAIR is pin_a,state_a,pin_b,state_b[,vdrop_ab,vdrop_ba]; pins are 0-based.\n";

// Serialises stdout lines between the command loop and the watcher thread, both of which call say,
// so two lines never run into each other.
std::mutex say_mutex;

// Each line is flushed so that a program reading stdout through a pipe sees it at once.
void say(const std::string& line) {
    std::lock_guard lock(say_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Called only from the command thread, so it takes no lock.
void complain(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

// Parses the whole string or nothing; with base 16 a 0x or 0X prefix is dropped first, so "0x1F"
// and "1F" both give 31. Leading spaces, a plus sign, a minus sign on unsigned types and trailing
// text are rejected, and "0x" alone is not stripped and fails at the x.
template <class T>
std::optional<T> parse_int(std::string_view s, int base = 10) {
    T v{};
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
    }
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// One byte in hexadecimal, with or without 0x: "FF" gives 255, "100" is refused.
std::optional<std::uint8_t> parse_byte(std::string_view s) {
    const auto v = parse_int<unsigned>(s, 16);
    if (!v || *v > 0xFF) return std::nullopt;
    return static_cast<std::uint8_t>(*v);
}

std::optional<kx40b::FirmwareVersion> parse_version(std::string_view s) {
    kx40b::FirmwareVersion v;
    std::uint8_t* parts[] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        const auto dot = i < 2 ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const auto n = parse_int<unsigned>(s.substr(0, dot));
        if (!n || *n > 0xFF) return std::nullopt;
        *parts[i] = static_cast<std::uint8_t>(*n);
        // On the last part dot equals s.size(), so min keeps the prefix removal within the string.
        s.remove_prefix(std::min(s.size(), dot + 1));
    }
    return v;
}

// Each argument from `from` on must be a whole pair; one bad argument rejects the lot, and none at
// all gives an empty list.
std::optional<std::vector<kx40b::MeasurePair>> parse_pairs(const std::vector<std::string>& args,
                                                           std::size_t from) {
    std::vector<kx40b::MeasurePair> pairs;
    for (std::size_t i = from; i < args.size(); ++i) {
        const auto p = kx40b_sim::parse_measure_pair(args[i]);
        if (!p) return std::nullopt;
        pairs.push_back(*p);
    }
    return pairs;
}

// Hex bytes from `from` on, each parsed by parse_byte; one bad byte rejects them all, and none at
// all gives an empty list.
std::optional<std::vector<std::uint8_t>> parse_hex_bytes(const std::vector<std::string>& args,
                                                         std::size_t from) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = from; i < args.size(); ++i) {
        const auto b = parse_byte(args[i]);
        if (!b) return std::nullopt;
        bytes.push_back(*b);
    }
    return bytes;
}

// COUNT key notifications at RATE per second on a fixed schedule (a late one does not push
// the rest back); returns when the last is written.
void burst(Simulator& sim, unsigned count, unsigned rate) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // The period in seconds: a rate of 4 gives 0.25 s, so notification i is due at i times 250 ms
    // after the start.
    const auto period = std::chrono::duration<double>(1.0 / rate);
    unsigned written = 0;
    for (unsigned i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(period * i));
        // Counts only frames written whole from this thread; the others still go out through the
        // simulator's thread, so fewer than count written means late, not lost.
        if (sim.send_frame_now(kx40b_sim::key_burst_frame(i))) ++written;
    }
    const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    complain(fmt::format("burst: {} of {} written at once, {:.0f} ms", written, count, ms));
}

// Runs one command line; false ends the program.
bool run_command(Simulator& sim, const std::vector<std::string>& args) {
    // Never empty here, since main skips blank lines.
    const std::string& cmd = args[0];
    // Used as `return bad(), true`: the line is reported and the program goes on reading commands.
    const auto bad = [&] { complain(fmt::format("bad arguments for '{}'", cmd)); };
    if (cmd == "quit" || cmd == "exit") return false;
    if (cmd == "insert") {
        sim.insert();
    } else if (cmd == "remove") {
        sim.remove();
    } else if (cmd == "press" || cmd == "release") {
        // Exactly two pins are required; any other argument count leaves both empty and ends in
        // bad().
        const auto a = args.size() == 3 ? parse_pin(args[1]) : std::nullopt;
        const auto b = args.size() == 3 ? parse_pin(args[2]) : std::nullopt;
        if (!a || !b) return bad(), true;
        cmd == "press" ? sim.press(*a, *b) : sim.release(*a, *b);
    } else if (cmd == "touch" || cmd == "untouch") {
        const auto p = args.size() == 2 ? parse_pin(args[1]) : std::nullopt;
        if (!p) return bad(), true;
        cmd == "touch" ? sim.touch(*p) : sim.untouch(*p);
    } else if (cmd == "fault") {
        if (args.size() < 2) return bad(), true;
        const std::string& f = args[1];
        // Only delay takes a value, in milliseconds, so it is handled before the table of faults
        // that must stand alone.
        if (f == "delay") {
            const auto ms = args.size() == 3 ? parse_int<unsigned>(args[2]) : std::nullopt;
            if (!ms) return bad(), true;
            sim.set_fault(Fault::Delay, std::chrono::milliseconds(*ms));
            return true;
        }
        static const std::pair<const char*, Fault> names[] = {
            {"none", Fault::None},
            {"silence", Fault::Silence},
            {"wrong-echo", Fault::WrongEcho},
            {"short-reply", Fault::ShortReply},
            {"bad-crc", Fault::BadCrc},
            {"garbage", Fault::Garbage},
            {"noise", Fault::Noise},
        };
        // A known name with extra arguments falls through to bad(), as an unknown name does.
        for (const auto& [name, fault] : names) {
            if (f == name && args.size() == 2) {
                sim.set_fault(fault);
                return true;
            }
        }
        bad();
    } else if (cmd == "version") {
        const auto v = args.size() == 2 ? parse_version(args[1]) : std::nullopt;
        if (!v) return bad(), true;
        sim.set_version(*v);
    } else if (cmd == "static") {
        // static without pairs passes an empty list to the simulator.
        auto pairs = parse_pairs(args, 1);
        if (!pairs) return bad(), true;
        sim.set_static_pairs(std::move(*pairs));
    } else if (cmd == "frame") {
        // Code and ack are hex bytes followed by any number of payload bytes: "frame 11 06 01 02"
        // sends code 0x11, ack 0x06 and payload 01 02.
        const auto code = args.size() >= 3 ? parse_byte(args[1]) : std::nullopt;
        const auto ack = args.size() >= 3 ? parse_byte(args[2]) : std::nullopt;
        auto payload = parse_hex_bytes(args, 3);
        if (!code || !ack || !payload) return bad(), true;
        sim.send_frame({*code, *ack, std::move(*payload)});
    } else if (cmd == "raw") {
        auto bytes = parse_hex_bytes(args, 1);
        // An empty list is refused, so raw sends at least one byte.
        if (!bytes || bytes->empty()) return bad(), true;
        sim.send_raw(std::move(*bytes));
    } else if (cmd == "burst") {
        const auto count = args.size() == 3 ? parse_int<unsigned>(args[1]) : std::nullopt;
        const auto rate = args.size() == 3 ? parse_int<unsigned>(args[2]) : std::nullopt;
        // A zero rate would divide by zero in burst; the upper bound keeps the period at one
        // microsecond or more.
        if (!count || !rate || *rate == 0 || *rate > 1000000) return bad(), true;
        burst(sim, *count, *rate);
    } else if (cmd == "received") {
        // The frames are listed on stderr, leaving stdout to the lines a driver reads.
        for (const auto& f : sim.received_frames()) {
            complain(fmt::format("{:02X} ack {} [{}]", f.cmd, f.ack, kx40b::hex_dump(f.payload)));
        }
    } else if (cmd == "hangup") {
        sim.hang_up();
    } else if (cmd == "replug") {
        // The new pty path goes to stdout, like the first one.
        say(sim.replug());
    } else if (cmd == "help") {
        complain(USAGE);
    } else {
        complain(fmt::format("unknown command '{}' (try 'help')", cmd));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    kx40b_sim::Options options;
    // --version and --calib-delay need a following value; without one they fall into the usage
    // branch and the program exits with 2.
    const std::vector<std::string> argv_list(argv + 1, argv + argc);
    for (std::size_t i = 0; i < argv_list.size(); ++i) {
        const std::string& a = argv_list[i];
        const bool has_value = i + 1 < argv_list.size();
        if (a == "--version" && has_value) {
            const auto v = parse_version(argv_list[++i]);
            if (!v) return complain(USAGE), 2;
            options.version = *v;
        } else if (a == "--calib-delay" && has_value) {
            const auto ms = parse_int<unsigned>(argv_list[++i]);
            if (!ms) return complain(USAGE), 2;
            options.calib_delay = std::chrono::milliseconds(*ms);
        } else if (a == "--static") {
            // --static takes arguments up to the next one that starts with "--", so zero pairs are
            // allowed.
            while (i + 1 < argv_list.size() && argv_list[i + 1].rfind("--", 0) != 0) {
                const auto p = kx40b_sim::parse_measure_pair(argv_list[++i]);
                if (!p) return complain(USAGE), 2;
                options.static_pairs.push_back(*p);
            }
        } else {
            complain(USAGE);
            // --help and -h print the usage and exit with 0; any other unknown argument exits with
            // 2.
            return a == "--help" || a == "-h" ? 0 : 2;
        }
    }

    // optional lets the Simulator be built inside the try block and still be used after it.
    std::optional<Simulator> sim;
    try {
        sim.emplace(std::move(options));
    } catch (const std::exception& e) {
        complain(fmt::format("kx40b-sim: cannot open a pseudo-terminal: {}", e.what()));
        return 1;
    }
    // The first stdout line is the pty path a driver waits for.
    say(sim->slave_path());

    // Reports hang-ups and reboot requests as they happen, not only after the next command.
    std::atomic<bool> done{false};
    // Polls every 20 ms and remembers the last state, so each hang-up and each boot payload turns
    // into a single line.
    std::thread watcher([&] {
        bool reported_boot = false;
        bool was_hung = false;
        while (!done.load()) {
            const bool hung = sim->is_hung_up();
            // Going from down to up means a replug, which resets the boot payload, so a later
            // ENTER_BOOT is reported again.
            if (!hung && was_hung) reported_boot = false;  // replugged
            // The boot payload is checked before the hang-up it causes, so a poll that sees both
            // prints "boot" before "hung-up".
            if (!reported_boot) {
                if (const auto boot = sim->boot_payload()) {
                    say(fmt::format("boot {}", kx40b::hex_dump(*boot)));
                    reported_boot = true;
                }
            }
            // Printed once, on the change from up to down.
            if (hung && !was_hung) say("hung-up");
            was_hung = hung;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    std::string line;
    // Runs until end of input or quit/exit; each line is split on whitespace.
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::vector<std::string> args;
        for (std::string w; in >> w;) args.push_back(w);
        // Lines whose first word starts with # are comments.
        if (args.empty() || args[0][0] == '#') continue;
        if (!run_command(*sim, args)) break;
    }
    // The watcher reads sim, so it is stopped and joined before sim goes out of scope; join may
    // wait up to one 20 ms poll.
    done.store(true);
    watcher.join();
    return 0;
}
