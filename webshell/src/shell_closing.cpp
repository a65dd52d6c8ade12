#include "shell_impl.hpp"

#include <glib-unix.h>

#include <csignal>

#include <fmt/format.h>

namespace webshell {

// The host's guard decides, unless a relaunch waits; the refusal text is returned.
std::optional<std::string> Shell::Impl::close_refusal() {
    // Until the new program runs or has failed, this one must stay to put things back.
    if (relaunching) {
        log(LogLevel::Warn, "closing refused: the program is being started again");
        return std::string("the program is being started again");
    }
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
void Shell::Impl::destroy_window_soon() {
    post_if_alive(self, [](Impl& impl) {
        if (impl.window) gtk_widget_destroy(impl.window);
    });
}

gboolean Shell::Impl::on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    // The page decides (it may ask the operator first) when it listens for the request;
    // a page that never loaded cannot, and the shell closes through the guard itself.
    if (impl->page_listens(close_requested_event)) {
        impl->emit_event(close_requested_event, nullptr);
        return TRUE;
    }
    return impl->close_refusal() ? TRUE : FALSE;
}

void Shell::Impl::on_destroy(GtkWidget*, gpointer data) {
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
void Shell::Impl::on_view_close(WebKitWebView*, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    if (!impl->close_refusal()) impl->destroy_window_soon();
}

// SIGINT, SIGTERM, SIGHUP close the window like the window manager would, so the host
// tears down in order. If the guard refuses, the next such signal takes its default action.
gboolean Shell::Impl::on_unix_signal(gpointer data) {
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

void Shell::Impl::watch_signals() {
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
        auto watch = std::make_unique<SignalWatch>(SignalWatch{this, signo, 0});
        watch->source = g_unix_signal_add(signo, &Impl::on_unix_signal, watch.get());
        signal_watches.push_back(std::move(watch));
    }
}

void Shell::Impl::unwatch_signals() {
    for (auto& watch : signal_watches) {
        if (watch->source) g_source_remove(watch->source);
    }
    signal_watches.clear();
}

}  // namespace webshell
