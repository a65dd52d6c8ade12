#pragma once
// The desktop shell: one GTK window with a WebKit view showing the embedded page, and the
// window.__SHELL__ bridge between that page and the host program.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/config.hpp"
#include "webshell/invocation.hpp"
#include "webshell/json.hpp"

namespace webshell {

/// Page-side event sent when the window manager asks to close the window (payload null).
inline constexpr std::string_view close_requested_event = "shell://close-requested";

class Shell {
  public:
    /// Initialises GTK and checks the configuration; fails with a text (no display, bad
    /// configuration). Call on the thread that will run the loop.
    static std::expected<std::unique_ptr<Shell>, std::string> create(Config config);
    ~Shell();
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Install before run(). Handlers run on the GTK thread and must not block it.

    /// Called for every __SHELL__.invoke; the handler answers through the Invocation now or
    /// later, from any thread.
    void on_invoke(std::function<void(Invocation)> handler);
    /// Called once after the window has been created, before the page loads.
    void on_setup(std::function<void()> hook);
    /// Called when the window is destroyed, before run() returns.
    void on_window_destroyed(std::function<void()> listener);
    /// Consulted before the window closes or the process exits or relaunches at the page's or
    /// the window manager's request; a text keeps the window open and is the refusal.
    void set_close_guard(std::function<std::optional<std::string>()> guard);
    /// Around process.relaunch, once the guard allowed it. `hand_over` runs first, for the host
    /// to let go of what the new program must take over (a device it holds exclusively); it
    /// calls `done` (any thread, once) when it has, and the new program is started then. When
    /// the new program does not start, `take_back` runs and this program goes on.
    void on_relaunch(std::function<void(std::function<void()> done)> hand_over,
                     std::function<void()> take_back);
    /// Receives the page's log.write records (target "webview") and the shell's own (target
    /// "webshell"). Without a sink, records go to standard error.
    void set_log_sink(
        std::function<void(LogLevel, std::string_view target, std::string_view message)> sink);

    /// Sends an event to the page's listeners. Any thread; never waits for the GTK thread.
    /// Events and answers reach the page in the order they were given.
    void emit(std::string event, Json payload);
    /// Whether the page listens to `event` now; emit drops the events it does not. Any thread.
    bool listens(std::string_view event) const;
    /// The same as emit, as a callable that stays safe after the Shell is gone (events are then
    /// dropped): for threads that may outlive run().
    std::function<void(std::string event, Json payload)> emitter() const;
    /// Runs `task` on the GTK thread. Any thread. A task still pending when the Shell is
    /// destroyed is dropped unrun.
    void post(std::function<void()> task);

    /// Creates the window, loads the page and runs the GTK main loop until the window is gone.
    /// Returns 0, or the code given to process.exit. process.relaunch starts the program again
    /// (the AppImage it runs from, else its executable; the same arguments) beside this one and
    /// waits, bounded by Config::relaunch_timeout, for the new program to report that its window
    /// is up and its page has made a request; then this window closes and run() returns 0. A new
    /// program that cannot start, ends or stays silent (it is then stopped) fails the call, the
    /// AppImage an update replaced is put back, and this program goes on. Call once.
    int run();

  private:
    struct Impl;
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace webshell
