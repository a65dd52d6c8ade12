// The real shell under X: a window, the web view, the asset scheme and the bridge, driven by
// the test pages in assets/. Without a display, a private Xvfb is started for the run.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "webshell/shell.hpp"
#include "webshell_test_assets.hpp"

// Spawned processes get this environment, so they see the variables the setup code sets.
extern char** environ;

namespace webshell {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Starts a private Xvfb only when DISPLAY is unset or empty, points DISPLAY at it and stops it
// after every test has run. If Xvfb cannot be spawned or reports no number, DISPLAY stays unset
// and every ShellTest skips.
class XvfbEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        // The file chooser saves its settings; the tests must not change the user's.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        const char* display = std::getenv("DISPLAY");
        if (display && *display) return;
        int fds[2];
        // The pipe carries the display number Xvfb picks; O_CLOEXEC keeps both ends out of the
        // child, except the write end duplicated onto fd 3.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 3);  // dup2 clears close-on-exec
        // -displayfd 3 makes Xvfb choose a free display and write its number and a newline to fd
        // 3; -noreset keeps it up when the last client disconnects.
        const char* argv[] = {"Xvfb",     "-displayfd", "3", "-nolisten",    "tcp",
                              "-noreset", "-screen",    "0", "1600x1200x24", nullptr};
        const int rc =
            posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Closing the parent's write end lets read see end-of-file if Xvfb exits before writing.
        close(fds[1]);
        if (rc != 0) {
            pid_ = -1;
            close(fds[0]);
            return;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) setenv("DISPLAY", (":" + number).c_str(), 1);
        // Without a session bus, GTK would autolaunch one tied to this X server, whose
        // launcher signals our process group when the server goes at the end of the run.
        setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 0);
    }

    void TearDown() override {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Allows up to 100 × 20 ms = 2 s for Xvfb to exit on SIGTERM; once reaped in this loop,
        // the WNOHANG check below no longer returns 0, so no SIGKILL is sent.
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(20000);
        if (waitpid(pid_, nullptr, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

  private:
    // -1 means no Xvfb was started, so TearDown does nothing.
    pid_t pid_ = -1;
};

// Registering during static initialisation makes gtest run SetUp before any test; the pointer only
// holds the call's result.
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

// The shell's window (dialogs are toplevels too).
GtkWindow* toplevel() {
    // Returns the last visible non-dialog toplevel in GTK's list, or null when there is none; only
    // the list is freed, not the windows.
    GList* list = gtk_window_list_toplevels();
    GtkWindow* found = nullptr;
    for (GList* l = list; l; l = l->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && !GTK_IS_DIALOG(l->data)) {
            found = GTK_WINDOW(l->data);
        }
    }
    g_list_free(list);
    return found;
}

// Runs `shell` with a watchdog: a test that hangs fails instead of blocking the suite.
int run_guarded(Shell& shell, bool& timed_out, int seconds = 30) {
    // When the timer fires it sets timed_out and destroys the window, the same way the tests end a
    // run themselves; it then removes itself.
    timed_out = false;
    const guint watchdog = g_timeout_add_seconds(
        seconds,
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            if (GtkWindow* w = toplevel()) gtk_widget_destroy(GTK_WIDGET(w));
            return G_SOURCE_REMOVE;
        },
        &timed_out);
    const int status = shell.run();
    // A fired source has already removed itself, so its id is removed only when it never fired.
    if (!timed_out) g_source_remove(watchdog);
    return status;
}

// One captured log call; the defaulted == lets gmock's Contains match records.
struct LogRecord {
    LogLevel level;
    std::string target;
    std::string message;
    bool operator==(const LogRecord&) const = default;
};

// Lets gtest print records in failure messages, with the level shown as its number.
void PrintTo(const LogRecord& r, std::ostream* os) {
    *os << static_cast<int>(r.level) << ' ' << r.target << ": " << r.message;
}

class ShellTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        // Skipping in SetUp skips the test body, so these tests need an X server.
        if (!display || !*display) GTEST_SKIP() << "no X server (Xvfb) available";
    }

    // A valid base configuration: the 2×2 icon needs 2·2·4 = 16 RGBA bytes and the size is above
    // the minimum. Dialog is not granted here; the dialogs test grants it.
    static Config config(std::string entry) {
        Config c;
        c.product_name = "Shell Test";
        c.version = "1.2.3";
        c.window.title = "Shell Test";
        c.window.width = 900;
        c.window.height = 700;
        c.window.min_width = 640;
        c.window.min_height = 480;
        c.window.icon_width = 2;
        c.window.icon_height = 2;
        c.window.icon_rgba.assign(16, 0x80);
        // The policy has no hash in script-src; the page's fetch check below expects the served
        // header to carry one.
        c.csp =
            "default-src 'self'; connect-src 'self'; script-src 'self'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data:";
        c.assets = webshell_test_assets();
        c.scheme = "webshelltest";
        c.entry = std::move(entry);
        c.permissions.window_close = true;
        c.permissions.log = true;
        c.permissions.opener = true;
        c.permissions.process = true;
        return c;
    }

    // On failure the error is recorded and null is returned, so the caller's ASSERT_TRUE stops the
    // test; otherwise log calls are captured in logs.
    std::unique_ptr<Shell> make(Config c) {
        auto shell = Shell::create(std::move(c));
        if (!shell) ADD_FAILURE() << shell.error();
        if (!shell) return nullptr;
        (*shell)->set_log_sink(
            [this](LogLevel level, std::string_view target, std::string_view message) {
                std::lock_guard lock(log_mutex);
                logs.push_back({level, std::string(target), std::string(message)});
            });
        return std::move(*shell);
    }

    // Guards logs, which the sink appends to and the test body reads.
    std::mutex log_mutex;
    std::vector<LogRecord> logs;
    // Set by run_guarded's watchdog when a run hangs.
    bool timed_out = false;
};

TEST_F(ShellTest, PageTalksToTheHostThroughTheBridge) {
    auto shell = make(config("/index.html"));
    ASSERT_TRUE(shell);
    // Filled by the page's final report command; each key below is one check the page ran.
    Json results;
    Json close_refused;
    bool setup_saw_window = false;
    bool destroyed = false;
    int guard_calls = 0;
    // Declared after shell, so these threads are joined before the shell is destroyed.
    std::vector<std::jthread> workers;
    // A copy of the emitter, also handed to the burst worker to send events from its own thread.
    const auto emit = shell->emitter();

    shell->on_setup([&] { setup_saw_window = toplevel() != nullptr; });
    shell->on_window_destroyed([&] { destroyed = true; });
    // Refuses the first close with "busy" and allows the second; the page reports the refusal
    // through close_refused.
    shell->set_close_guard([&]() -> std::optional<std::string> {
        if (++guard_calls == 1) return "busy";
        return std::nullopt;
    });
    // Each branch is one answer path the page checks: resolve, reject with text or an object, a
    // second answer that must be ignored, an answer from another thread, no answer at all, and
    // events ordered against replies.
    shell->on_invoke([&](Invocation call) {
        const std::string& c = call.command();
        if (c == "echo") {
            call.resolve(call.args());
        } else if (c == "fail_text") {
            call.reject("boom");
        } else if (c == "fail_object") {
            call.reject(Json{{"kind", "other"}, {"message", "m"}});
        } else if (c == "twice") {
            call.resolve(1);
            call.resolve(2);
        } else if (c == "later") {
            // The Invocation is copied into the thread and answered 20 ms later, off the loop.
            workers.emplace_back([call] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                call.resolve("late");
            });
        } else if (c == "drop") {
            // The handle goes without an answer.
        } else if (c == "emit_then_reply") {
            // Emitted before the reply; the page must see the event first.
            emit("tick", Json{{"n", 1}});
            call.resolve("reply");
        } else if (c == "burst") {
            // One event, then, while the page is busy with it, a burst with the reply in the
            // middle. The small gaps would give each event a drain of its own.
            workers.emplace_back([call, emit] {
                const auto gap = [] {
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                };
                emit("burst", Json{{"n", 0}});
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                for (int n = 1; n <= 100; ++n, gap()) emit("burst", Json{{"n", n}});
                call.resolve("reply");
                for (int n = 101; n <= 200; ++n, gap()) emit("burst", Json{{"n", n}});
            });
        } else if (c == "report") {
            results = call.args();
            call.resolve(nullptr);
        } else if (c == "close_refused") {
            close_refused = call.args();
            call.resolve(nullptr);
        } else if (c == "ready_to_close") {
            // Answering first lets the reply go out before the posted close runs on the loop.
            call.resolve(nullptr);
            // As the window manager would: the page is asked, not the window destroyed.
            shell->post([] { gtk_window_close(toplevel()); });
        } else {
            call.reject("unknown");
        }
    });

    // Status 0 with destroyed set shows a normal close; the two guard calls are the refused close
    // and the accepted one.
    EXPECT_EQ(run_guarded(*shell, timed_out), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(setup_saw_window);
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(guard_calls, 2);
    EXPECT_EQ(close_refused, Json::parse(R"({"rejected":"busy"})"));

    // The configured policy with the page's inline-script hash joined to script-src, the form
    // csp_header produces.
    const std::string policy_with_hash =
        "default-src 'self'; connect-src 'self'; "
        "script-src 'self' 'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='; "
        "style-src 'self' 'unsafe-inline'; img-src 'self' data:";
    EXPECT_EQ(results["frozen"], true);
    EXPECT_EQ(results["inline_script_ran"], true)
        << "the page's own inline script is allowed by its hash";
    EXPECT_EQ(results["injected_inline_blocked"]["injected"], false);
    EXPECT_THAT(results["injected_inline_blocked"]["violation"].get<std::string>(),
                HasSubstr("script-src"));
    EXPECT_EQ(results["echo"], Json::parse(R"({"a":1,"b":[true,null,"x"],"u":"é\u2028"})"));
    EXPECT_EQ(results["echo_no_args"], Json::object());
    // Lone surrogates sent by the page come back as U+FFFD, in the key as well as the value.
    EXPECT_EQ(results["echo_lone_surrogates"], Json::parse("{\"k\uFFFD\":\"a\uFFFDb\uFFFD\"}"));
    EXPECT_EQ(results["reject_text"], Json::parse(R"({"rejected":"boom"})"));
    EXPECT_EQ(results["reject_object"],
              Json::parse(R"({"rejected":{"kind":"other","message":"m"}})"));
    EXPECT_TRUE(results["bad_args"]["rejected"].is_string());
    EXPECT_EQ(results["unreadable_name"], Json::parse(R"({"rejected":"the name is too long"})"));
    EXPECT_EQ(results["unreadable_event"],
              Json::parse(R"({"rejected":"invalid event name `tick\u0001`"})"));
    EXPECT_EQ(results["answer_once"], 1);
    EXPECT_EQ(results["from_thread"], "late");
    EXPECT_EQ(results["dropped"],
              Json::parse(R"({"rejected":"command `drop` ended without an answer"})"));
    EXPECT_EQ(results["event_before_reply"],
              Json::parse(R"([["event","tick",{"n":1}],["reply","reply"]])"));
    Json burst = Json::array();
    for (int n = 0; n <= 100; ++n) burst.push_back(n);
    burst.push_back("reply");
    for (int n = 101; n <= 200; ++n) burst.push_back(n);
    // Events and the reply arrive in emission order: 0 to 100, the reply, then 101 to 200.
    EXPECT_EQ(results["burst_while_busy"]["seen"], burst);
    // The first event, the burst up to the reply, the rest after the awaiting code ran.
    EXPECT_LE(results["burst_while_busy"]["tasks"].get<int>(), 3)
        << "events that queued while the page was busy came in one delivery";
    // The page fetches a missing path and a binary asset through the scheme and reads back the
    // policy header the shell served.
    EXPECT_EQ(results["fetch"]["missing"], 404);
    EXPECT_EQ(results["fetch"]["data"], Json::parse(R"([200,4000,"application/octet-stream"])"));
    EXPECT_EQ(results["fetch"]["csp"], policy_with_hash);
    EXPECT_EQ(results["style"], "rgb(1, 2, 3)");
    EXPECT_EQ(results["image"], 32);
    EXPECT_EQ(results["new_window"], true);
    // After the blocked navigation the page is still on its entry URL, the scheme plus app and the
    // entry path.
    EXPECT_EQ(results["navigation_blocked"], "webshelltest://app/index.html");
    EXPECT_EQ(results["permission_denied"],
              Json::parse(R"({"rejected":"permission denied: dialog.open"})"));
    EXPECT_EQ(results["opener_file"],
              Json::parse(R"({"rejected":"opening file URLs is not allowed"})"));
    EXPECT_EQ(results["opener_javascript"],
              Json::parse(R"({"rejected":"opening javascript URLs is not allowed"})"));
    EXPECT_EQ(results["log"], nullptr);
    EXPECT_EQ(results["log_bad_level"], Json::parse(R"({"rejected":"unknown log level `loud`"})"));
    EXPECT_TRUE(results["exit_bad_code"]["rejected"].is_string());

    // The page's log call is tagged webview and the shell's own messages webshell; the refused
    // close is a warning carrying the guard's reason.
    EXPECT_THAT(logs, Contains(LogRecord{LogLevel::Info, "webview", "hello from the page"}));
    EXPECT_THAT(logs, Contains(LogRecord{LogLevel::Info, "webshell",
                                         "blocked navigation to https://example.invalid/"}));
    EXPECT_THAT(logs, Contains(LogRecord{LogLevel::Warn, "webshell", "closing refused: busy"}));
}

// Only the shell delivers to the page: a page script finds nothing of the bridge on window,
// calling what it finds delivers nothing, and replacing postMessage after the bridge loaded
// hears nothing the bridge sends. The shell's own events still arrive.
TEST_F(ShellTest, APageScriptCannotPassForTheShellNorOverhearTheBridge) {
    auto shell = make(config("/forge.html"));
    ASSERT_TRUE(shell);
    Json results;
    shell->on_setup([] {
        // A second handler gives the page a handler object, and so the prototype it shares
        // with the bridge's.
        auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(toplevel())));
        webkit_user_content_manager_register_script_message_handler(
            webkit_web_view_get_user_content_manager(view), "probe");
    });
    shell->on_invoke([&](Invocation call) {
        if (call.command() == "echo") {
            call.resolve(call.args());
        } else if (call.command() == "emit_real") {
            // A real shell event, sent while a command runs; the page must receive it once, while
            // its forged deliveries reach nothing.
            shell->emit("shell://update-download", Json{{"rid", 7}, {"event", "Finished"}});
            call.resolve(nullptr);
        } else {
            results = call.args();
            call.resolve(nullptr);
        }
    });
    EXPECT_EQ(run_guarded(*shell, timed_out), 0);
    EXPECT_FALSE(timed_out);
    // An error key means the page script itself failed, so the other checks would say nothing.
    ASSERT_FALSE(results.contains("error")) << results["error"];
    EXPECT_EQ(results["added"], Json::array()) << "what the page found on window";
    EXPECT_EQ(results["called"], Json::array());
    EXPECT_EQ(results["namespace_replaced"], true);
    EXPECT_EQ(results["heard"], Json::array()) << "what a replaced postMessage heard";
    EXPECT_EQ(results["echo"], Json({{"n", 1}}));
    EXPECT_EQ(results["received"], Json::parse(R"([{"rid":7,"event":"Finished"}])"));
}

// A page that never listens for close requests (it failed to load, say) cannot decide, so the
// shell closes the window itself, still through the guard.
TEST_F(ShellTest, WithoutAListenerTheWindowManagerCloseGoesThroughTheGuard) {
    auto shell = make(config("/plain.html"));
    ASSERT_TRUE(shell);
    int guard_calls = 0;
    bool destroyed = false;
    // Refuses the first close with a reason and allows the second.
    shell->set_close_guard([&]() -> std::optional<std::string> {
        if (++guard_calls == 1) return "firmware update in progress";
        return std::nullopt;
    });
    shell->on_window_destroyed([&] { destroyed = true; });
    shell->on_setup([] {
        // Two closes 100 ms apart: the guard refuses the first, and the second destroys the
        // window.
        for (guint ms : {300u, 400u}) {
            g_timeout_add(
                ms,
                [](gpointer) -> gboolean {
                    if (GtkWindow* w = toplevel()) gtk_window_close(w);
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        }
    });
    EXPECT_EQ(run_guarded(*shell, timed_out), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(guard_calls, 2);
    EXPECT_TRUE(destroyed);
}

TEST_F(ShellTest, ProcessExitEndsTheLoopWithItsCode) {
    auto shell = make(config("/exit.html"));
    ASSERT_TRUE(shell);
    bool destroyed = false;
    shell->on_window_destroyed([&] { destroyed = true; });
    // Every command is answered with code 7, and the run must end with that status.
    shell->on_invoke([](Invocation call) { call.resolve(Json{{"code", 7}}); });
    EXPECT_EQ(run_guarded(*shell, timed_out), 7);
    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(destroyed) << "the host tears down as on any close";
}

TEST_F(ShellTest, ProcessExitIsRefusedWithoutPermission) {
    Config c = config("/exit.html");
    c.permissions.process = false;
    auto shell = make(std::move(c));
    ASSERT_TRUE(shell);
    Json refusal;
    // Without the process permission the page reports the refusal through exit_refused; the window
    // is then destroyed, so the run ends with 0, not 7.
    shell->on_invoke([&](Invocation call) {
        if (call.command() == "exit_refused") {
            refusal = call.args()["error"];
            shell->post([] { gtk_widget_destroy(GTK_WIDGET(toplevel())); });
        }
        call.resolve(Json{{"code", 7}});
    });
    EXPECT_EQ(run_guarded(*shell, timed_out), 0);
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(refusal, "permission denied: process.exit");
}

// Work posted to a shell runs on the loop while the shell exists. What is still pending when it
// goes is dropped: run later, it would act on a window that is gone or is another shell's.
TEST_F(ShellTest, PostedWorkRunsOnlyWhileTheShellExists) {
    // Runs ready loop sources without blocking, at most 1000, and stops when none is ready.
    const auto turn_the_loop = [] {
        for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
    };
    int ran = 0;
    auto shell = make(config("/index.html"));
    ASSERT_TRUE(shell);
    shell->post([&] { ++ran; });
    turn_the_loop();
    EXPECT_EQ(ran, 1);

    // Two posts are pending at the reset, one from this thread and one from another; neither may
    // run once the shell is gone, so ran stays 1.
    shell->post([&] { ++ran; });
    std::jthread([&] { shell->post([&] { ++ran; }); }).join();
    shell.reset();
    turn_the_loop();
    EXPECT_EQ(ran, 1);
}

TEST_F(ShellTest, WindowKeepsItsMinimumSize) {
    auto shell = make(config("/plain.html"));
    ASSERT_TRUE(shell);
    int width = 0, height = 0;
    shell->on_setup([&] {
        // Asks for 100×100; the size is read 300 ms later and must still be at least the
        // configured 640×480.
        gtk_window_resize(toplevel(), 100, 100);
        g_timeout_add(
            300,
            [](gpointer data) -> gboolean {
                // data points at width and height, which outlive the timer because the run ends
                // only when this callback destroys the window.
                auto* size = static_cast<std::pair<int*, int*>*>(data);
                GtkWindow* w = toplevel();
                gtk_window_get_size(w, size->first, size->second);
                gtk_widget_destroy(GTK_WIDGET(w));
                return G_SOURCE_REMOVE;
            },
            new std::pair<int*, int*>(&width, &height));
    });
    EXPECT_EQ(run_guarded(*shell, timed_out), 0);
    EXPECT_GE(width, 640);
    EXPECT_GE(height, 480);
}

// Two runs share one data folder, and the page reports what it found stored before storing:
// nothing on the first run, "kept" on the second.
TEST_F(ShellTest, LocalStorageSurvivesARestart) {
    const std::filesystem::path data_dir = std::filesystem::path(::testing::TempDir()) /
                                           ("webshell-storage-" + std::to_string(getpid()));
    std::filesystem::remove_all(data_dir);
    std::vector<Json> seen;
    for (int run = 0; run < 2; ++run) {
        Config c = config("/storage.html");
        c.data_dir = data_dir;
        auto shell = make(std::move(c));
        ASSERT_TRUE(shell);
        shell->on_invoke([&](Invocation call) {
            seen.push_back(call.args()["before"]);
            call.resolve(nullptr);
        });
        EXPECT_EQ(run_guarded(*shell, timed_out), 0);
        ASSERT_FALSE(timed_out);
    }
    std::filesystem::remove_all(data_dir);
    EXPECT_EQ(seen, (std::vector<Json>{nullptr, "kept"}));
}

// Answers the dialogs the page opens, as an operator would, and records what each showed.
// A file chooser loads its folder in the background, so it is answered once it shows the
// folder (and, when opening, has the chosen file selected).
struct DialogOperator {
    // The file the operator selects in open choosers.
    std::filesystem::path open_choice;
    // One record per answered dialog, in the order they were answered.
    std::vector<Json> shown;
    // Message dialogs answered so far; it decides between OK and cancel.
    int messages = 0;
    // Choosers already seen but not yet answered, because their folder or selection is not ready.
    std::vector<GtkDialog*> choosers;

    // A timer callback that tags each new visible dialog with "seen" so it is handled once. It
    // answers message dialogs at once, queues choosers and retries the queue. Returning
    // G_SOURCE_CONTINUE keeps it polling until the test removes it by its user data.
    static gboolean tick(gpointer data) {
        auto* self = static_cast<DialogOperator*>(data);
        GList* list = gtk_window_list_toplevels();
        for (GList* l = list; l; l = l->next) {
            GtkWidget* w = GTK_WIDGET(l->data);
            if (!gtk_widget_get_visible(w) || g_object_get_data(G_OBJECT(w), "seen")) continue;
            if (GTK_IS_MESSAGE_DIALOG(w)) {
                g_object_set_data(G_OBJECT(w), "seen", w);
                self->answer_message(GTK_DIALOG(w));
            } else if (GTK_IS_FILE_CHOOSER_DIALOG(w)) {
                g_object_set_data(G_OBJECT(w), "seen", w);
                GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
                if (gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_OPEN) {
                    // The file is set once, when the chooser first appears; try_answer_chooser
                    // waits until the chooser reports it as its filename.
                    gtk_file_chooser_set_filename(chooser, self->open_choice.c_str());
                }
                self->choosers.push_back(GTK_DIALOG(w));
            }
        }
        g_list_free(list);
        // Answered choosers leave the queue; the rest are retried on the next tick.
        std::erase_if(self->choosers, [self](GtkDialog* d) { return self->try_answer_chooser(d); });
        return G_SOURCE_CONTINUE;
    }

    // The label of the button for a response, or empty when the dialog has no such button, as with
    // the cancel of a dialog showing only OK.
    static std::string label(GtkDialog* d, int response) {
        GtkWidget* b = gtk_dialog_get_widget_for_response(d, response);
        return b ? gtk_button_get_label(GTK_BUTTON(b)) : "";
    }

    // Copies a GLib-allocated string and frees it; null gives an empty string.
    static std::string take(gchar* text) {
        std::string s = text ? text : "";
        g_free(text);
        return s;
    }

    void answer_message(GtkDialog* d) {
        gchar* text = nullptr;
        GtkMessageType type{};
        g_object_get(d, "text", &text, "message-type", &type, nullptr);
        shown.push_back({{"title", gtk_window_get_title(GTK_WINDOW(d))},
                         {"text", take(text)},
                         {"type", type == GTK_MESSAGE_WARNING    ? "warning"
                                  : type == GTK_MESSAGE_QUESTION ? "question"
                                  : type == GTK_MESSAGE_ERROR    ? "error"
                                                                 : "info"},
                         {"ok", label(d, GTK_RESPONSE_OK)},
                         {"cancel", label(d, GTK_RESPONSE_CANCEL)}});
        // The first two are accepted, the third cancelled.
        gtk_dialog_response(d, ++messages <= 2 ? GTK_RESPONSE_OK : GTK_RESPONSE_CANCEL);
    }

    // Returns false while the folder is still empty or, when opening, the chosen file is not yet
    // selected. Otherwise it records the title, action, overwrite confirmation, filter names,
    // folder and, when saving, the proposed name. Opens are then accepted and saves cancelled.
    bool try_answer_chooser(GtkDialog* d) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
        const bool save = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
        const std::string folder = take(gtk_file_chooser_get_current_folder(chooser));
        if (folder.empty()) return false;
        if (!save && take(gtk_file_chooser_get_filename(chooser)) != open_choice.string())
            return false;
        Json filters = Json::array();
        GSList* list = gtk_file_chooser_list_filters(chooser);
        for (GSList* f = list; f; f = f->next) {
            filters.push_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
        }
        g_slist_free(list);
        Json info = {{"title", gtk_window_get_title(GTK_WINDOW(d))},
                     {"action", save ? "save" : "open"},
                     {"overwrite_confirmation",
                      gtk_file_chooser_get_do_overwrite_confirmation(chooser) != FALSE},
                     {"filters", filters},
                     {"folder", folder}};
        if (save) info["name"] = take(gtk_file_chooser_get_current_name(chooser));
        shown.push_back(info);
        gtk_dialog_response(d, save ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_ACCEPT);
        return true;
    }
};

TEST_F(ShellTest, DialogsShowWhatThePageAskedAndAnswerIt) {
    const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                                      ("webshell-dialogs-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // A real file for the open chooser to select.
    std::ofstream(dir / "project.json") << "{}";

    Config c = config("/dialogs.html");
    c.permissions.dialog = true;
    auto shell = make(std::move(c));
    ASSERT_TRUE(shell);
    DialogOperator op{dir / "project.json", {}, 0, {}};
    Json results;
    // Polling starts once the window exists, every 50 ms.
    shell->on_setup([&] { g_timeout_add(50, &DialogOperator::tick, &op); });
    shell->on_invoke([&](Invocation call) {
        if (call.command() == "paths") {
            call.resolve(Json{{"dir", dir.string()}});
        } else {
            results = call.args();
            call.resolve(nullptr);
        }
    });
    EXPECT_EQ(run_guarded(*shell, timed_out), 0);
    EXPECT_FALSE(timed_out);
    // Removes the timer by its user data so it cannot run after op is gone.
    g_source_remove_by_user_data(&op);
    std::filesystem::remove_all(dir);

    // The message resolves null, the two asks give true and false (the third dialog was
    // cancelled), the open returns the selected file and the cancelled save null.
    EXPECT_EQ(results, Json({{"message", nullptr},
                             {"ask_ok", true},
                             {"ask_cancel", false},
                             {"open", (dir / "project.json").string()},
                             {"save_cancel", nullptr}}));
    ASSERT_EQ(op.shown.size(), 5u);
    EXPECT_EQ(op.shown[0], Json({{"title", "Note"},
                                 {"text", "Saved"},
                                 {"type", "warning"},
                                 {"ok", "_OK"},
                                 {"cancel", ""}}));
    EXPECT_EQ(op.shown[1], Json({{"title", "Shell Test"},
                                 {"text", "Quit now?"},
                                 {"type", "question"},
                                 {"ok", "Quit"},
                                 {"cancel", "Stay"}}));
    // The third dialog named no buttons, so GTK's default labels show; the underscore marks the
    // mnemonic.
    EXPECT_EQ(op.shown[2]["ok"], "_OK");
    EXPECT_EQ(op.shown[2]["cancel"], "_Cancel");
    EXPECT_EQ(op.shown[3], Json({{"title", "Open project"},
                                 {"action", "open"},
                                 {"overwrite_confirmation", false},
                                 {"filters", {"Project", "All files"}},
                                 {"folder", dir.string()}}));
    EXPECT_EQ(op.shown[4], Json({{"title", "Save results"},
                                 {"action", "save"},
                                 {"overwrite_confirmation", true},
                                 {"filters", {"Project", "All files"}},
                                 {"folder", dir.string()},
                                 {"name", "results.csv"}}));
}

// Runs the relaunch probe (relaunch_probe.cpp) with `args` and extra environment entries;
// returns its exit status, or -1 when it did not end in time.
int run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    // The copies own the strings whose char pointers posix_spawn receives; argv[0] is the probe's
    // path.
    std::vector<char*> argv;
    std::string program = WEBSHELL_RELAUNCH_PROBE;
    argv.push_back(program.data());
    std::vector<std::string> args_copy = args;
    for (std::string& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    // The child gets this process's environment with the extra entries appended.
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    // Polls every 20 ms for up to 30 s, then kills the probe and returns -1; a probe ended by a
    // signal also gives -1.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Each line of the file without its newline; a missing file gives none.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of `path` once it has `count` of them (the program started again runs on its own,
// and ends when it will), sorted: the old program's end and the new one's start may come in
// either order.
std::vector<std::string> sorted_lines_once(const std::filesystem::path& path, std::size_t count) {
    // Rereads every 20 ms for up to 30 s; if the count is never reached, the shorter list is
    // returned and the comparison fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines = lines_of(path);
    while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        lines = lines_of(path);
    }
    std::ranges::sort(lines);
    return lines;
}

// Sorts the expected lines the same way, so the comparison ignores order.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::ranges::sort(lines);
    return lines;
}

// Each test gets its own per-process folder holding starts.log, which the probe appends to through
// WEBSHELL_PROBE_LOG; the folder is removed afterwards.
class RelaunchTest : public ShellTest {
  protected:
    void SetUp() override {
        ShellTest::SetUp();
        dir = std::filesystem::path(::testing::TempDir()) /
              ("webshell-relaunch-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        log = dir / "starts.log";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // An executable file in the test's folder.
    std::filesystem::path executable(const std::string& name, const std::string& text) const {
        // owner_all makes the file runnable by its owner; the scripts start with #!, so they run
        // through sh.
        const std::filesystem::path path = dir / name;
        std::ofstream(path) << text;
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }

    std::filesystem::path dir;
    std::filesystem::path log;
    const std::string probe = WEBSHELL_RELAUNCH_PROBE;
    // Where an AppImage runtime would have mounted the image holding the probe.
    const std::string probe_mount = std::filesystem::path(probe).parent_path().string();
};

// The new program starts while the old one still runs; the old one then ends normally.
TEST_F(RelaunchTest, StartsTheSameProgramAgainWithTheSameArguments) {
    // The old probe ends with 0, the status seen here, and the one started again ends with 5. Both
    // log the same start line with a '|' before each argument, the empty one included.
    ASSERT_EQ(run_probe({"--flag", "two words", ""}, {"WEBSHELL_PROBE_LOG=" + log.string()}), 0);
    const std::string start = "start|" + probe + "|--flag|two words|";
    EXPECT_EQ(sorted_lines_once(log, 4), sorted({start, "end|0", start, "end|5"}));
}

// Inside an AppImage the running binary belongs to a mount that goes away with the process;
// the image file itself (replaced by an update) is what must start again.
TEST_F(RelaunchTest, AnAppImageStartsTheImageFile) {
    // The script logs "image" and its arguments, then runs the probe with them, so the log shows
    // the image file was started.
    const auto image =
        executable("program.AppImage",
                   "#!/bin/sh\nprintf 'image' >> \"$WEBSHELL_PROBE_LOG\"\n"
                   "for a in \"$@\"; do printf '|%s' \"$a\" >> \"$WEBSHELL_PROBE_LOG\"; done\n"
                   "echo >> \"$WEBSHELL_PROBE_LOG\"\nexec '" +
                       probe + "' \"$@\"\n");
    ASSERT_EQ(run_probe({"--flag"}, {"WEBSHELL_PROBE_LOG=" + log.string(),
                                     "APPIMAGE=" + image.string(), "APPDIR=" + probe_mount}),
              0);
    const std::string start = "start|" + probe + "|--flag";
    // Five lines: the old probe's start and end, the script's line, then the new probe's start and
    // end.
    EXPECT_EQ(sorted_lines_once(log, 5), sorted({start, "end|0", "image|--flag", start, "end|5"}));
}

// The old program ends only once the new one reports that it runs: one that ends first (here
// an image that exits at once) is reported to the page, and the old program goes on.
TEST_F(RelaunchTest, ANewProgramThatEndsBeforeItReportsIsAFailure) {
    // The image exits with 9 before any new program can report. The probe then logs the failure
    // and ends with 7.
    const auto image = executable("program.AppImage",
                                  "#!/bin/sh\necho image >> \"$WEBSHELL_PROBE_LOG\"\nexit 9\n");
    ASSERT_EQ(run_probe({}, {"WEBSHELL_PROBE_LOG=" + log.string(), "APPIMAGE=" + image.string(),
                             "APPDIR=" + probe_mount}),
              7);
    EXPECT_EQ(lines_of(log),
              (std::vector<std::string>{
                  "start|" + probe, "image",
                  "failed|the new version did not start (it exited with status 9)", "end|7"}));
}

// APPIMAGE and APPDIR are inherited by whatever an AppImage starts; a program that does not
// run from that mount starts itself again, not that image.
TEST_F(RelaunchTest, AnInheritedAppImageIsNotStarted) {
    // The inherited image would log "other", but APPDIR names a folder the probe is not in. The
    // probe starts its own binary, and no "other" line appears.
    const auto image =
        executable("other-tool.AppImage", "#!/bin/sh\necho other >> \"$WEBSHELL_PROBE_LOG\"\n");
    std::filesystem::create_directories(dir / "mount");
    ASSERT_EQ(run_probe({}, {"WEBSHELL_PROBE_LOG=" + log.string(), "APPIMAGE=" + image.string(),
                             "APPDIR=" + (dir / "mount").string()}),
              0);
    const std::string start = "start|" + probe;
    EXPECT_EQ(sorted_lines_once(log, 4), sorted({start, "end|0", start, "end|5"}));
}

// A program that cannot start (here an AppImage that is a text file) is reported to the page
// while the old program still runs, and the old program goes on.
TEST_F(RelaunchTest, AProgramThatCannotStartIsReportedAndTheOldOneGoesOn) {
    // A file with neither #! nor an executable format makes exec fail with ENOEXEC, whose text is
    // "Exec format error".
    const auto image = executable("broken.AppImage", "not a program\n");
    ASSERT_EQ(run_probe({}, {"WEBSHELL_PROBE_LOG=" + log.string(), "APPIMAGE=" + image.string(),
                             "APPDIR=" + probe_mount}),
              7);
    EXPECT_EQ(lines_of(log),
              (std::vector<std::string>{
                  "start|" + probe, "failed|cannot start " + image.string() + ": Exec format error",
                  "end|7"}));
}

// Each case spoils one field of an otherwise valid configuration and expects create to fail with a
// message containing the given text.
TEST(ShellCreate, RefusesABadConfiguration) {
    Config good;
    good.assets = webshell_test_assets();
    good.window.title = "t";
    struct Case {
        std::string_view name;
        void (*spoil)(Config&);
        std::string_view error;
    };
    for (const Case& c : std::vector<Case>{
             {"scheme", [](Config& k) { k.scheme = "https"; }, "invalid URI scheme"},
             {"scheme chars", [](Config& k) { k.scheme = "My App"; }, "invalid URI scheme"},
             {"entry", [](Config& k) { k.entry = "/missing.html"; },
              "not among the embedded assets"},
             {"csp", [](Config& k) { k.csp = "default-src 'self'\r\nX: y"; }, "control character"},
             {"size", [](Config& k) { k.window.width = 0; }, "invalid window size"},
             {"icon",
              [](Config& k) {
                  // 15 bytes where a 2×2 RGBA icon needs 16.
                  k.window.icon_width = 2;
                  k.window.icon_height = 2;
                  k.window.icon_rgba.assign(15, 0);
              },
              "icon"},
         }) {
        // A fresh copy per case, so one spoiled field never reaches the next case.
        Config bad = good;
        c.spoil(bad);
        auto shell = Shell::create(std::move(bad));
        ASSERT_FALSE(shell) << c.name;
        EXPECT_THAT(shell.error(), HasSubstr(c.error)) << c.name;
    }
}

}  // namespace
}  // namespace webshell
