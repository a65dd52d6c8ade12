#include "webshell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <sys/random.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "asset_response.hpp"
#include "bridge_protocol.hpp"
#include "csp.hpp"
#include "dialogs.hpp"
#include "outbound_queue.hpp"
#include "platform_ops.hpp"
#include "relaunch.hpp"
#include "webshell/updater.hpp"

namespace webshell {
namespace {

constexpr std::string_view own_host = "app";
constexpr std::string_view shell_target = "webshell";
constexpr std::string_view page_target = "webview";

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        const ssize_t n = getrandom(buffer.data() + filled, bytes - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    std::string text;
    for (unsigned char b : buffer) text += fmt::format("{:02x}", b);
    return text;
}

bool valid_scheme(std::string_view scheme) {
    if (scheme.empty() || !(scheme[0] >= 'a' && scheme[0] <= 'z')) return false;
    for (char c : scheme) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!ok) return false;
    }
    // Schemes the web engine handles itself cannot be taken over.
    static constexpr std::array<std::string_view, 12> reserved{
        "http",       "https", "file", "about", "data",     "blob",
        "javascript", "ws",    "wss",  "ftp",   "resource", "webkit"};
    for (std::string_view r : reserved) {
        if (scheme == r) return false;
    }
    return true;
}

std::expected<void, std::string> check_config(const Config& config) {
    if (!valid_scheme(config.scheme)) {
        return std::unexpected(fmt::format("invalid URI scheme `{}`", config.scheme));
    }
    if (!config.entry.starts_with('/')) {
        return std::unexpected(
            fmt::format("the entry page `{}` must start with '/'", config.entry));
    }
    if (!find_asset(config.assets, config.entry)) {
        return std::unexpected(
            fmt::format("the entry page {} is not among the embedded assets", config.entry));
    }
    if (auto csp = csp_header(config.csp, {}); !csp) return std::unexpected(csp.error());
    const WindowConfig& w = config.window;
    if (w.width <= 0 || w.height <= 0 || w.min_width < 0 || w.min_height < 0) {
        return std::unexpected(std::string("invalid window size"));
    }
    if (!w.icon_rgba.empty() &&
        (w.icon_width <= 0 || w.icon_height <= 0 ||
         w.icon_rgba.size() != static_cast<std::size_t>(w.icon_width) * w.icon_height * 4)) {
        return std::unexpected(std::string("the window icon is not width x height RGBA pixels"));
    }
    return {};
}

// The program's own arguments, for process.relaunch.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace

struct Shell::Impl {
    Config config;
    std::string page_prefix;  // "<scheme>://app/"
    std::string token = random_hex(16);
    std::string handler_name = "webshell" + random_hex(4);
    std::string receiver_name = "__webshell_" + random_hex(8);
    std::vector<std::string> argv = own_arguments();

    std::function<void(Invocation)> invoke_handler;
    std::function<void()> setup_hook;
    std::function<void()> destroyed_listener;
    std::function<std::optional<std::string>()> close_guard;
    std::function<void(LogLevel, std::string_view, std::string_view)> log_sink;

    // Reached from other threads through answers and events; outlives the Impl if needed.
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
    struct SignalWatch;
    std::vector<std::unique_ptr<SignalWatch>> signal_watches;

    explicit Impl(Config c) : config(std::move(c)) {
        page_prefix = fmt::format("{}://{}/", config.scheme, own_host);
        std::weak_ptr<Impl*> weak = self;
        queue = std::make_shared<OutboundQueue>([weak] {
            auto* hold = new std::shared_ptr<Impl*>(weak.lock());
            if (!*hold) {
                delete hold;
                return;
            }
            g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain_idle, hold,
                            [](gpointer p) { delete static_cast<std::shared_ptr<Impl*>*>(p); });
        });
        emit = make_emitter();
        UpdaterConfig updater_config = config.updater;
        if (updater_config.appimage.empty()) {
            if (auto image = running_appimage()) updater_config.appimage = image->string();
        }
        updater = std::make_unique<Updater>(std::move(updater_config), emit);
    }

    ~Impl() {
        updater.reset();  // stops its downloads before anything else goes
        *self = nullptr;
        queue->close();
        unwatch_signals();
        if (window) gtk_widget_destroy(window);
        if (context) g_object_unref(context);
    }

    void log(LogLevel level, std::string_view message) const {
        if (log_sink) {
            log_sink(level, shell_target, message);
            return;
        }
        static constexpr std::array<const char*, 5> names{"ERROR", "WARN", "INFO", "DEBUG",
                                                          "TRACE"};
        std::fprintf(stderr, "[%s][%s] %.*s\n", std::string(shell_target).c_str(),
                     names[static_cast<int>(level)], static_cast<int>(message.size()),
                     message.data());
    }

    bool is_own_uri(const char* uri) const {
        return uri && std::string_view(uri).starts_with(page_prefix);
    }

    // ---- deliveries to the page ----

    static gboolean drain_idle(gpointer data) {
        Impl* impl = **static_cast<std::shared_ptr<Impl*>*>(data);
        if (impl) impl->drain();
        return G_SOURCE_REMOVE;
    }

    // One delivery at a time: the next waits until the page has run this one, so whatever
    // arrives meanwhile (a burst of events while the page renders) goes in one script call.
    // The completion always comes, also when the page goes away; should it not, a delivery
    // counts as done after a while all the same, so nothing stalls. Order holds either way:
    // the view runs scripts in the order it gets them.
    struct Delivery {
        std::shared_ptr<Impl*> impl;
        std::uint64_t number;
    };
    static constexpr guint delivery_overdue_ms = 2000;
    std::optional<std::uint64_t> in_flight;  // GTK thread only
    std::uint64_t deliveries = 0;
    guint overdue_timer = 0;

    void drain() {
        std::vector<std::string> messages = queue->take_all();
        if (messages.empty()) return;
        if (!view) {
            // Nowhere to go: drop the lot and leave the queue idle.
            while (queue->delivered()) queue->take_all();
            return;
        }
        const std::string script = delivery_script(receiver_name, messages);
        in_flight = ++deliveries;
        webkit_web_view_evaluate_javascript(
            view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            &Impl::on_delivered, new Delivery{self, *in_flight});
        overdue_timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, delivery_overdue_ms, &Impl::on_delivery_overdue,
            new Delivery{self, *in_flight}, [](gpointer p) { delete static_cast<Delivery*>(p); });
    }

    void delivery_done(std::uint64_t number) {
        if (in_flight != number) return;  // given up on earlier; a later one is in flight
        in_flight.reset();
        if (overdue_timer != 0) g_source_remove(overdue_timer);
        overdue_timer = 0;
        if (queue->delivered()) drain();
    }

    static void on_delivered(GObject* source, GAsyncResult* result, gpointer data) {
        const std::unique_ptr<Delivery> delivery(static_cast<Delivery*>(data));
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
            g_object_unref(value);
        if (error) g_error_free(error);
        if (Impl* impl = *delivery->impl) impl->delivery_done(delivery->number);
    }

    static gboolean on_delivery_overdue(gpointer data) {
        const auto* delivery = static_cast<Delivery*>(data);
        if (Impl* impl = *delivery->impl) {
            impl->overdue_timer = 0;  // this source ends now
            impl->delivery_done(delivery->number);
        }
        return G_SOURCE_REMOVE;
    }

    Invocation::Answer answer_to(ReplyAddress to) const {
        return [queue = queue, to = std::move(to)](bool ok, Json value) {
            queue->push(reply_message(to, ok, value));
        };
    }

    bool page_listens(std::string_view event) const {
        std::lock_guard lock(*listen_mutex);
        return listened->contains(std::string(event));
    }

    // Holds only the shared parts, so it works from any thread, even after the Impl is gone.
    std::function<void(std::string_view, const Json&)> make_emitter() const {
        return [queue = queue, mutex = listen_mutex, listened = listened](std::string_view event,
                                                                          const Json& payload) {
            if (!valid_event_name(event)) return;
            {
                std::lock_guard lock(*mutex);
                if (!listened->contains(std::string(event))) return;
            }
            queue->push(event_message(event, payload));
        };
    }

    void emit_event(std::string_view event, const Json& payload) { emit(event, payload); }

    std::function<void(std::string_view, const Json&)> emit;  // set once the queue exists
    // The page's updater operations; set once emit exists.
    std::unique_ptr<Updater> updater;

    // ---- closing ----

    // The host's guard decides; its refusal text is returned.
    std::optional<std::string> close_refusal() {
        if (!close_guard) return std::nullopt;
        std::optional<std::string> refusal;
        try {
            refusal = close_guard();
        } catch (const std::exception& e) {
            refusal = fmt::format("close guard failed: {}", e.what());
        } catch (...) {
            refusal = std::string("close guard failed");
        }
        if (refusal) log(LogLevel::Warn, fmt::format("closing refused: {}", *refusal));
        return refusal;
    }

    // Destroys the window on the next turn of the loop, after pending deliveries.
    void destroy_window_soon() {
        auto* hold = new std::shared_ptr<Impl*>(self);
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                Impl* impl = **static_cast<std::shared_ptr<Impl*>*>(data);
                if (impl && impl->window) gtk_widget_destroy(impl->window);
                return G_SOURCE_REMOVE;
            },
            hold, [](gpointer p) { delete static_cast<std::shared_ptr<Impl*>*>(p); });
    }

    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        // The page decides (it may ask the operator first) when it listens for the request;
        // a page that never loaded cannot, and the shell closes through the guard itself.
        if (impl->page_listens(close_requested_event)) {
            impl->emit_event(close_requested_event, nullptr);
            return TRUE;
        }
        return impl->close_refusal() ? TRUE : FALSE;
    }

    static void on_destroy(GtkWidget*, gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        impl->window = nullptr;
        impl->view = nullptr;
        if (impl->destroyed_listener) {
            try {
                impl->destroyed_listener();
            } catch (const std::exception& e) {
                impl->log(LogLevel::Error,
                          fmt::format("window-destroyed listener failed: {}", e.what()));
            } catch (...) {
                impl->log(LogLevel::Error, "window-destroyed listener failed");
            }
        }
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    // window.close() in the page's script or a WebDriver client closing the window.
    static void on_view_close(WebKitWebView*, gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        if (!impl->close_refusal()) impl->destroy_window_soon();
    }

    struct SignalWatch {
        Impl* impl;
        int signo;
        guint source;
    };

    // SIGINT, SIGTERM, SIGHUP close the window like the window manager would, so the host
    // tears down in order. If the guard refuses, the next such signal takes its default action.
    static gboolean on_unix_signal(gpointer data) {
        auto* watch = static_cast<SignalWatch*>(data);
        Impl* impl = watch->impl;
        if (impl->close_refusal()) {
            impl->log(LogLevel::Warn, "a second signal ends the program at once");
            watch->source = 0;
            return G_SOURCE_REMOVE;
        }
        impl->exit_code = 128 + watch->signo;
        impl->destroy_window_soon();
        return G_SOURCE_CONTINUE;
    }

    void watch_signals() {
        for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
            auto watch = std::make_unique<SignalWatch>(SignalWatch{this, signo, 0});
            watch->source = g_unix_signal_add(signo, &Impl::on_unix_signal, watch.get());
            signal_watches.push_back(std::move(watch));
        }
    }

    void unwatch_signals() {
        for (auto& watch : signal_watches) {
            if (watch->source) g_source_remove(watch->source);
        }
        signal_watches.clear();
    }

    // ---- the page's requests ----

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        if (!impl->view) return;
        const char* uri = webkit_web_view_get_uri(impl->view);
        if (!impl->is_own_uri(uri)) {
            impl->log(LogLevel::Warn,
                      fmt::format("ignored a bridge message from {}", uri ? uri : "(none)"));
            return;
        }
        // The page posts JSON text, which WebKit hands over as UTF-8. A lone surrogate in the
        // text itself would cut it short there (the page's JSON.stringify escapes them, so none
        // is); a cut message is still answered from the address ahead of the cut.
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        std::unique_ptr<char, decltype(&g_free)> text(
            value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr, g_free);
        if (!text) {
            impl->log(LogLevel::Warn, "ignored a bridge message that is not text");
            return;
        }

        auto request = parse_request(text.get(), impl->token);
        if (!request) {
            impl->log(LogLevel::Warn,
                      fmt::format("bad bridge message: {}", request.error().message));
            if (request.error().reply_to) {
                impl->queue->push(
                    reply_message(*request.error().reply_to, false, request.error().message));
            }
            return;
        }
        impl->handle(std::move(*request));
    }

    void handle(BridgeRequest request) {
        switch (request.kind) {
            case RequestKind::Invoke: {
                Invocation call(std::move(request.name), std::move(request.args),
                                answer_to(std::move(request.from)));
                if (!invoke_handler) {
                    call.reject(fmt::format("unknown command `{}`", call.command()));
                    return;
                }
                try {
                    invoke_handler(call);
                } catch (const std::exception& e) {
                    call.reject(fmt::format("command `{}` failed: {}", call.command(), e.what()));
                } catch (...) {
                    call.reject(fmt::format("command `{}` failed", call.command()));
                }
                return;
            }
            case RequestKind::Listen: {
                {
                    std::lock_guard lock(*listen_mutex);
                    ++(*listened)[request.name];
                }
                Invocation(request.name, {}, answer_to(request.from)).resolve(nullptr);
                return;
            }
            case RequestKind::Unlisten: {
                std::lock_guard lock(*listen_mutex);
                auto it = listened->find(request.name);
                if (it != listened->end() && --it->second <= 0) listened->erase(it);
                return;
            }
            case RequestKind::Platform:
                platform(
                    Invocation(request.name, std::move(request.args), answer_to(request.from)));
                return;
        }
    }

    // Everything the page asks of the desktop, each behind its permission.
    void platform(Invocation call) {
        const auto op = parse_operation(call.command());
        if (!op) {
            call.reject(fmt::format("unknown operation `{}`", call.command()));
            return;
        }
        if (auto denied = check_permission(config.permissions, *op)) {
            call.reject(*denied);
            return;
        }
        GtkWindow* parent = window ? GTK_WINDOW(window) : nullptr;
        switch (*op) {
            case Operation::DialogOpen:
            case Operation::DialogSave: {
                auto options = parse_file_dialog_args(call.args());
                if (!options) return call.reject(options.error());
                show_file_dialog(parent, *op == Operation::DialogSave, *options, std::move(call));
                return;
            }
            case Operation::DialogMessage:
            case Operation::DialogAsk: {
                auto options = parse_message_dialog_args(call.args());
                if (!options) return call.reject(options.error());
                show_message_dialog(parent, *op == Operation::DialogAsk, *options,
                                    config.product_name, std::move(call));
                return;
            }
            case Operation::OpenerOpenUrl: {
                auto url = parse_open_url_args(call.args(), config.permissions.opener_schemes);
                if (!url) return call.reject(url.error());
                open_url(*url, std::move(call));
                return;
            }
            case Operation::LogWrite: {
                auto record = parse_log_write_args(call.args());
                if (!record) return call.reject(record.error());
                if (log_sink) {
                    log_sink(record->level, page_target, record->message);
                } else {
                    std::fprintf(stderr, "[%s] %s\n", std::string(page_target).c_str(),
                                 record->message.c_str());
                }
                call.resolve(nullptr);
                return;
            }
            case Operation::UpdaterCheck:
                return updater->check(std::move(call));
            case Operation::UpdaterDownloadAndInstall:
                return updater->download_and_install(std::move(call));
            case Operation::UpdaterClose:
                return updater->close(std::move(call));
            case Operation::WindowClose:
            case Operation::ProcessExit:
            case Operation::ProcessRelaunch: {
                int code = 0;
                if (*op == Operation::ProcessExit) {
                    auto parsed = parse_exit_args(call.args());
                    if (!parsed) return call.reject(parsed.error());
                    code = *parsed;
                }
                if (auto refusal = close_refusal()) return call.reject(*refusal);
                if (*op == Operation::ProcessExit) exit_code = code;
                if (*op == Operation::ProcessRelaunch) {
                    // The new program starts before this one ends, so a program that cannot
                    // start is reported to the page, and this one goes on.
                    if (auto started = start_again(); !started) {
                        log(LogLevel::Error, fmt::format("relaunch failed: {}", started.error()));
                        return call.reject(started.error());
                    }
                }
                call.resolve(nullptr);
                destroy_window_soon();
                return;
            }
        }
    }

    // ---- the asset scheme ----

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        AssetResponse response = impl->is_own_uri(uri)
                                     ? asset_response(impl->config.assets, path ? path : "",
                                                      impl->config.entry, impl->config.csp)
                                     : text_response(404, "not found");
        if (response.status != 200) {
            impl->log(response.status == 404 ? LogLevel::Debug : LogLevel::Error,
                      fmt::format("{} {}", response.status, uri ? uri : ""));
        }

        auto* body = new std::vector<std::uint8_t>(std::move(response.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            body->data(), body->size(),
            [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* reply =
            webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
        webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
        webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        if (response.csp) {
            soup_message_headers_append(headers, "Content-Security-Policy", response.csp->c_str());
        }
        webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, reply);
        g_object_unref(reply);
        g_object_unref(stream);
        g_bytes_unref(bytes);
    }

    // ---- the web view ----

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && impl->is_own_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            impl->log(LogLevel::Info,
                      fmt::format("blocked navigation to {}", uri ? uri : "(none)"));
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
        return nullptr;  // no second window
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // A new document starts without listeners.
        Impl* impl = static_cast<Impl*>(data);
        std::lock_guard lock(*impl->listen_mutex);
        impl->listened->clear();
    }

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        impl->log(LogLevel::Error, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                       ? "the web page ran out of memory"
                                       : "the web page process ended unexpectedly");
        std::lock_guard lock(*impl->listen_mutex);
        impl->listened->clear();
    }

    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request,
                                          gpointer) {
        webkit_permission_request_deny(request);
        return TRUE;
    }

    // Keeps editing and copying entries; drops those that navigate, open or download.
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
        static constexpr std::array<WebKitContextMenuAction, 16> dropped{
            WEBKIT_CONTEXT_MENU_ACTION_GO_BACK,
            WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
            WEBKIT_CONTEXT_MENU_ACTION_STOP,
            WEBKIT_CONTEXT_MENU_ACTION_RELOAD,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW,
            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
            WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
            WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT,
        };
        std::vector<WebKitContextMenuItem*> remove;
        bool useful = false;
        for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
            auto* item = static_cast<WebKitContextMenuItem*>(l->data);
            const WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
            if (std::ranges::find(dropped, action) != dropped.end()) {
                remove.push_back(item);
            } else if (!webkit_context_menu_item_is_separator(item)) {
                useful = true;
            }
        }
        if (!useful) return TRUE;  // nothing left worth a menu
        for (WebKitContextMenuItem* item : remove) webkit_context_menu_remove(menu, item);
        return FALSE;
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
        Impl* impl = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, impl->config.product_name.c_str());
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(impl->config.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_automation_create_view),
                         impl);
        impl->log(LogLevel::Info, "automation session started");
    }

    // The session drives the one window's view; it never gets a second one.
    static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<Impl*>(data)->view;
    }

    void build_window() {
        WebKitWebsiteDataManager* data_manager = nullptr;
        if (config.data_dir.empty()) {
            data_manager = webkit_website_data_manager_new_ephemeral();
        } else {
            const std::string data_dir = config.data_dir.string();
            const std::string cache_dir = (config.data_dir / "cache").string();
            data_manager =
                webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                "base-cache-directory", cache_dir.c_str(), nullptr);
        }
        context = webkit_web_context_new_with_website_data_manager(data_manager);
        g_object_unref(data_manager);
        // One page of our own: no back-forward cache, little memory cache.
        webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        webkit_web_context_register_uri_scheme(context, config.scheme.c_str(),
                                               &Impl::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                    config.scheme.c_str());
        if (config.automation) {
            webkit_web_context_set_automation_allowed(context, TRUE);
            g_signal_connect(context, "automation-started",
                             G_CALLBACK(&Impl::on_automation_started), this);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string signal = "script-message-received::" + handler_name;
        g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_script_message), this);
        webkit_user_content_manager_register_script_message_handler(content, handler_name.c_str());
        const std::string source = bridge_script(token, handler_name, receiver_name);
        const std::string pattern = page_prefix + "*";
        const char* allow[] = {pattern.c_str(), nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        if (!config.accelerated_compositing) {
            webkit_settings_set_hardware_acceleration_policy(
                settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation",
                                            config.automation ? TRUE : FALSE, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), this);
        g_signal_connect(view, "create", G_CALLBACK(&Impl::on_create), this);
        g_signal_connect(view, "close", G_CALLBACK(&Impl::on_view_close), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), this);
        g_signal_connect(view, "web-process-terminated",
                         G_CALLBACK(&Impl::on_web_process_terminated), this);
        g_signal_connect(view, "permission-request", G_CALLBACK(&Impl::on_permission_request),
                         this);
        g_signal_connect(view, "context-menu", G_CALLBACK(&Impl::on_context_menu), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        const WindowConfig& w = config.window;
        gtk_window_set_title(GTK_WINDOW(window), w.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
        if (w.min_width > 0 || w.min_height > 0) {
            GdkGeometry hints{};
            hints.min_width = w.min_width;
            hints.min_height = w.min_height;
            gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        if (!w.icon_rgba.empty()) {
            GBytes* pixels = g_bytes_new(w.icon_rgba.data(), w.icon_rgba.size());
            GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(
                pixels, GDK_COLORSPACE_RGB, TRUE, 8, w.icon_width, w.icon_height, w.icon_width * 4);
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
            g_bytes_unref(pixels);
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete_event), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Impl::on_destroy), this);
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(GTK_WIDGET(view));
    }

    // Starts the program again beside this one, which then ends as for process.exit(0).
    std::expected<void, std::string> start_again() {
        // An AppImage runs from a mount that goes with it; start the image file itself, which
        // an update has replaced.
        const std::filesystem::path program =
            running_appimage().value_or(std::filesystem::path("/proc/self/exe"));
        std::fflush(nullptr);
        auto started = start_program(program, argv);
        if (!started) return std::unexpected(started.error());
        log(LogLevel::Info, fmt::format("started the program again ({}) as process {}",
                                        program.string(), *started));
        return {};
    }
};

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(Config config) {
    if (auto ok = check_config(config); !ok) return std::unexpected(ok.error());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        if ((!display || !*display) && (!wayland || !*wayland)) {
            return std::unexpected(
                std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
        }
        return std::unexpected(
            fmt::format("cannot open the display {}", display && *display ? display : wayland));
    }
    // GLib takes the application name once per process.
    static std::once_flag named;
    std::call_once(named, [&] {
        if (!config.product_name.empty()) g_set_application_name(config.product_name.c_str());
    });
    return std::unique_ptr<Shell>(new Shell(std::make_unique<Impl>(std::move(config))));
}

void Shell::on_invoke(std::function<void(Invocation)> handler) {
    impl_->invoke_handler = std::move(handler);
}

void Shell::on_setup(std::function<void()> hook) {
    impl_->setup_hook = std::move(hook);
}

void Shell::on_window_destroyed(std::function<void()> listener) {
    impl_->destroyed_listener = std::move(listener);
}

void Shell::set_close_guard(std::function<std::optional<std::string>()> guard) {
    impl_->close_guard = std::move(guard);
}

void Shell::set_log_sink(std::function<void(LogLevel, std::string_view, std::string_view)> sink) {
    impl_->log_sink = std::move(sink);
}

void Shell::emit(std::string event, Json payload) {
    impl_->emit_event(event, payload);
}

bool Shell::listens(std::string_view event) const {
    return impl_->page_listens(event);
}

std::function<void(std::string, Json)> Shell::emitter() const {
    return
        [emit = impl_->make_emitter()](std::string event, Json payload) { emit(event, payload); };
}

void Shell::post(std::function<void()> task) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

int Shell::run() {
    Impl& impl = *impl_;
    if (impl.ran) {
        impl.log(LogLevel::Error, "the shell runs only once");
        return 1;
    }
    impl.ran = true;
    impl.build_window();
    impl.watch_signals();
    if (impl.setup_hook) impl.setup_hook();
    const std::string uri =
        fmt::format("{}://{}{}", impl.config.scheme, own_host, impl.config.entry);
    webkit_web_view_load_uri(impl.view, uri.c_str());
    gtk_main();
    impl.unwatch_signals();
    impl.queue->close();
    return impl.exit_code;
}

}  // namespace webshell
