// The session over a real pty, against the simulated tester.

#include "kx40b/device_session.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

#include "kx40b/protocol.hpp"
#include "kx40b/unique_fd.hpp"
#include "kx40b_sim/simulator.hpp"
#include "session_test_support.hpp"

namespace kx40b {
namespace {

using namespace std::chrono_literals;
using kx40b_sim::Fault;
using test::Bytes;
using test::Recorder;
using Clock = std::chrono::steady_clock;

// The wire command byte of an endpoint, for comparing with Frame::cmd.
constexpr auto code_of(Endpoint e) {
    return static_cast<std::uint8_t>(e);
}

// The tester's timing as the protocol states it, deliberately not the constants that implement
// it: a changed constant must fail here.
constexpr auto specified_reply_timeout = 500ms;
constexpr auto specified_port_timeout = 50ms;

// Simulator options that differ from the defaults only in the firmware version reported.
kx40b_sim::Options tester_version(FirmwareVersion v) {
    kx40b_sim::Options o;
    o.version = v;
    return o;
}

// A simulator and an open session on it.
class SessionOverPty : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = DeviceSession::open(sim.slave_path(), rec.sink());
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        session.emplace(opened->session);
        // The request returns on the reply; its event follows on the reader thread.
        ASSERT_TRUE(rec.wait_count<session_event::Device>(1));
        // Opening sent an Id and recorded its events. Clearing both here means each test sees only
        // its own traffic.
        sim.clear_received();
        rec.clear();
    }
    void TearDown() override {
        // The session is only set once SetUp got past the open.
        if (session) session->close();
    }

    // An ASSERT failure here ends only this helper. The test is marked failed, but the caller
    // carries on.
    void request_ok(Endpoint code, Bytes payload = {}) {
        const auto r = session->request(code, payload);
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }

    // Members are destroyed in reverse order, so the session goes before the recorder and the
    // simulator's pty.
    kx40b_sim::Simulator sim{tester_version({1, 3, 7})};
    Recorder rec;
    std::optional<DeviceSession> session;
};

// The only frame sent is Id carrying MODEL_TAG. The reply echoes the tag followed by the three
// version bytes. split_by_thread puts the caller's written frame (dir 0) apart from what the
// reader thread reports (dir 1).
TEST(SessionOpenOverPty, IdentifiesAndNamesItsReader) {
    kx40b_sim::Simulator sim(tester_version({1, 3, 7}));
    Recorder rec;
    const auto opened = DeviceSession::open(sim.slave_path(), rec.sink());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->version, (FirmwareVersion{1, 3, 7}));
    EXPECT_EQ(opened->session.path(), sim.slave_path());

    const Bytes tag(MODEL_TAG.begin(), MODEL_TAG.end());
    EXPECT_EQ(sim.received_frames(), (std::vector{Frame{0x00, ACK_REQUEST, tag}}));
    Bytes reply = tag;
    reply.insert(reply.end(), {1, 3, 7});
    ASSERT_TRUE(rec.wait_count<session_event::Device>(1));
    EXPECT_EQ(test::split_by_thread(rec.events()),
              (std::pair{std::vector<SessionEvent>{session_event::Frame{0, 0x00, ACK_REQUEST, tag}},
                         std::vector<SessionEvent>{
                             session_event::Frame{1, 0x00, ACK_CONFIRMATION, reply},
                             session_event::Device{ev::Ack{Endpoint::Id}},
                         }}));

    // "kx40b-reader /dev/pts/N", cut to what a thread name holds.
    const auto expected_name = std::string("kx40b-reader ").append(sim.slave_path()).substr(0, 15);
    const auto names = test::thread_names();
    // Exactly one reader thread carries the port's name.
    EXPECT_EQ(std::count(names.begin(), names.end(), expected_name), 1);
    // This session is not the fixture's, so it is closed here.
    opened->session.close();
}

TEST_F(SessionOverPty, RequestIsAcknowledged) {
    const auto r = session->request(Endpoint::Cfg, Bytes{40, 100});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // A Cfg acknowledgement carries no payload.
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(sim.received_frames(), (std::vector{Frame{0x01, ACK_REQUEST, {40, 100}}}));
    ASSERT_TRUE(rec.wait_count<session_event::Device>(1));
    EXPECT_EQ(
        test::split_by_thread(rec.events()),
        (std::pair{std::vector<SessionEvent>{session_event::Frame{0, 0x01, ACK_REQUEST, {40, 100}}},
                   std::vector<SessionEvent>{
                       session_event::Frame{1, 0x01, ACK_CONFIRMATION, {}},
                       session_event::Device{ev::Ack{Endpoint::Cfg}},
                   }}));
}

// requests are sent first to arm the tester. act then provokes the notification, code is the
// notification's command byte, and event is what it must decode to.
struct NotificationCase {
    const char* name;
    std::vector<std::pair<Endpoint, Bytes>> requests;
    std::function<void(kx40b_sim::Simulator&, const DeviceSession&)> act;
    Endpoint code;
    DeviceEvent event;
};

TEST_F(SessionOverPty, NotificationsAreReportedAsFrameThenEvent) {
    const MeasurePair led{0, PinState::LedA, 1, PinState::LedC, 90, -3};
    const auto mech = [](PinState s) { return DeviceEvent(ev::ButtonMech{{{3, s, 6, s, 0, 0}}}); };
    // Builds an act that sends the request itself, for notifications that follow a request's
    // reply.
    const auto ask = [](Endpoint code, Bytes payload = {}) {
        return [code, payload](kx40b_sim::Simulator&, const DeviceSession& s) {
            ASSERT_TRUE(s.request(code, payload).has_value());
        };
    };
    const NotificationCase cases[] = {
        {"insert",
         {{Endpoint::DetectInsert, {}}},
         [](auto& s, auto&) { s.insert(); },
         Endpoint::OnInsert,
         ev::Insert{}},
        {"remove",
         {{Endpoint::DetectRemove, {}}},
         [](auto& s, auto&) { s.remove(); },
         Endpoint::OnRemove,
         ev::Remove{}},
        {"static measure",
         {},
         ask(Endpoint::MesStatic),
         Endpoint::OnStaticMes,
         ev::StaticMeasure{{led}}},
        {"key pressed",
         {{Endpoint::MesButtonMech, {}}},
         [](auto& s, auto&) { s.press(3, 6); },
         Endpoint::OnButtonMech,
         mech(PinState::But1)},
        {"key released",
         {{Endpoint::MesButtonMech, {}}},
         [](auto& s, auto&) { s.release(3, 6); },
         Endpoint::OnButtonMech,
         mech(PinState::But0)},
        {"calibration",
         {},
         ask(Endpoint::MesButtonCap, {4, 9}),
         Endpoint::OnCalibDone,
         ev::CalibDone{}},
        {"touch on a sensed pin only",
         {{Endpoint::MesButtonCap, {4, 9}}},
         [](auto& s, auto&) {
             s.touch(5);  // not asked for: the tester stays quiet
             s.touch(9);
         },
         Endpoint::OnButtonCap,
         ev::ButtonCap{{{9, PinState::Tch1}}}},
    };
    // Set once; only the static measure case reads these pairs.
    sim.set_static_pairs({led});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens with Idle, then its arming requests. Their events are cleared before act
        // runs.
        request_ok(Endpoint::Idle);
        for (const auto& [code, payload] : c.requests) request_ok(code, payload);
        rec.clear();
        c.act(sim, *session);
        // The wait is for the expected event itself and not a count. Acknowledgement events of the
        // arming requests may still arrive from the reader thread after the clear.
        ASSERT_TRUE(rec.wait_until([&](const auto& ev) {
            return std::any_of(ev.begin(), ev.end(), [&](const SessionEvent& e) {
                const auto* d = std::get_if<session_event::Device>(&e);
                return d != nullptr && d->event == c.event;
            });
        }));
        // Of this notification's kind came its frame, then its event, and nothing more.
        auto events = rec.events();
        // Frames with another command and device events of another kind are dropped. Errors are
        // kept, so any error would break the count of two.
        std::erase_if(events, [&](const SessionEvent& e) {
            if (const auto* f = std::get_if<session_event::Frame>(&e)) {
                return f->cmd != code_of(c.code);
            }
            const auto* d = std::get_if<session_event::Device>(&e);
            return d != nullptr && d->event.index() != c.event.index();
        });
        ASSERT_EQ(events.size(), 2u);
        // The notification must be read from the tester (dir 1) and be unsolicited (NO_ACK).
        EXPECT_EQ(std::get<session_event::Frame>(events[0]).dir, 1);
        EXPECT_EQ(std::get<session_event::Frame>(events[0]).ack, NO_ACK);
        EXPECT_EQ(events[1], SessionEvent(session_event::Device{c.event}));
    }
}

TEST_F(SessionOverPty, DamagedFramesAreErrorsWithoutAFrame) {
    sim.set_fault(Fault::BadCrc);
    sim.send_frame({code_of(Endpoint::OnInsert), NO_ACK, {}});
    sim.send_frame({code_of(Endpoint::OnStaticMes), NO_ACK, {}});  // a payload it cannot read
    sim.send_frame({code_of(Endpoint::OnRemove), NO_ACK, {}});
    ASSERT_TRUE(rec.wait_count<session_event::Device>(1));
    // The CRC of an empty-payload frame is taken over its command and ack bytes. The expected
    // message below shows the fault flipping the low byte of the CRC sent.
    const auto crc = crc16_ccitt(Bytes{code_of(Endpoint::OnInsert), NO_ACK});
    // A frame with a bad CRC gives an Error and no Frame. A frame that is sound but has an
    // unreadable payload gives its Frame and then an Error. Reading carries on after both.
    EXPECT_EQ(rec.events(),
              (std::vector<SessionEvent>{
                  session_event::Error{
                      fmt::format("CRC mismatch (expected {:#06x}, got {:#06x})", crc, crc ^ 0xFF)},
                  session_event::Frame{1, code_of(Endpoint::OnStaticMes), NO_ACK, {}},
                  session_event::Error{"invalid payload for OnStaticMes: empty payload"},
                  session_event::Frame{1, code_of(Endpoint::OnRemove), NO_ACK, {}},
                  session_event::Device{ev::Remove{}},
              }));
}

// The junk placed before the reply is skipped without any Error event.
TEST_F(SessionOverPty, JunkBeforeAReplyIsSkipped) {
    sim.set_fault(Fault::Garbage);
    request_ok(Endpoint::BuzOk);
    ASSERT_TRUE(rec.wait_count<session_event::Device>(1));
    EXPECT_TRUE(rec.all<session_event::Error>().empty());
}

struct NoiseCase {
    const char* name;
    std::function<void(kx40b_sim::Simulator&, Recorder&)> noise;
    std::string error;
};

TEST_F(SessionOverPty, NoiseThatReadsAsAFrameStartCostsOnePause) {
    // 55 03 FF reads as the start of a frame of 1026 bytes. Kept until so many bytes had come,
    // it would swallow every acknowledgement behind it for as long.
    const NoiseCase cases[] = {
        {"noise right before the reply, in the same burst",
         [](auto& s, auto&) { s.set_fault(Fault::Noise); },
         "incomplete frame (got 10 of 1026 bytes)"},
        {"noise on its own, then a pause",
         [](auto& s, auto& r) {
             s.send_raw({FRAME_SYNC, 0x03, 0xFF});
             // Waiting for the error means the partial frame was dropped before the requests go
             // out.
             ASSERT_TRUE(r.template wait_count<session_event::Error>(1));
         },
         "incomplete frame (got 3 of 1026 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.clear();
        c.noise(sim, rec);
        // Each answered, well within the reply timeout: the first only waits out the pause.
        request_ok(Endpoint::Idle);
        request_ok(Endpoint::Idle);
        // One Device event for each Idle request.
        ASSERT_TRUE(rec.wait_count<session_event::Device>(2));
        const auto ack =
            SessionEvent(session_event::Frame{1, code_of(Endpoint::Idle), ACK_CONFIRMATION, {}});
        const auto event = SessionEvent(session_event::Device{ev::Ack{Endpoint::Idle}});
        // On the reader thread: the single error, then each request's acknowledgement frame
        // followed by its event.
        EXPECT_EQ(
            test::split_by_thread(rec.events()).second,
            (std::vector<SessionEvent>{session_event::Error{c.error}, ack, event, ack, event}));
    }
}

TEST_F(SessionOverPty, LateReplyCompletesTheNextRequestWithTheSameCode) {
    // The reply comes 200 ms after the first request has already given up.
    sim.set_fault(Fault::Delay, REPLY_TIMEOUT + 200ms);
    const auto first = session->request(Endpoint::BuzOk);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().kind, DeviceError::Kind::NoAck);
    // Sent right away, this one is answered by the reply meant for the first, 200 ms on.
    const auto start = Clock::now();
    const auto second = session->request(Endpoint::BuzOk);
    EXPECT_TRUE(second.has_value());
    EXPECT_LT(Clock::now() - start, REPLY_TIMEOUT);
    // SetUp cleared the Id, so these are just the two BuzOk frames; no request was sent again.
    EXPECT_EQ(sim.received_frames().size(), 2u);
}

TEST_F(SessionOverPty, SilentTesterGivesNoAckAfterTheReplyTimeout) {
    sim.set_fault(Fault::Silence);
    const auto start = Clock::now();
    const auto r = session->request(Endpoint::MesStatic);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DeviceError::Kind::NoAck);
    // The lower bound proves the request waited the full specified timeout.
    EXPECT_GE(elapsed, specified_reply_timeout);
    // Room for a loaded machine, well short of a doubled timeout.
    EXPECT_LE(elapsed, specified_reply_timeout + 400ms);
}

TEST(SessionOpenOverPty, StalledLineGivesUpEachWriteAfterThePortTimeout) {
    // A line whose output is held, as by a far end that sent XOFF: no write gets through.
    const kx40b::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_GE(master.get(), 0);
    ASSERT_EQ(::grantpt(master.get()), 0);
    ASSERT_EQ(::unlockpt(master.get()), 0);
    const std::string path = ::ptsname(master.get());
    const kx40b::UniqueFd held(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    // TCOOFF suspends output on the terminal, so the session's own writes stall too, not only this
    // descriptor's.
    ASSERT_EQ(::tcflow(held.get(), TCOOFF), 0);

    // Three identification attempts, each given up one port timeout after its write stalled;
    // then close waits for the reader's current read, which takes at most one more. The
    // quickest of a few runs keeps a loaded machine's stalls out of the upper bound.
    auto fastest = Clock::duration::max();
    for (int run = 0; run < 3; ++run) {
        const auto start = Clock::now();
        // Each open fails and closes within the run, so the next run starts on a free port.
        const auto opened = DeviceSession::open(path, make_event_sink([](SessionEvent) {}));
        fastest = std::min(fastest, Clock::now() - start);
        ASSERT_FALSE(opened.has_value());
        // ETIMEDOUT is the error a port write gives when its wait for room in the output queue
        // runs out.
        EXPECT_EQ(opened.error().message(), "I/O error: Connection timed out (os error 110)");
    }
    // With a 50 ms port timeout this means at least 150 ms, and less than 280 ms as the upper
    // bound below.
    EXPECT_GE(fastest, 3 * specified_port_timeout);
    EXPECT_LT(fastest, 4 * specified_port_timeout + 80ms);
}

TEST(SessionOpenOverPty, IdentificationFaultsTryThreeTimesAndFreeThePort) {
    const std::pair<Fault, const char*> cases[] = {
        {Fault::WrongEcho, "unexpected reply to Id: missing KX40B echo"},
        {Fault::ShortReply, "unexpected reply to Id: missing version bytes"},
    };
    for (const auto& [fault, message] : cases) {
        SCOPED_TRACE(message);
        kx40b_sim::Simulator sim;
        sim.set_fault(fault);
        const auto threads = test::settled_thread_count();
        // Taken before the open, this count holds only the simulator's own descriptors on the pty.
        const auto fds = test::fds_on(sim.slave_path());  // the simulator's own
        Recorder rec;
        const auto opened = DeviceSession::open(sim.slave_path(), rec.sink());
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().message(), message);
        const auto frames = sim.received_frames();
        // Three attempts, all of them Id, before open gives up.
        ASSERT_EQ(frames.size(), 3u);
        for (const auto& f : frames) EXPECT_EQ(f.cmd, code_of(Endpoint::Id));
        // Nothing of the failed session is left, and the port opens again.
        EXPECT_EQ(test::fds_on(sim.slave_path()), fds);
        EXPECT_EQ(test::thread_count_back_to(threads), threads);
        sim.set_fault(Fault::None);
        // An exclusive open takes an advisory lock and sets the tty's exclusive flag. This open
        // succeeding shows both went away with the failed session.
        const auto again = DeviceSession::open(sim.slave_path(), rec.sink());
        ASSERT_TRUE(again.has_value()) << again.error().message();
        again->session.close();
    }
}

TEST(SessionOpenOverPty, UnplugWhileARequestWaits) {
    kx40b_sim::Simulator sim;
    const std::string path = sim.slave_path();
    const auto threads = test::settled_thread_count();
    Recorder rec;
    {
        auto opened = DeviceSession::open(path, rec.sink());
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        // A copy of the session; the lambda below takes another copy and uses it on its own
        // thread.
        const DeviceSession session = opened->session;
        sim.set_fault(Fault::Silence);
        auto pending = std::async(std::launch::async,
                                  [session] { return session.request(Endpoint::MesStatic); });
        // Two frames, Id from the open plus MesStatic, so the request is already in flight before
        // the hang-up.
        ASSERT_TRUE(sim.wait_received(2, 2s));
        sim.hang_up();
        const auto unplugged = Clock::now();
        const auto r = pending.get();
        // Half the reply timeout is the bound for "at once".
        EXPECT_LT(Clock::now() - unplugged, REPLY_TIMEOUT / 2);  // at once, not at the deadline
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "device is not connected");

        // Once the line is lost, further requests fail straight away without being sent.
        const auto later = session.request(Endpoint::Idle);
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error().message(), "device is not connected");

        ASSERT_TRUE(rec.wait_count<session_event::Lost>(1));
        // The reader has stopped on its own; nothing more comes.
        EXPECT_EQ(test::thread_count_back_to(threads), threads);
        EXPECT_EQ(test::reader_threads(), 0u);
        // The loss is reported with the EIO text that a read after a hang-up gives.
        EXPECT_EQ(rec.all<session_event::Lost>(),
                  (std::vector{session_event::Lost{"Input/output error (os error 5)"}}));
        // The only request frame reported is the one that was waiting.
        std::size_t written = 0;
        for (const auto& f : rec.all<session_event::Frame>()) written += f.dir == 0 ? 1 : 0;
        EXPECT_EQ(written, 2u);  // Id and MesStatic
        session.close();
    }
    // Once every copy of the session is gone, no descriptor on the path remains and no extra
    // thread is left running.
    EXPECT_EQ(test::fds_on(path), 0u);
    EXPECT_EQ(test::thread_count_back_to(threads), threads);
}

TEST(SessionOpenOverPty, RebootRequestIsAcknowledgedBeforeTheLineGoes) {
    kx40b_sim::Simulator sim;
    Recorder rec;
    const auto opened = DeviceSession::open(sim.slave_path(), rec.sink());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // The request succeeds on its acknowledgement; the hang-up comes afterwards and is reported as
    // Lost.
    const auto r = opened->session.request(Endpoint::EnterBoot, ENTER_BOOT_GUARD);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(sim.boot_payload(), Bytes(ENTER_BOOT_GUARD.begin(), ENTER_BOOT_GUARD.end()));
    EXPECT_TRUE(rec.wait_count<session_event::Lost>(1));
    EXPECT_TRUE(sim.wait_hung_up(2s));
    opened->session.close();
}

TEST(SessionOpenOverPty, ThousandOpenCloseCyclesLeaveNothingBehind) {
    kx40b_sim::Simulator sim;
    const std::string path = sim.slave_path();
    // A short port timeout keeps each close's wait for the reader short.
    const PortOpener opener = [](const std::string& p) {
        // A 1 ms port timeout, and an exclusive open, so each cycle also takes and releases the
        // lock.
        return open_serial_port(p, {BAUD_RATE, 1ms, true});
    };
    const auto fds = test::fd_count();
    const auto threads = test::settled_thread_count();
    for (int i = 0; i < 1000; ++i) {
        auto opened = DeviceSession::open_with(path, make_event_sink([](SessionEvent) {}), opener);
        ASSERT_TRUE(opened.has_value()) << "cycle " << i << ": " << opened.error().message();
        opened->session.close();
    }
    // An equal descriptor count shows that each session's descriptors, including the reader's
    // duplicate, are closed.
    EXPECT_EQ(test::fd_count(), fds);
    EXPECT_EQ(test::thread_count_back_to(threads), threads);
    // One Id per cycle, so no identification had to be retried.
    EXPECT_EQ(sim.received_frames().size(), 1000u);
}

}  // namespace
}  // namespace kx40b
