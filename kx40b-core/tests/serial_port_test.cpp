#include "kx40b/serial_port.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "kx40b/device_session.hpp"
#include "kx40b/frame.hpp"
#include "kx40b_sim/simulator.hpp"
#include "session_test_support.hpp"

extern char** environ;

namespace kx40b {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using Clock = std::chrono::steady_clock;

std::unique_ptr<PortIo> open_ok(const std::string& path, SerialOptions options = {}) {
    auto port = open_serial_port(path, options);
    EXPECT_TRUE(port.has_value()) << (port ? "" : port.error().message());
    return port ? std::move(*port) : nullptr;
}

TEST(SerialPort, ConfiguresRawLine) {
    kx40b_sim::Simulator sim;
    auto port = open_ok(sim.slave_path());
    ASSERT_TRUE(port);
    // Look at the line through a descriptor of our own: the settings belong to the tty.
    const int fd = ::open(sim.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&tio), B115200);
    EXPECT_EQ(::cfgetispeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
}

TEST(SerialPort, BytesPassUnchangedBothWays) {
    kx40b_sim::Simulator sim;
    sim.set_fault(kx40b_sim::Fault::Silence);  // only our own bytes come back
    auto port = open_ok(sim.slave_path());
    ASSERT_TRUE(port);
    auto reader = port->clone_reader();
    ASSERT_TRUE(reader.has_value());

    // Bytes a cooked line would translate or swallow: CR, NL, ^C, ^S, ^Q, DEL, 0xFF.
    const Bytes payload{0x0D, 0x0A, 0x03, 0x13, 0x11, 0x7F, 0xFF, 0x00};
    const auto wire = encode_frame({0x01, ACK_REQUEST, payload});
    ASSERT_TRUE(port->send(wire).has_value());
    ASSERT_TRUE(sim.wait_received(1, 2000ms));
    EXPECT_EQ(sim.received_frames().at(0), (Frame{0x01, ACK_REQUEST, payload}));

    sim.send_raw(wire);
    Bytes got;
    std::vector<std::uint8_t> buf(512);
    const auto give_up = Clock::now() + 2s;
    while (got.size() < wire.size() && Clock::now() < give_up) {
        const auto r = (*reader)->read(buf);
        ASSERT_TRUE(r.status == ReadResult::Status::Data ||
                    r.status == ReadResult::Status::TimedOut);
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
    }
    EXPECT_EQ(got, wire);
}

TEST(SerialPort, ReadWaitsOneTimeoutWhenIdle) {
    kx40b_sim::Simulator sim;
    auto port = open_ok(sim.slave_path(), {115200, 50ms, true});
    ASSERT_TRUE(port);
    auto reader = port->clone_reader();
    ASSERT_TRUE(reader.has_value());
    std::vector<std::uint8_t> buf(512);
    const auto start = Clock::now();
    const auto r = (*reader)->read(buf);
    EXPECT_EQ(r.status, ReadResult::Status::TimedOut);
    EXPECT_GE(Clock::now() - start, 50ms);  // a read never returns empty-handed at once
}

TEST(SerialPort, HangUpIsReportedAndStaysReported) {
    kx40b_sim::Simulator sim;
    auto port = open_ok(sim.slave_path());
    ASSERT_TRUE(port);
    auto reader = port->clone_reader();
    ASSERT_TRUE(reader.has_value());

    // A reader that keeps reading gets what was sent just before the hang-up, then the hang-up.
    Bytes got;
    std::vector<ReadResult> results;
    std::thread reading([&] {
        std::vector<std::uint8_t> buf(512);
        const auto give_up = Clock::now() + 5s;
        while (Clock::now() < give_up) {
            const auto r = (*reader)->read(buf);
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.count));
            if (r.status != ReadResult::Status::Data && r.status != ReadResult::Status::TimedOut) {
                results.push_back(r);
                if (results.size() == 3) return;
            }
        }
    });
    sim.send_raw({0xAA, 0xBB});
    sim.hang_up();
    reading.join();

    EXPECT_EQ(got, (Bytes{0xAA, 0xBB}));
    // Every read after the hang-up says so at once, rather than timing out or spinning on 0.
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        EXPECT_EQ(r.status, ReadResult::Status::HungUp);
        EXPECT_EQ(r.error_text(), "Input/output error (os error 5)");
    }

    const auto sent = port->send(Bytes{1, 2, 3});
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().kind, DeviceError::Kind::Io);
}

TEST(SerialPort, WriteThatCannotCompleteFailsInsteadOfBlocking) {
    // A pty whose master side nobody reads: the line's buffers fill and stay full.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string path = ::ptsname(master);
    auto port = open_ok(path, {115200, 20ms, true});
    ASSERT_TRUE(port);
    const Bytes chunk(4096, 0x42);
    bool failed = false;
    const auto start = Clock::now();
    for (int i = 0; i < 1000 && !failed; ++i) {
        const auto r = port->send(chunk);
        if (!r) {
            EXPECT_EQ(r.error().kind, DeviceError::Kind::Io);
            EXPECT_EQ(r.error().message(), "I/O error: Connection timed out (os error 110)");
            failed = true;
        }
    }
    EXPECT_TRUE(failed);
    EXPECT_LT(Clock::now() - start, 10s);
    port.reset();
    ::close(master);
}

struct OpenFailureCase {
    const char* name;
    std::string path;
    std::string message;
};

TEST(SerialPort, OpenFailuresCarryTheSystemText) {
    const OpenFailureCase cases[] = {
        {"missing device", "/dev/kx40b-does-not-exist",
         "serial port error: No such file or directory (os error 2)"},
        {"not a tty", "/dev/null",
         "serial port error: Inappropriate ioctl for device (os error 25)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto fds_before = test::fd_count();
        const auto port = open_serial_port(c.path);
        ASSERT_FALSE(port.has_value());
        EXPECT_EQ(port.error().kind, DeviceError::Kind::Serial);
        EXPECT_EQ(port.error().message(), c.message);
        EXPECT_EQ(test::fd_count(), fds_before);
    }
}

// Runs only inside `run_unprivileged`, which sets the variables it reads: opens a session the
// way the program does and expects the given error text, or success ("ok").
TEST(SerialPortUnprivileged, OpenIsRefused) {
    const char* path = std::getenv("KX40B_TEST_PORT");
    const char* expect = std::getenv("KX40B_TEST_EXPECT");
    ASSERT_NE(path, nullptr);
    ASSERT_NE(expect, nullptr);
    ASSERT_NE(::geteuid(), 0u);
    const auto opened = DeviceSession::open(path, make_event_sink([](SessionEvent) {}));
    if (std::string(expect) == "ok") {
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        opened->session.close();
        return;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().message(), expect);
}

TEST(SerialPort, PermissionDeniedCarriesThePathAsGiven) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    kx40b_sim::Simulator sim;
    const std::string path = sim.slave_path();
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    // The same device by a path spelled differently: the error names it as given.
    const std::string given = "/dev/pts/../pts/" + path.substr(path.rfind('/') + 1);
    const std::string message =
        "permission denied opening " + given +
        " (Linux: install the KX40B udev rule or add your user to the dialout group)";
    EXPECT_EQ(test::run_unprivileged("SerialPortUnprivileged.OpenIsRefused",
                                     {{"KX40B_TEST_PORT", given}, {"KX40B_TEST_EXPECT", message}}),
              0);
}

TEST(SerialPort, ExclusiveWhileOpenAndFreeAfterClose) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a check as another user";
    kx40b_sim::Simulator sim;
    const std::string path = sim.slave_path();
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    const auto child = [&](const std::string& expect) {
        return test::run_unprivileged("SerialPortUnprivileged.OpenIsRefused",
                                      {{"KX40B_TEST_PORT", path}, {"KX40B_TEST_EXPECT", expect}});
    };
    {
        auto port = open_ok(path);
        ASSERT_TRUE(port);
        EXPECT_EQ(child("serial port error: Device or resource busy (os error 16)"), 0);
    }
    // The simulator still holds the tty open, so only our release makes it shareable again.
    EXPECT_EQ(child("ok"), 0);
}

constexpr const char* BUSY = "serial port error: Device or resource busy (os error 16)";

// Root passes TIOCEXCL by: only the lock keeps a second program of a root station off the
// tester, and the refused one leaves the first link as it was.
TEST(SerialPort, SecondOpenerIsRefusedEvenAsRoot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, whom TIOCEXCL lets through";
    kx40b_sim::Simulator sim;
    const std::string path = sim.slave_path();
    const auto first = DeviceSession::open(path, make_event_sink([](SessionEvent) {}));
    ASSERT_TRUE(first.has_value()) << first.error().message();

    const auto fds = test::fd_count();
    const auto port = open_serial_port(path);
    ASSERT_FALSE(port.has_value()) << "a second port on the same tty";
    EXPECT_EQ(port.error().kind, DeviceError::Kind::Serial);
    EXPECT_EQ(port.error().message(), BUSY);
    const auto second = DeviceSession::open(path, make_event_sink([](SessionEvent) {}));
    ASSERT_FALSE(second.has_value()) << "a second session on the same tty";
    EXPECT_EQ(second.error().message(), BUSY);
    EXPECT_EQ(test::fd_count(), fds);

    // The refused openers did not clear the first one's exclusive flag on their way out.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int exclusive = 0;
    EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
    ::close(fd);
    EXPECT_EQ(exclusive, 1);
    // Every request of the first session is still answered, to it.
    sim.clear_received();
    int answered = 0;
    for (int i = 0; i < 20; ++i) answered += first->session.identify().has_value() ? 1 : 0;
    EXPECT_EQ(answered, 20);
    EXPECT_EQ(sim.received_frames().size(), 20u);
    first->session.close();
}

// The port is free again as soon as the session is closed, whatever else outlives it: a copy
// of the session that some task still holds, a program started while it was open.
TEST(SerialPort, ClosedSessionFreesThePortAtOnce) {
    struct Row {
        const char* name;
        bool keep_copy;
        bool start_program;
    };
    for (const Row r : {Row{"a copy of the session is held", true, false},
                        Row{"a program started meanwhile runs on", false, true}}) {
        SCOPED_TRACE(r.name);
        kx40b_sim::Simulator sim;
        const std::string path = sim.slave_path();
        std::optional<DeviceSession> first;
        {
            auto opened = DeviceSession::open(path, make_event_sink([](SessionEvent) {}));
            ASSERT_TRUE(opened.has_value()) << opened.error().message();
            first = std::move(opened->session);
        }
        std::optional<DeviceSession> copy;
        if (r.keep_copy) copy = first;
        pid_t child = -1;
        if (r.start_program) {
            const char* argv[] = {"sleep", "60", nullptr};
            ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv),
                                     environ),
                      0);
        }
        first->close();
        first.reset();

        const auto again = DeviceSession::open(path, make_event_sink([](SessionEvent) {}));
        EXPECT_TRUE(again.has_value()) << again.error().message();
        if (again) {
            EXPECT_TRUE(again->session.identify().has_value());
            again->session.close();
        }
        if (child > 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
    }
}

}  // namespace
}  // namespace kx40b
