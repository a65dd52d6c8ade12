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
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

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

void BM_SessionRoundTrip(benchmark::State& state) {
    kx40b_sim::Simulator sim;
    auto opened = kx40b::DeviceSession::open(sim.slave_path(),
                                             kx40b::make_event_sink([](kx40b::SessionEvent) {}));
    if (!opened) {
        state.SkipWithError(opened.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        auto reply = opened->session.request(Endpoint::BuzOk);
        if (!reply) {
            state.SkipWithError(reply.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(reply);
    }
    opened->session.close();
}
BENCHMARK(BM_SessionRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_BarePtyRoundTrip(benchmark::State& state) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    ::grantpt(master);
    ::unlockpt(master);
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    make_raw(slave);
    make_raw(master);

    const auto request = kx40b::encode_frame({0x0E, kx40b::ACK_REQUEST, {}});
    const auto reply = kx40b::encode_frame({0x0E, kx40b::ACK_CONFIRMATION, {}});
    std::atomic<bool> stop{false};
    // The far end: reads one request's bytes and answers with the acknowledgement's bytes.
    std::thread echo([&] {
        std::vector<std::uint8_t> buf(request.size());
        while (!stop.load()) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (!read_exact(master, buf.data(), buf.size())) continue;
            (void)!::write(master, reply.data(), reply.size());
        }
    });

    std::vector<std::uint8_t> buf(reply.size());
    for (auto _ : state) {
        if (::write(slave, request.data(), request.size()) !=
                static_cast<ssize_t>(request.size()) ||
            !read_exact(slave, buf.data(), buf.size())) {
            state.SkipWithError("bare pty round trip failed");
            break;
        }
        benchmark::DoNotOptimize(buf);
    }
    stop.store(true);
    echo.join();
    ::close(slave);
    ::close(master);
}
BENCHMARK(BM_BarePtyRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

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

// Keeps each run's time so the ratio can be printed after the table.
class Reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.run_type != Run::RT_Iteration) continue;
            times[r.run_name.function_name] = r.GetAdjustedRealTime();
            for (const auto& [name, c] : r.counters) {
                counters[r.run_name.function_name + "." + name] = c.value;
            }
        }
    }
    std::map<std::string, double> times;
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

    const auto& t = reporter.times;
    if (t.count("BM_SessionRoundTrip") != 0 && t.count("BM_BarePtyRoundTrip") != 0) {
        const double session = t.at("BM_SessionRoundTrip");
        const double bare = t.at("BM_BarePtyRoundTrip");
        fmt::print(
            "round trip: session {:.1f} us, bare pty {:.1f} us, ratio {:.2f} (target <= 1.5)\n",
            session, bare, session / bare);
    }
    const auto& c = reporter.counters;
    for (const auto& [name, label] : {std::pair{"BM_IdleSessionCpu", "idle session reader"},
                                      std::pair{"BM_IdlePollBaseline", "bare 50 ms poll loop"}}) {
        const std::string key = name;
        if (c.count(key + ".core_percent") == 0) continue;
        fmt::print("{}: {:.2f} ms CPU in {:.1f} s, {:.4f}% of one core (target < 0.2%)\n", label,
                   c.at(key + ".thread_cpu_ms"), g_idle_seconds, c.at(key + ".core_percent"));
    }
    return 0;
}
