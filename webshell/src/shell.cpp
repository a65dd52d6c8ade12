/*
 * Checks a Config, starts GTK and builds the shell's Impl, which draws fresh random names and
 * keys, the scheme prefix, the program's arguments, an outbound queue and an updater. The Shell
 * setters store host callbacks in the Impl. emit, emitter and post reach the page or the main loop
 * only through the queue or post_if_alive. post_if_alive is the way work from other threads
 * reaches the GTK thread, and it checks the shared self pointer that the destructor clears. run
 * builds the window, watches signals, calls the setup hook, loads the entry page over the custom
 * scheme and blocks in gtk_main until the window goes.
 */
#include "webshell/shell.hpp"

#include <sys/random.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "csp.hpp"
#include "log_fallback.hpp"
#include "relaunch.hpp"
#include "shell_impl.hpp"

namespace webshell {
namespace {

// getrandom may fill fewer bytes than asked or fail (n <= 0), so the loop keeps asking until every
// byte is set. Each byte becomes two hex digits, so random_hex(16) yields 32 characters.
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

// The first character must be a lowercase letter, and the rest lowercase letters, digits, '+', '-'
// or '.'. For example "myapp" passes, while "MyApp", "2app" and "https" fail.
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

// The checks run in order and the first failure's message is returned. csp_header is called with
// an empty second argument only to see that the policy builds.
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
    // Width and height must be positive, while minimums may be zero.
    if (w.width <= 0 || w.height <= 0 || w.min_width < 0 || w.min_height < 0) {
        return std::unexpected(std::string("invalid window size"));
    }
    // An icon, when given, must be exactly width x height x 4 bytes: a 16x16 icon needs 1024.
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
    // Arguments are NUL-separated, and the NUL after the last one leaves start at size, so
    // "a\0b\0" gives {"a", "b"} with no empty tail entry.
    while (start < all.size()) {
        std::size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

}  // namespace

Shell::Impl::Impl(Config c)
    : config(std::move(c)),
      page_prefix(fmt::format("{}://{}/", config.scheme, own_host)),
      token(random_hex(16)),
      handler_name("webshell" + random_hex(4)),
      receiver_name("__webshell_" + random_hex(8)),
      delivery_key(random_hex(16)),
      argv(own_arguments()),
      ready_fd(claim_ready_descriptor()) {
    // The queue's wake-up may come from any thread. It only posts drain to the GTK thread, and
    // only while the Impl lives.
    std::weak_ptr<Impl*> weak = self;
    queue = std::make_shared<OutboundQueue>([weak] {
        // The queue is the Impl's own, so it holds the Impl weakly.
        if (auto alive = weak.lock())
            post_if_alive(std::move(alive), [](Impl& impl) { impl.drain(); });
    });
    // emit captures the queue, so it must come after it, and the updater needs emit.
    emit = make_emitter();
    UpdaterConfig updater_config = config.updater;
    // With no AppImage configured, the running AppImage is used if there is one. Otherwise
    // process.relaunch starts /proc/self/exe.
    if (updater_config.appimage.empty()) {
        if (auto image = running_appimage()) updater_config.appimage = image->string();
    }
    relaunch_program = updater_config.appimage.empty()
                           ? std::filesystem::path("/proc/self/exe")
                           : std::filesystem::path(updater_config.appimage);
    updater = std::make_unique<Updater>(std::move(updater_config), emit);
}

Shell::Impl::~Impl() {
    relaunch_wait = {};  // stops a wait for a new program, which may put back an AppImage
    updater.reset();     // stops its downloads before anything else goes
    close_ready_fd();
    *self = nullptr;
    queue->close();
    unwatch_signals();
    if (window) gtk_widget_destroy(window);
    if (context) g_object_unref(context);
}

void Shell::Impl::log(LogLevel level, std::string_view message) const {
    if (log_sink) {
        log_sink(level, shell_target, message);
    } else {
        log_to_stderr(level, shell_target, message);
    }
}

bool Shell::Impl::is_own_uri(const char* uri) const {
    return uri && std::string_view(uri).starts_with(page_prefix);
}

// Posted keeps the shared self alive until the idle source runs. The destroy notify frees Posted
// whether or not the work ran, and the work runs only if *self is still non-null then.
void Shell::Impl::post_if_alive(std::shared_ptr<Impl*> self, std::function<void(Impl&)> work) {
    struct Posted {
        std::shared_ptr<Impl*> self;
        std::function<void(Impl&)> work;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* posted = static_cast<Posted*>(data);
            if (Impl* impl = *posted->self) posted->work(*impl);
            return G_SOURCE_REMOVE;
        },
        new Posted{std::move(self), std::move(work)},
        [](gpointer data) { delete static_cast<Posted*>(data); });
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Shell::~Shell() = default;

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(Config config) {
    // The config is checked before GTK starts, so a bad config fails without touching the display.
    if (auto ok = check_config(config); !ok) return std::unexpected(ok.error());
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        // The message tells a missing display variable from a display that could not be opened,
        // and names DISPLAY over WAYLAND_DISPLAY when both are set.
        if ((!display || !*display) && (!wayland || !*wayland)) {
            return std::unexpected(
                std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set"));
        }
        return std::unexpected(
            fmt::format("cannot open the display {}", display && *display ? display : wayland));
    }
    // GLib takes the application name once per process.
    static std::once_flag named;
    // Only the first Shell's product name is ever applied. A first call with an empty name still
    // uses up the flag.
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

// hand_over gets a done callback to go on with the relaunch, and take_back runs when the relaunch
// fails.
void Shell::on_relaunch(std::function<void(std::function<void()> done)> hand_over,
                        std::function<void()> take_back) {
    impl_->relaunch_hand_over = std::move(hand_over);
    impl_->relaunch_take_back = std::move(take_back);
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

// The wrapped emitter holds only the shared queue and listen set, so it can be kept and called
// from other threads after the Shell is gone. Events the page does not listen for are dropped.
std::function<void(std::string, Json)> Shell::emitter() const {
    return
        [emit = impl_->make_emitter()](std::string event, Json payload) { emit(event, payload); };
}

void Shell::post(std::function<void()> task) {
    // The task is dropped unrun if the Shell is destroyed before the loop reaches it.
    Impl::post_if_alive(impl_->self, [task = std::move(task)](Impl&) { task(); });
}

int Shell::run() {
    Impl& impl = *impl_;
    // A second run logs an error and returns 1 without touching the window.
    if (impl.ran) {
        impl.log(LogLevel::Error, "the shell runs only once");
        return 1;
    }
    impl.ran = true;
    // The window exists before signals are watched and before the setup hook runs, and the page
    // loads only after the hook.
    impl.build_window();
    impl.watch_signals();
    if (impl.setup_hook) impl.setup_hook();
    const std::string uri =
        fmt::format("{}://{}{}", impl.config.scheme, own_host, impl.config.entry);
    webkit_web_view_load_uri(impl.view, uri.c_str());
    gtk_main();
    impl.unwatch_signals();
    impl.queue->close();
    // Stays 0 unless a signal closed the window, which sets 128 + signo, so SIGTERM (15) gives
    // 143.
    return impl.exit_code;
}

}  // namespace webshell
