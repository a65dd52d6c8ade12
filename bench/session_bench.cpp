// Cost of the device session over a pty: a request and its acknowledgement through
// `DeviceSession` against the simulated tester, next to the same bytes ping-ponged over a bare
// pty by a plain echo thread; and the CPU an idle open session's reader burns, next to a bare
// thread that waits in poll with the same timeout.
//
//   session_bench [--idle_seconds=N] [benchmark flags]
//
// After the runs it prints the round-trip ratio (session / bare) and the idle CPU share.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kx40b/device_session.hpp"
#include "kx40b/protocol.hpp"
#include "kx40b_sim/simulator.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kx40b::Endpoint;

double g_idle_seconds = 10.0;

void make_raw(int fd) {
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
}

// Reads exactly `n` bytes from a non-blocking descriptor, waiting with poll.
bool read_exact(int fd, std::uint8_t* buf, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return false;
        const ssize_t r = ::read(fd, buf + got, n - got);
        if (r > 0) got += static_cast<std::size_t>(r);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return false;
    }
    return true;
}

// The far end of a bare pty: reads one request's bytes and answers with the reply's bytes.
class BarePty {
  public:
    BarePty(std::vector<std::uint8_t> request, std::vector<std::uint8_t> reply)
        : request_(std::move(request)), reply_(std::move(reply)) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ::grantpt(master_);
        ::unlockpt(master_);
        slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        make_raw(slave_);
        make_raw(master_);
        echo_ = std::thread([this] {
            std::vector<std::uint8_t> buf(request_.size());
            while (!stop_.load()) {
                pollfd p{master_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                if (!read_exact(master_, buf.data(), buf.size())) continue;
                (void)!::write(master_, reply_.data(), reply_.size());
            }
        });
    }
    ~BarePty() {
        stop_.store(true);
        echo_.join();
        ::close(slave_);
        ::close(master_);
    }

    bool round_trip() {
        std::vector<std::uint8_t> buf(reply_.size());
        return ::write(slave_, request_.data(), request_.size()) ==
                   static_cast<ssize_t>(request_.size()) &&
               read_exact(slave_, buf.data(), buf.size());
    }

  private:
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> reply_;
    int master_ = -1;
    int slave_ = -1;
    std::atomic<bool> stop_{false};
    std::thread echo_;
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Each iteration makes one request through the session and one bare ping-pong of the same
// bytes, so both see the same machine load; pty latency on a busy host swings too much for two
// runs one after the other to compare.
void BM_RoundTrip(benchmark::State& state) {
    kx40b_sim::Simulator sim;
    auto opened = kx40b::DeviceSession::open(sim.slave_path(),
                                             kx40b::make_event_sink([](kx40b::SessionEvent) {}));
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    BarePty bare(kx40b::encode_frame({0x0E, kx40b::ACK_REQUEST, {}}),
                 kx40b::encode_frame({0x0E, kx40b::ACK_CONFIRMATION, {}}));
    std::vector<double> session_us;
    std::vector<double> bare_us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto reply = opened->session.request(Endpoint::BuzOk);
        const auto t1 = Clock::now();
        const bool ok = bare.round_trip();
        const auto t2 = Clock::now();
        if (!reply || !ok) {
            state.SkipWithError(reply ? "bare pty round trip failed"
                                      : reply.error().message().c_str());
            break;
        }
        session_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        bare_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    opened->session.close();
    const auto mean = [](const std::vector<double>& v) {
        double sum = 0;
        for (const double x : v) sum += x;
        return v.empty() ? 0 : sum / static_cast<double>(v.size());
    };
    state.counters["session_med_us"] = median(session_us);
    state.counters["bare_med_us"] = median(bare_us);
    state.counters["ratio_med"] = median(session_us) / median(bare_us);
    state.counters["session_mean_us"] = mean(session_us);
    state.counters["bare_mean_us"] = mean(bare_us);
    state.counters["ratio_mean"] = mean(session_us) / mean(bare_us);
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(4.0)->UseRealTime();

double cpu_seconds(clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU-time clock of one of our threads, found by its name.
std::optional<clockid_t> thread_clock(std::string_view prefix) {
    DIR* dir = ::opendir("/proc/self/task");
    if (dir == nullptr) return std::nullopt;
    std::optional<clockid_t> found;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(fmt::format("/proc/self/task/{}/comm", e->d_name));
        std::string name;
        std::getline(comm, name);
        if (name.substr(0, prefix.size()) == prefix) {
            // The kernel's per-thread scheduler clock, as pthread_getcpuclockid builds it.
            const auto tid = static_cast<clockid_t>(std::atoi(e->d_name));
            found = static_cast<clockid_t>((~tid) << 3 | 6);
        }
    }
    ::closedir(dir);
    return found;
}

// Sleeps for the idle period and reports the CPU time of `clock` (a thread) and the process.
void measure_idle(benchmark::State& state, clockid_t clock) {
    double thread_cpu = 0;
    double process_cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double t0 = cpu_seconds(clock);
        const double p0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto w0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(g_idle_seconds));
        wall = std::chrono::duration<double>(Clock::now() - w0).count();
        thread_cpu = cpu_seconds(clock) - t0;
        process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - p0;
        state.SetIterationTime(wall);
    }
    state.counters["thread_cpu_ms"] = thread_cpu * 1e3;
    state.counters["process_cpu_ms"] = process_cpu * 1e3;
    state.counters["core_percent"] = 100.0 * thread_cpu / wall;
}

// One open session and nothing to do: what its reader thread costs while it waits.
void BM_IdleSessionCpu(benchmark::State& state) {
    kx40b_sim::Simulator sim;
    auto opened = kx40b::DeviceSession::open(sim.slave_path(),
                                             kx40b::make_event_sink([](kx40b::SessionEvent) {}));
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    const auto clock = thread_clock("kx40b-reader");
    if (!clock) {
        state.SkipWithError("reader thread not found");
    } else {
        measure_idle(state, *clock);
    }
    opened->session.close();
}
BENCHMARK(BM_IdleSessionCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The floor on this machine: a bare thread waiting in poll with the same 50 ms timeout.
void BM_IdlePollBaseline(benchmark::State& state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread waiter([&] {
        ::pthread_setname_np(::pthread_self(), "idle-baseline");
        while (!stop.load()) {
            pollfd p{fds[0], POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(kx40b::PORT_TIMEOUT.count()));
        }
    });
    clockid_t clock{};
    ::pthread_getcpuclockid(waiter.native_handle(), &clock);
    measure_idle(state, clock);
    stop.store(true);
    waiter.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_IdlePollBaseline)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Keeps each run's counters so the figures can be printed after the table.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            for (const auto& [name, c] : r.counters) {
                counters[r.run_name.function_name + "." + name] = c.value;
            }
        }
    }
    std::map<std::string, double> counters;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        constexpr std::string_view flag = "--idle_seconds=";
        if (std::string_view(argv[i]).substr(0, flag.size()) == flag) {
            g_idle_seconds = std::atof(argv[i] + flag.size());
        } else {
            args.push_back(argv[i]);
        }
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& c = reporter.counters;
    if (c.count("BM_RoundTrip.ratio_med") != 0) {
        fmt::print(
            "round trip (median): session {:.1f} us, bare pty {:.1f} us, ratio {:.2f} "
            "(target <= 1.5); means {:.1f} / {:.1f} us, ratio {:.2f}\n",
            c.at("BM_RoundTrip.session_med_us"), c.at("BM_RoundTrip.bare_med_us"),
            c.at("BM_RoundTrip.ratio_med"), c.at("BM_RoundTrip.session_mean_us"),
            c.at("BM_RoundTrip.bare_mean_us"), c.at("BM_RoundTrip.ratio_mean"));
    }
    for (const auto& [name, label] : {std::pair{"BM_IdleSessionCpu", "idle session reader"},
                                      std::pair{"BM_IdlePollBaseline", "bare 50 ms poll loop"}}) {
        const std::string key = name;
        if (c.count(key + ".core_percent") == 0) continue;
        fmt::print("{}: {:.2f} ms CPU in {:.1f} s, {:.4f}% of one core (target < 0.2%)\n", label,
                   c.at(key + ".thread_cpu_ms"), g_idle_seconds, c.at(key + ".core_percent"));
    }
    return 0;
}
