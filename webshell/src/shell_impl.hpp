#pragma once
// The shell's implementation, shared by its parts: delivery to the page (shell_delivery.cpp),
// closing and signals (shell_closing.cpp), the page's requests (shell_requests.cpp), starting
// the program again (shell_relaunch.cpp), the asset scheme (shell_assets.cpp), the web view's
// policy (shell_view.cpp) and building the window (shell_window.cpp). Everything here runs on the
// GTK thread unless it says otherwise.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge_protocol.hpp"
#include "outbound_queue.hpp"
#include "webshell/shell.hpp"
#include "webshell/updater.hpp"

namespace webshell {

inline constexpr std::string_view own_host = "app";
inline constexpr std::string_view shell_target = "webshell";
inline constexpr std::string_view page_target = "webview";

struct Shell::Impl {
    Config config;
    std::string page_prefix;  // "<scheme>://app/"
    std::string token;
    std::string handler_name;
    std::string receiver_name;
    std::string delivery_key;       // what the page's receiver requires with every delivery
    std::vector<std::string> argv;  // the program's own, for process.relaunch
    // What process.relaunch starts: the AppImage the updater replaces, else this executable.
    std::filesystem::path relaunch_program;

    std::function<void(Invocation)> invoke_handler;
    std::function<void()> setup_hook;
    std::function<void()> destroyed_listener;
    std::function<std::optional<std::string>()> close_guard;
    std::function<void(std::function<void()>)> relaunch_hand_over;
    std::function<void()> relaunch_take_back;
    std::function<void(LogLevel, std::string_view, std::string_view)> log_sink;

    // Reached from other threads through answers and events; outlives the Impl if needed, and
    // then points nowhere.
    std::shared_ptr<Impl*> self = std::make_shared<Impl*>(this);
    std::shared_ptr<OutboundQueue> queue;
    std::shared_ptr<std::mutex> listen_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::unordered_map<std::string, int>> listened =
        std::make_shared<std::unordered_map<std::string, int>>();

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
    bool ran = false;
    int exit_code = 0;
    struct SignalWatch {
        Impl* impl;
        int signo;
        guint source;
    };
    std::vector<std::unique_ptr<SignalWatch>> signal_watches;

    std::function<void(std::string_view, const Json&)> emit;  // set once the queue exists
    // The page's updater operations; set once emit exists.
    std::unique_ptr<Updater> updater;

    explicit Impl(Config c);
    ~Impl();

    void log(LogLevel level, std::string_view message) const;
    bool is_own_uri(const char* uri) const;

    // ---- deliveries to the page (shell_delivery.cpp) ----

    struct Delivery;
    static constexpr guint delivery_overdue_ms = 2000;
    std::optional<std::uint64_t> in_flight;
    std::uint64_t deliveries = 0;
    guint overdue_timer = 0;

    void drain();
    void delivery_done(std::uint64_t number);
    static void on_delivered(GObject* source, GAsyncResult* result, gpointer data);
    static gboolean on_delivery_overdue(gpointer data);
    Invocation::Answer answer_to(ReplyAddress to) const;
    bool page_listens(std::string_view event) const;
    // Holds only the shared parts, so it works from any thread, even after the Impl is gone.
    std::function<void(std::string_view, const Json&)> make_emitter() const;
    void emit_event(std::string_view event, const Json& payload) { emit(event, payload); }

    // ---- closing and signals (shell_closing.cpp) ----

    std::optional<std::string> close_refusal();
    void destroy_window_soon();
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data);
    static void on_destroy(GtkWidget*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);
    static gboolean on_unix_signal(gpointer data);
    void watch_signals();
    void unwatch_signals();

    // ---- the page's requests (shell_requests.cpp) ----

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data);
    void handle(BridgeRequest request);
    void platform(Invocation call);

    // ---- starting the program again (shell_relaunch.cpp) ----

    // The old program's side: it waits for the new one to report that it runs.
    bool relaunching = false;
    std::jthread relaunch_wait;  // stopped and joined before the updater goes
    struct RelaunchEnd {
        std::optional<std::string> failure;       // none: the new program runs
        std::optional<std::string> restore_note;  // what became of the AppImage kept
    };
    void relaunch(Invocation call);
    void start_relaunched(Invocation call);
    void relaunch_ended(Invocation call, RelaunchEnd end);
    RelaunchEnd failed_start(std::string failure);

    // The new program's side: it reports once its window is up and its page made a request.
    std::optional<int> ready_fd;  // from the program that started this one
    bool page_spoke = false;
    bool running_reported = false;
    gulong map_handler = 0;
    guint ready_watch = 0;
    void page_requested();
    void report_running();
    void program_runs();
    void close_ready_fd();
    static gboolean on_window_mapped(GtkWidget*, GdkEvent*, gpointer data);
    static gboolean on_ready_released(gint fd, GIOCondition, gpointer data);

    // ---- the asset scheme (shell_assets.cpp) ----

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);

    // ---- the web view's policy (shell_view.cpp) ----

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data);
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                          gpointer);
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data);
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data);

    // ---- the window (shell_window.cpp) ----

    void build_window();

    /// Runs `work` on the GTK thread on a later turn of the main loop if the shell that `self`
    /// points to still exists then; otherwise `work` is dropped unrun. Any thread.
    static void post_if_alive(std::shared_ptr<Impl*> self, std::function<void(Impl&)> work);
};

}  // namespace webshell
