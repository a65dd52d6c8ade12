// The event path, end to end: a simulated tester on a pty writes key notifications at a fixed
// rate to the real program, which runs with its operator UI under WebKitWebDriver; a listener
// that the benchmark adds in the page (through the driver, so only with --automation) stamps
// each "device-event" as it arrives. The same frames go, at the same moments, to a second pty
// that a bare thread reads: the floor of the path. For each rate it prints the latency from
// the write to the page's handler and to the bare reader (p50, p99, max), the frames lost, and
// the CPU share of the program and of its web process while the page took them in.
//
//   event_path_bench [--program PATH] [--rates 100,300,1000] [--seconds 5] [--driver NAME]
//                    [--json]
//
// Without a display it runs itself under xvfb-run. A first stream of 2 s at 300/s warms the
// page up and is not counted. Target: p99 <= 5 ms at 1000/s, none lost.
// The page's clock (Date.now) counts whole milliseconds, so a page time is taken as the middle
// of its millisecond: page figures are good to +-0.5 ms.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx40b/device_event.hpp"
#include "kx40b/frame.hpp"
#include "kx40b/unique_fd.hpp"
#include "kx40b_sim/simulator.hpp"
#include "webdriver.hpp"

namespace {

using kx40b::UniqueFd;
using SysClock = std::chrono::system_clock;
using Clock = std::chrono::steady_clock;
using bench::Json;

struct Options {
    std::string program = KX40B_PROGRAM;
    std::vector<unsigned> rates{100, 300, 1000};
    double seconds = 5.0;
    std::string driver = "WebKitWebDriver";
    bool json = false;
};

[[noreturn]] void usage(int status) {
    std::fputs(
        "usage: event_path_bench [--program PATH] [--rates 100,300,1000] [--seconds 5]\n"
        "                        [--driver WebKitWebDriver] [--json]\n",
        status == 0 ? stdout : stderr);
    std::exit(status);
}

Options parse_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--program" && has_value) {
            o.program = argv[++i];
        } else if (a == "--rates" && has_value) {
            o.rates.clear();
            std::stringstream in(argv[++i]);
            for (std::string part; std::getline(in, part, ',');) {
                const unsigned long rate = std::strtoul(part.c_str(), nullptr, 10);
                if (rate == 0 || rate > 20000) usage(2);
                o.rates.push_back(static_cast<unsigned>(rate));
            }
        } else if (a == "--seconds" && has_value) {
            o.seconds = std::strtod(argv[++i], nullptr);
            if (!(o.seconds > 0 && o.seconds <= 60)) usage(2);
        } else if (a == "--driver" && has_value) {
            o.driver = argv[++i];
        } else if (a == "--json") {
            o.json = true;
        } else {
            usage(a == "--help" || a == "-h" ? 0 : 2);
        }
    }
    for (unsigned rate : o.rates) {
        // Frames are told apart by 16 bits of their index.
        if (rate * o.seconds >= 65536) usage(2);
    }
    return o;
}

double ms_since_epoch(SysClock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// ---- the bare reader ------------------------------------------------------------------------

struct Pty {
    UniqueFd master;
    UniqueFd slave;
};

Pty open_bare_pty() {
    Pty pty;
    pty.master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!pty.master || ::grantpt(pty.master.get()) != 0 || ::unlockpt(pty.master.get()) != 0) {
        throw std::runtime_error("cannot open a pty");
    }
    char name[128];
    if (::ptsname_r(pty.master.get(), name, sizeof name) != 0) throw std::runtime_error("ptsname");
    pty.slave = UniqueFd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!pty.slave) throw std::runtime_error("cannot open the pty's slave");
    for (int fd : {pty.master.get(), pty.slave.get()}) {
        termios tio{};
        ::tcgetattr(fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return pty;
}

// Reads the slave side as a plain program would and stamps each key notification.
class BareReader {
  public:
    explicit BareReader(int fd) : fd_(fd), thread_([this] { run(); }) {}
    ~BareReader() { stop(); }

    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    // index -> read time
    std::map<std::uint16_t, SysClock::time_point> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return seen_.size();
    }

  private:
    void run() {
        std::vector<std::uint8_t> buffer;
        std::vector<kx40b::DecodeResult> frames;
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t chunk[4096];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            const auto now = SysClock::now();
            if (n <= 0) continue;
            buffer.insert(buffer.end(), chunk, chunk + n);
            frames.clear();
            kx40b::decode_frames(buffer, frames);
            for (const auto& result : frames) {
                const auto* frame = std::get_if<kx40b::Frame>(&result);
                if (!frame) continue;
                const auto event = kx40b::decode_device_event(*frame);
                const auto* mech = event ? std::get_if<kx40b::ev::ButtonMech>(&*event) : nullptr;
                if (!mech || mech->pairs.empty()) continue;
                const auto& pair = mech->pairs.front();
                std::lock_guard lock(mutex_);
                seen_.emplace(kx40b_sim::key_burst_index(pair.vdrop_ab, pair.vdrop_ba), now);
            }
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::uint16_t, SysClock::time_point> seen_;
    std::thread thread_;
};

// ---- processes ------------------------------------------------------------------------------

struct ProcInfo {
    int pid = 0;
    int ppid = 0;
    std::string comm;
    long long ticks = 0;  // user + system
};

std::optional<ProcInfo> proc_info(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    ProcInfo info;
    info.pid = pid;
    info.comm = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    // After the name: state ppid ... utime (14th field overall) stime (15th).
    if (fields.size() < 13) return std::nullopt;
    info.ppid = std::stoi(fields[1]);
    info.ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
    return info;
}

std::vector<ProcInfo> descendants(int root) {
    std::vector<ProcInfo> all;
    if (DIR* dir = ::opendir("/proc")) {
        while (dirent* e = ::readdir(dir)) {
            const int pid = std::atoi(e->d_name);
            if (pid > 0) {
                if (auto info = proc_info(pid)) all.push_back(*info);
            }
        }
        ::closedir(dir);
    }
    std::vector<ProcInfo> tree;
    std::vector<int> parents{root};
    for (std::size_t i = 0; i < parents.size(); ++i) {
        for (const auto& p : all) {
            if (p.ppid == parents[i]) {
                tree.push_back(p);
                parents.push_back(p.pid);
            }
        }
    }
    return tree;
}

long long ticks_of(int pid) {
    const auto info = proc_info(pid);
    return info ? info->ticks : 0;
}

// Waits until `pid` has used under 10 % of a core for two half seconds in a row (20 s at most).
void wait_until_quiet(int pid) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    int quiet = 0;
    while (quiet < 2 && Clock::now() < give_up) {
        const long long before = ticks_of(pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const double share = static_cast<double>(ticks_of(pid) - before) / hz / 0.5;
        quiet = share < 0.10 ? quiet + 1 : 0;
    }
}

// ---- figures --------------------------------------------------------------------------------

struct Figures {
    std::size_t received = 0;
    std::size_t lost = 0;
    double p50 = 0, p99 = 0, max = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * sorted.size()));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

Figures figures(std::vector<double> latencies, std::size_t sent) {
    Figures f;
    std::sort(latencies.begin(), latencies.end());
    f.received = latencies.size();
    f.lost = sent - std::min(sent, latencies.size());
    f.p50 = percentile(latencies, 50);
    f.p99 = percentile(latencies, 99);
    f.max = latencies.empty() ? 0 : latencies.back();
    return f;
}

// ---- the page -------------------------------------------------------------------------------

// The listener goes in after the UI's own, so it runs once the UI has taken the event. The
// clock is read first.
constexpr const char* INSTALL_HOOK = R"js(
const done = arguments[arguments.length - 1];
const log = (window.__eventPath = { n: 0, index: [], at: [] });
window.__SHELL__.listen('device-event', (e) => {
  const at = Date.now();
  const event = e.payload;
  if (!event || event.kind !== 'button_mech' || !event.payload.pairs.length) return;
  const pair = event.payload.pairs[0];
  window.__eventPath.index.push(((pair.vdrop_ab & 255) << 8) | (pair.vdrop_ba & 255));
  window.__eventPath.at.push(at);
  window.__eventPath.n += 1;
}).then(() => done(true), (err) => done(String(err)));
)js";

// As an operator with a tester would: past the first start's welcome, on the tab with the live
// connector, so the page draws what the events change. True when the tab was found.
constexpr const char* SHOW_LIVE_VIEW = R"js(
const done = arguments[arguments.length - 1];
const skip = [...document.querySelectorAll('button')].find((b) => /skip/i.test(b.textContent));
if (skip) skip.click();
setTimeout(() => {
  const tab = [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim() === 'Test');
  if (tab) tab.click();
  done(!!tab);
}, 500);
)js";

constexpr const char* RESET_LOG = "window.__eventPath = { n: 0, index: [], at: [] }; return true;";

struct RunResult {
    unsigned rate = 0;
    std::size_t sent = 0;
    std::size_t unsent = 0;
    Figures page, bare;
    std::size_t out_of_order = 0;
    double program_cpu = 0, web_cpu = 0;
};

RunResult run_rate(bench::WebDriver& driver, kx40b_sim::Simulator& sim, int bare_master,
                   int bare_slave, unsigned rate, double seconds, int program_pid, int web_pid) {
    RunResult r;
    r.rate = rate;
    const auto count = static_cast<std::size_t>(rate * seconds);
    driver.execute(RESET_LOG);

    std::vector<SysClock::time_point> sent_page(count), sent_bare(count);
    std::vector<bool> written(count, false);
    BareReader reader(bare_slave);
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long long program0 = ticks_of(program_pid), web0 = ticks_of(web_pid);
    const auto wall0 = Clock::now();

    const auto start = Clock::now() + std::chrono::milliseconds(50);
    const auto period = std::chrono::duration<double>(1.0 / rate);
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Clock::duration>(period * i));
        const auto frame = kx40b_sim::key_burst_frame(static_cast<std::uint32_t>(i));
        const auto at = sim.send_frame_now(frame);
        const auto wire = kx40b::encode_frame(frame);
        const ssize_t n = ::write(bare_master, wire.data(), wire.size());
        sent_bare[i] = SysClock::now();
        if (at && n == static_cast<ssize_t>(wire.size())) {
            sent_page[i] = *at;
            written[i] = true;
        } else {
            ++r.unsent;
        }
    }
    r.sent = count;

    // Wait for the page to take everything in, or to stop making progress.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    std::size_t last = 0;
    auto last_progress = Clock::now();
    for (;;) {
        const auto n = driver.execute("return window.__eventPath.n;").get<std::size_t>();
        if (n >= count) break;
        if (n != last) {
            last = n;
            last_progress = Clock::now();
        }
        if (Clock::now() - last_progress > std::chrono::seconds(5) || Clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
    r.program_cpu = 100.0 * static_cast<double>(ticks_of(program_pid) - program0) / hz / wall;
    r.web_cpu = 100.0 * static_cast<double>(ticks_of(web_pid) - web0) / hz / wall;

    for (int i = 0; i < 50 && reader.count() < count; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reader.stop();

    const Json log = driver.execute("return window.__eventPath;");
    const auto& index = log.at("index");
    const auto& at = log.at("at");
    std::vector<double> page;
    std::vector<bool> got(count, false);
    long long previous = -1;
    for (std::size_t k = 0; k < index.size(); ++k) {
        const auto i = index[k].get<std::size_t>();
        if (static_cast<long long>(i) < previous) ++r.out_of_order;
        previous = static_cast<long long>(i);
        if (i >= count || got[i] || !written[i]) continue;
        got[i] = true;
        page.push_back(at[k].get<double>() + 0.5 - ms_since_epoch(sent_page[i]));
    }
    r.page = figures(std::move(page), count - r.unsent);

    std::vector<double> bare;
    for (const auto& [i, when] : reader.seen()) {
        if (i < count) bare.push_back(ms_since_epoch(when) - ms_since_epoch(sent_bare[i]));
    }
    r.bare = figures(std::move(bare), count);
    return r;
}

void rerun_under_xvfb(int argc, char** argv) {
    std::vector<char*> args{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                            const_cast<char*>("-s"),
                            const_cast<char*>("-screen 0 1600x1000x24 -nolisten tcp")};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("xvfb-run", args.data());
    std::fprintf(stderr, "no display and no xvfb-run: %s\n", std::strerror(errno));
    std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) rerun_under_xvfb(argc, argv);
    // Without a session bus GTK would start one whose launcher signals the program when X goes.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    // The program's logs and web storage go to a scratch folder, not the user's.
    char scratch_template[] = "/tmp/event-path-bench-XXXXXX";
    const char* scratch = ::mkdtemp(scratch_template);
    if (!scratch) {
        std::perror("mkdtemp");
        return 1;
    }
    ::setenv("XDG_DATA_HOME", scratch, 1);

    int status = 0;
    try {
        kx40b_sim::Simulator sim;
        Pty bare = open_bare_pty();
        bench::WebDriver driver(options.driver);
        driver.start_session(options.program, {"--automation"});
        const auto ready_by = Clock::now() + std::chrono::seconds(30);
        while (!driver.execute("return !!window.__SHELL__ && document.readyState === 'complete';")
                    .get<bool>()) {
            if (Clock::now() > ready_by) throw std::runtime_error("the page did not load");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const Json hooked = driver.execute_async(INSTALL_HOOK);
        if (hooked != Json(true))
            throw std::runtime_error("cannot listen in the page: " + hooked.dump());
        const Json connected = driver.execute_async(
            "const [port, done] = arguments;"
            "window.__SHELL__.invoke('connect', { port }).then("
            "  () => done(true), (err) => done(JSON.stringify(err)));",
            Json::array({sim.slave_path()}));
        if (connected != Json(true))
            throw std::runtime_error("connect failed: " + connected.dump());
        const bool live_view = driver.execute_async(SHOW_LIVE_VIEW) == Json(true);
        int program_pid = 0, web_pid = 0;
        for (const auto& p : descendants(driver.driver_pid())) {
            if (p.ppid == driver.driver_pid() && program_pid == 0) program_pid = p.pid;
            if (p.comm.rfind("WebKitWebProces", 0) == 0) web_pid = p.pid;
        }
        // Measure a page at rest: after loading and connecting, the web process works for a
        // few seconds (first layout, compiling the script, the notification's transition).
        wait_until_quiet(web_pid);
        // A first stream, not counted: the page compiles its event handling on first use.
        run_rate(driver, sim, bare.master.get(), bare.slave.get(), 300, 2.0, program_pid, web_pid);
        wait_until_quiet(web_pid);

        std::printf("event path: key notifications on a pty -> the page's device-event handler\n");
        std::printf("program %s, %.0f s per rate; page times +-0.5 ms (the page clock counts ms)\n",
                    options.program.c_str(), options.seconds);
        std::printf("live connector %s\n", live_view ? "on screen (Test tab)" : "not found");
        std::printf("%7s %6s | %-35s | %-35s | %s\n", "", "", "program + page", "bare pty reader",
                    "CPU");
        std::printf("%7s %6s | %5s %9s %9s %9s | %5s %9s %9s %9s | %7s %7s\n", "rate/s", "sent",
                    "lost", "p50 ms", "p99 ms", "max ms", "lost", "p50 ms", "p99 ms", "max ms",
                    "program", "web");
        for (unsigned rate : options.rates) {
            const RunResult r = run_rate(driver, sim, bare.master.get(), bare.slave.get(), rate,
                                         options.seconds, program_pid, web_pid);
            std::printf(
                "%7u %6zu | %5zu %9.2f %9.2f %9.2f | %5zu %9.3f %9.3f %9.3f | %6.0f%% %6.0f%%\n",
                r.rate, r.sent, r.page.lost, r.page.p50, r.page.p99, r.page.max, r.bare.lost,
                r.bare.p50, r.bare.p99, r.bare.max, r.program_cpu, r.web_cpu);
            if (r.unsent)
                std::printf("        %zu frames could not be written at once\n", r.unsent);
            if (r.out_of_order)
                std::printf("        %zu events reached the page out of order\n", r.out_of_order);
            if (options.json) {
                std::printf("%s\n", Json{{"rate", r.rate},
                                         {"sent", r.sent},
                                         {"page",
                                          {{"lost", r.page.lost},
                                           {"p50_ms", r.page.p50},
                                           {"p99_ms", r.page.p99},
                                           {"max_ms", r.page.max}}},
                                         {"bare",
                                          {{"lost", r.bare.lost},
                                           {"p50_ms", r.bare.p50},
                                           {"p99_ms", r.bare.p99},
                                           {"max_ms", r.bare.max}}},
                                         {"out_of_order", r.out_of_order},
                                         {"cpu_program_pct", r.program_cpu},
                                         {"cpu_web_pct", r.web_cpu}}
                                        .dump()
                                        .c_str());
            }
            std::fflush(stdout);
            if (r.page.lost || r.unsent || r.out_of_order) status = 3;
        }
        std::printf("target at 1000/s: page p99 <= 5 ms, none lost\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "event_path_bench: %s\n", e.what());
        status = 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return status;
}
