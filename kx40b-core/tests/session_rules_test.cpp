// Session rules over an in-memory port, where the test controls every byte and its timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "fake_port.hpp"
#include "kx40b/device_session.hpp"
#include "kx40b/protocol.hpp"
#include "session_test_support.hpp"

namespace kx40b {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::FakeLine;
using test::Recorder;
using Clock = std::chrono::steady_clock;
using Reply = kx40b::expected<Bytes, DeviceError>;

// Turns an endpoint into the one-byte command code that frames and Frame reports carry, so
// expected reports can be built from endpoint names.
constexpr auto code_of(Endpoint e) {
    return static_cast<std::uint8_t>(e);
}

// An open session over a fake line that answers identification.
class SessionRules : public ::testing::Test {
  protected:
    // Each test starts from a fully identified session. The responder answers only the Id request;
    // once the Device event for that reply has arrived, the responder is removed and the recorder
    // cleared. From then on, nothing answers unless the test replies itself, and every recorded
    // event belongs to the test.
    void SetUp() override {
        line->set_responder(test::answer_id());
        auto opened = DeviceSession::open_with("/dev/fake0", rec.sink(), line->opener());
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        // Copies the opened session into the fixture; copies share one connection, so closing
        // either closes both.
        session.emplace(opened->session);
        // The request returns on the reply; its event follows on the reader thread.
        ASSERT_TRUE(rec.wait_count<session_event::Device>(1));
        line->set_responder(nullptr);
        rec.clear();
    }
    // Tests may already have closed the session; a second close does no harm, as
    // CloseFromTheSinkOnTheReaderThread shows.
    void TearDown() override {
        if (session) session->close();
    }

    // Captures a copy of the session by value so the worker thread never touches the fixture's
    // optional. The returned future comes from std::async, so dropping it blocks until the request
    // has finished.
    std::future<Reply> request_async(Endpoint code, Bytes payload = {}) {
        return std::async(std::launch::async,
                          [s = *session, code, payload] { return s.request(code, payload); });
    }

    // Includes the identification frame written during SetUp, so one request brings this to 2.
    std::size_t frames_written() const { return line->written().size(); }

    std::shared_ptr<FakeLine> line = std::make_shared<FakeLine>();
    Recorder rec;
    std::optional<DeviceSession> session;
};

// Frame reports with dir 0 are frames the host wrote, and dir 1 are frames read from the device
// (see the frames checked further down). The hook delays only the report of our own request.
TEST_F(SessionRules, NoAckComesAtTheDeadlineCountedFromTheReport) {
    // A slow sink on the requesting thread does not eat into the tester's 500 ms.
    rec.set_hook([](const SessionEvent& e) {
        if (const auto* f = std::get_if<session_event::Frame>(&e); f && f->dir == 0) {
            std::this_thread::sleep_for(150ms);
        }
    });
    const auto start = Clock::now();
    const auto r = session->request(Endpoint::MesStatic);
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "no acknowledge for MesStatic within timeout (device busy? send IDLE)");
    // If the deadline started before the report, the elapsed time could fall below this bound.
    // Example: a 150 ms hook plus the full REPLY_TIMEOUT.
    EXPECT_GE(elapsed, REPLY_TIMEOUT + 150ms);

    // Nothing is left pending: the next request is sent and answered.
    rec.set_hook(nullptr);
    // Echoes the request's own command code with payload {9}, so a reply here proves the timed-out
    // request freed the slot.
    line->set_responder([](const Frame& f, FakeLine& l) { l.reply(Endpoint(f.cmd), {9}); });
    EXPECT_EQ(session->request(Endpoint::BuzOk), Reply(Bytes{9}));
}

TEST_F(SessionRules, ReplyShortlyBeforeTheDeadlineIsReturned) {
    std::thread late;
    // The reply is sent from a separate thread so that the responder returns and the request can
    // start waiting. It lands 100 ms before REPLY_TIMEOUT runs out.
    line->set_responder([&](const Frame&, FakeLine& l) {
        late = std::thread([&l] {
            std::this_thread::sleep_for(REPLY_TIMEOUT - 100ms);
            l.reply(Endpoint::MesStatic, {1, 2});
        });
    });
    EXPECT_EQ(session->request(Endpoint::MesStatic), Reply(Bytes{1, 2}));
    // Joined before teardown because the thread holds a reference to the fixture's FakeLine.
    late.join();
}

// A second request is refused while one is pending. The count of 2 written frames is the Id frame
// plus the first request, so the refused one never reached the line and produced no report.
TEST_F(SessionRules, SecondRequestIsBusyAndLeavesTheFirstAlone) {
    auto first = request_async(Endpoint::MesStatic);
    ASSERT_TRUE(rec.wait_count<session_event::Frame>(1));  // written and reported
    const auto second = session->request(Endpoint::BuzOk, Bytes{1});
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message(), "another request (MesStatic) is still pending");
    EXPECT_EQ(frames_written(), 2u);
    EXPECT_EQ(rec.all<session_event::Frame>().size(), 1u);  // only the first one's report

    // Answering only after the refused attempt shows the first request was still waiting and is
    // completed normally.
    line->reply(Endpoint::MesStatic, {7});
    EXPECT_EQ(first.get(), Reply(Bytes{7}));
}

// Replies that do not match a pending request are reported as Device Ack events and then dropped.
// This holds both when nothing is pending and when the code differs.
TEST_F(SessionRules, RepliesWithAnotherCodeOrUnaskedAreOnlyReported) {
    line->reply(Endpoint::BuzOk, {5});  // nothing pending
    ASSERT_TRUE(rec.wait_count<session_event::Device>(1));

    auto pending = request_async(Endpoint::MesStatic);
    // Waiting for the second Frame report ensures our request was written before the non-matching
    // reply is pushed.
    ASSERT_TRUE(rec.wait_count<session_event::Frame>(2));  // the unasked reply, our request
    line->reply(Endpoint::BuzEr);                          // not the pending code
    ASSERT_TRUE(rec.wait_count<session_event::Device>(2));
    // A 50 ms wait with no result shows that the BuzEr reply did not complete the MesStatic
    // request.
    EXPECT_EQ(pending.wait_for(50ms), std::future_status::timeout);
    line->reply(Endpoint::MesStatic, {3});
    EXPECT_EQ(pending.get(), Reply(Bytes{3}));
    ASSERT_TRUE(rec.wait_count<session_event::Device>(3));

    const auto devices = rec.all<session_event::Device>();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].event, DeviceEvent(ev::Ack{Endpoint::BuzOk}));
    EXPECT_EQ(devices[1].event, DeviceEvent(ev::Ack{Endpoint::BuzEr}));
    EXPECT_EQ(devices[2].event, DeviceEvent(ev::Ack{Endpoint::MesStatic}));
    const auto frames = rec.all<session_event::Frame>();
    // Four reports in order: the unasked BuzOk reply (dir 1), our MesStatic request (dir 0), then
    // BuzEr and MesStatic replies (both dir 1).
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0],
              (session_event::Frame{1, code_of(Endpoint::BuzOk), ACK_CONFIRMATION, {5}}));
    EXPECT_EQ(frames[1], (session_event::Frame{0, code_of(Endpoint::MesStatic), ACK_REQUEST, {}}));
}

TEST_F(SessionRules, LaterOfTwoUntakenRepliesWins) {
    // The requesting thread is held in its own report until the reader has stored both
    // replies, so both arrive before it looks at the slot.
    std::promise<void> both_stored;
    std::atomic<int> acks{0};
    // Runs inside the request's own report of its outgoing frame. It pushes two confirmations,
    // then holds that thread until the reader has reported both as Device events, i.e. stored
    // them.
    rec.set_hook([&](const SessionEvent& e) {
        if (const auto* f = std::get_if<session_event::Frame>(&e); f && f->dir == 0) {
            line->push(encode_frame({f->cmd, ACK_CONFIRMATION, {1}}));
            line->push(encode_frame({f->cmd, ACK_CONFIRMATION, {2}}));
            // The two-second limit bounds the hold if the reader never reports both acks.
            both_stored.get_future().wait_for(2s);
        } else if (std::holds_alternative<session_event::Device>(e) && ++acks == 2) {
            both_stored.set_value();
        }
    });
    // Both replies are stored before the requester reads its slot; the second one ({2}) has
    // overwritten the first.
    EXPECT_EQ(session->request(Endpoint::BuzOk), Reply(Bytes{2}));
}

// A failed write returns the OS error text, emits no Frame report and leaves no request pending.
TEST_F(SessionRules, FailedWriteReportsNothingAndFreesTheSlot) {
    line->fail_sends(EIO);
    const auto r = session->request(Endpoint::BuzOk);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "I/O error: Input/output error (os error 5)");
    EXPECT_TRUE(rec.events().empty());

    // A zero errno switches the fake line back to successful sends.
    line->fail_sends(0);
    line->set_responder([](const Frame& f, FakeLine& l) { l.reply(Endpoint(f.cmd)); });
    EXPECT_EQ(session->request(Endpoint::BuzOk), Reply(Bytes{}));
}

TEST_F(SessionRules, LinkLossEndsAWaitingRequestAtOnceAndIsReportedOnce) {
    // Records how many port handles the fake line still has open at the moment the loss is
    // reported.
    std::atomic<int> open_at_loss{-1};
    rec.set_hook([&](const SessionEvent& e) {
        if (std::holds_alternative<session_event::Lost>(e)) open_at_loss = line->open_handles();
    });
    auto pending = request_async(Endpoint::MesStatic);
    // Two frames written means the Id frame plus our request, so the request is waiting when the
    // line hangs up.
    ASSERT_TRUE(line->wait_written(2));
    const auto lost_at = Clock::now();
    line->hang_up();
    const auto r = pending.get();
    // Half of REPLY_TIMEOUT tells a wake-up on the loss apart from the request simply hitting its
    // deadline.
    EXPECT_LT(Clock::now() - lost_at, REPLY_TIMEOUT / 2);  // not at its deadline
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "device is not connected");
    EXPECT_TRUE(session->is_closed());

    const auto later = session->request(Endpoint::Idle);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, DeviceError::Kind::NotConnected);
    // Still two frames: once the session is closed, requests are refused without writing anything.
    EXPECT_EQ(frames_written(), 2u);

    // The port is closed before the loss is told, so whoever hears of it can open it again,
    // though the session itself is still held.
    ASSERT_TRUE(rec.wait_count<session_event::Lost>(1));
    // Zero handles at report time means the port was released before the sink was told.
    EXPECT_EQ(open_at_loss.load(), 0);
    EXPECT_EQ(rec.all<session_event::Lost>(),
              (std::vector{session_event::Lost{"Input/output error (os error 5)"}}));
    EXPECT_EQ(rec.all<session_event::Frame>().size(), 1u);  // the MesStatic request only
}

TEST_F(SessionRules, CloseDoesNotCutAWaitingRequestShort) {
    // The hook runs on the requesting thread, so the report time is passed back as an atomic raw
    // tick count.
    std::atomic<Clock::rep> reported{0};
    rec.set_hook([&](const SessionEvent& e) {
        if (std::holds_alternative<session_event::Frame>(e)) {
            reported = Clock::now().time_since_epoch().count();
        }
    });
    auto pending = request_async(Endpoint::MesStatic);
    ASSERT_TRUE(rec.wait_count<session_event::Frame>(1));
    std::this_thread::sleep_for(100ms);  // well into its wait
    session->close();
    const auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DeviceError::Kind::NotConnected);
    // The request still waits out its full REPLY_TIMEOUT, counted from its report, even though the
    // session was closed early.
    EXPECT_GE(Clock::now() - Clock::time_point(Clock::duration(reported.load())), REPLY_TIMEOUT);
    // A deliberate close is not a link loss, so no Lost event is emitted.
    EXPECT_TRUE(rec.all<session_event::Lost>().empty());
}

TEST_F(SessionRules, CloseFromTheSinkOnTheReaderThread) {
    std::promise<std::thread::id> closed_on;
    rec.set_hook([&](const SessionEvent& e) {
        // This hook runs on the reader thread. Closing from here must not wait for that same
        // thread to finish.
        if (std::holds_alternative<session_event::Device>(e)) {
            session->close();  // would deadlock if it joined its own thread
            closed_on.set_value(std::this_thread::get_id());
        }
    });
    // An unsolicited NO_ACK frame gives the reader a Device event to report without any request.
    line->push_frame({code_of(Endpoint::OnInsert), NO_ACK, {}});
    auto done = closed_on.get_future();
    ASSERT_EQ(done.wait_for(2s), std::future_status::ready);
    EXPECT_NE(done.get(), std::this_thread::get_id());

    session->close();  // again, from here: harmless
    const auto r = session->request(Endpoint::Idle);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, DeviceError::Kind::NotConnected);
    // Only the identification frame was ever written; the request after close was refused before
    // sending.
    EXPECT_EQ(frames_written(), 1u);  // identification only

    // The detached reader still ends and lets go of its handle; the port is closed already.
    const auto give_up = Clock::now() + 2s;
    while (line->open_handles() > 0 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    // The reader, left to finish on its own, still releases its port handle within two seconds.
    EXPECT_EQ(line->open_handles(), 0);
}

TEST(SessionRelease, LastHandleReleasesPortAndSink) {
    auto line = std::make_shared<FakeLine>();
    line->set_responder(test::answer_id());
    // A weak reference watches the sink's lifetime without keeping it alive.
    std::weak_ptr<const std::function<void(SessionEvent)>> sink_ref;
    {
        auto sink = make_event_sink([](SessionEvent) {});
        sink_ref = sink;
        auto opened = DeviceSession::open_with("/dev/fake1", std::move(sink), line->opener());
        ASSERT_TRUE(opened.has_value());
        const DeviceSession copy = opened->session;  // copies share one connection
        EXPECT_TRUE(copy == opened->session);
        copy.close();
        EXPECT_TRUE(opened->session.is_closed());
        EXPECT_FALSE(sink_ref.expired());
        // A closed session still owns its sink until the last copy is destroyed; only the port and
        // reader go at close.
        EXPECT_EQ(line->open_handles(), 0);  // closed: reader and port gone, the sink kept
    }
    EXPECT_TRUE(sink_ref.expired());
    EXPECT_EQ(line->open_handles(), 0);
}

struct PacingCase {
    const char* name;
    std::chrono::milliseconds frame_gap;
    std::size_t pieces;               // the frame reaches the host in this many pieces ...
    std::chrono::milliseconds pause;  // ... with this pause after each but the last
    std::vector<SessionEvent> expected;
};

TEST(SessionFrameGap, OnlyAPauseAsLongAsTheGapCutsAFrame) {
    // Each six-byte group appended below is expected to decode to this pair.
    const MeasurePair pair{0, PinState::LedA, 1, PinState::LedC, 10, 20};
    Frame measured{code_of(Endpoint::OnStaticMes), NO_ACK, {5}};
    for (int i = 0; i < 5; ++i) {
        measured.payload.insert(measured.payload.end(), {0, 0x01, 1, 0x02, 10, 20});
    }
    const Bytes wire = encode_frame(measured);  // 38 bytes, no start byte but the first
    // Only one sync byte in the wire, so a cut-off tail cannot be mistaken for the start of a new
    // frame.
    ASSERT_EQ(std::count(wire.begin(), wire.end(), FRAME_SYNC), 1);
    const PacingCase cases[] = {
        // Longer in all than the gap, but never that long quiet: the frame arrives whole.
        {"byte by byte, pauses well below the gap",
         300ms,
         wire.size(),
         10ms,
         {session_event::Frame{1, measured.cmd, NO_ACK, measured.payload},
          session_event::Device{ev::StaticMeasure{std::vector(5, pair)}}}},
        {"two halves, a pause longer than the gap",
         10ms,
         2,
         100ms,
         {session_event::Error{"incomplete frame (got 19 of 38 bytes)"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = std::make_shared<FakeLine>();
        line->set_responder(test::answer_id());
        Recorder rec;
        auto opened = DeviceSession::open_with("/dev/fake", rec.sink(), line->opener(),
                                               SessionOptions{c.frame_gap});
        ASSERT_TRUE(opened.has_value()) << opened.error().message();
        ASSERT_TRUE(rec.wait_count<session_event::Device>(1));
        rec.clear();
        // Ceiling division: 2 pieces of 38 bytes gives 19 bytes each; 38 pieces gives 1 byte each.
        const std::size_t piece = (wire.size() + c.pieces - 1) / c.pieces;
        for (std::size_t at = 0; at < wire.size(); at += piece) {
            // Pauses before every piece except the first. Byte by byte, that is 37 pauses of 10
            // ms, about 370 ms in total against a 300 ms gap, yet no single pause reaches the gap.
            if (at > 0) std::this_thread::sleep_for(c.pause);
            line->push(Bytes(
                wire.begin() + static_cast<std::ptrdiff_t>(at),
                wire.begin() + static_cast<std::ptrdiff_t>(std::min(at + piece, wire.size()))));
        }
        // A frame behind it marks the end of what the paced one produced.
        line->push_frame({code_of(Endpoint::OnRemove), NO_ACK, {}});
        // The Remove event from the trailing OnRemove frame marks that everything the paced bytes
        // caused has been reported.
        ASSERT_TRUE(rec.wait_until([](const auto& events) {
            return !events.empty() &&
                   events.back() == SessionEvent(session_event::Device{ev::Remove{}});
        }));
        auto events = rec.events();
        // Drops the trailing frame's Frame report and Remove event, leaving only what the paced
        // frame produced.
        events.resize(events.size() - 2);
        EXPECT_EQ(events, c.expected);
        opened->session.close();
    }
}

struct IdentifyCase {
    const char* name;
    // Replies are used in order, one per Id request written.
    std::vector<Bytes> replies;  // one per Id request; an empty entry: hang up instead
    // Equals the number of frames written, i.e. identification attempts.
    std::size_t id_requests;
    // Either the firmware version the open reports or the exact error text it fails with.
    kx40b::expected<FirmwareVersion, std::string> outcome;
};

TEST(SessionOpen, IdentificationOutcomes) {
    const Bytes tag(MODEL_TAG.begin(), MODEL_TAG.end());
    const auto with = [&](Bytes extra) {
        Bytes b = tag;
        b.insert(b.end(), extra.begin(), extra.end());
        return b;
    };
    Bytes wrong = with({1, 2, 0});
    // Flipping one bit of the first byte makes the echo mismatch while keeping the reply length.
    wrong[0] ^= 0x20;
    const Bytes tag4(tag.begin(), tag.begin() + 4);
    const std::string echo = "unexpected reply to Id: missing KX40B echo";
    const std::string version = "unexpected reply to Id: missing version bytes";
    // A bad echo or missing version bytes leads to up to three attempts, and the last failure's
    // text is returned. A hang-up stops after the first attempt.
    const IdentifyCase cases[] = {
        {"version from bytes 5 to 7", {with({1, 2, 0})}, 1, FirmwareVersion{1, 2, 0}},
        {"longer reply: the rest ignored", {with({3, 4, 5, 6, 7})}, 1, FirmwareVersion{3, 4, 5}},
        {"wrong echo three times", {wrong, wrong, wrong}, 3, kx40b::unexpected(echo)},
        {"four tag bytes", {tag4, tag4, tag4}, 3, kx40b::unexpected(echo)},
        {"tag without version", {tag, tag, tag}, 3, kx40b::unexpected(version)},
        {"seven bytes", {with({1, 2}), with({1, 2}), with({1, 2})}, 3, kx40b::unexpected(version)},
        {"second attempt succeeds", {wrong, with({2, 0, 1})}, 2, FirmwareVersion{2, 0, 1}},
        {"last error wins", {tag, tag, wrong}, 3, kx40b::unexpected(echo)},
        {"link lost: no more attempts", std::vector<Bytes>{Bytes{}}, 1,
         kx40b::unexpected("device is not connected")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto line = std::make_shared<FakeLine>();
        std::size_t asked = 0;
        // Every Id request must carry address 0x00, ACK_REQUEST and the tag as payload. `asked`
        // steps through the case's replies, and .at throws if the open asks more often than
        // listed.
        line->set_responder([&](const Frame& f, FakeLine& l) {
            ASSERT_EQ(f, (Frame{0x00, ACK_REQUEST, tag}));
            const Bytes& reply = c.replies.at(asked++);
            if (reply.empty()) {
                l.hang_up();
            } else {
                l.reply(Endpoint::Id, reply);
            }
        });
        Recorder rec;
        auto opened = DeviceSession::open_with("/dev/fake", rec.sink(), line->opener());
        EXPECT_EQ(line->written().size(), c.id_requests);
        if (c.outcome) {
            ASSERT_TRUE(opened.has_value()) << opened.error().message();
            EXPECT_EQ(opened->version, *c.outcome);
            opened->session.close();
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().message(), c.outcome.error());
            // Also covers retries: no handle remains after three failed attempts.
            EXPECT_EQ(line->open_handles(), 0);  // a failed open leaves nothing open
        }
    }
}

// Opener failures come back unchanged, and the sink is released along with everything else.
TEST(SessionOpen, PortFailuresPassThroughAndReleaseEverything) {
    std::weak_ptr<const std::function<void(SessionEvent)>> sink_ref;
    {
        auto sink = make_event_sink([](SessionEvent) {});
        sink_ref = sink;
        const auto opened =
            DeviceSession::open_with("/dev/ttyACM7", std::move(sink), [](const std::string& path) {
                return kx40b::expected<std::unique_ptr<PortIo>, DeviceError>(
                    kx40b::unexpected(DeviceError::permission_denied(path)));
            });
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error(), DeviceError::permission_denied("/dev/ttyACM7"));
    }
    EXPECT_TRUE(sink_ref.expired());

    auto line = std::make_shared<FakeLine>();
    // Failing to clone the reader aborts the open with a Serial error. The port is released and no
    // Id frame is written, so the clone happens before identification starts.
    line->fail_clone(true);
    const auto opened =
        DeviceSession::open_with("/dev/fake", make_event_sink([](SessionEvent) {}), line->opener());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, DeviceError::Kind::Serial);
    EXPECT_EQ(line->open_handles(), 0);
    EXPECT_TRUE(line->written().empty());
}

}  // namespace
}  // namespace kx40b
