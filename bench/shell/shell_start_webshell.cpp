// Start-up of a program built on webshell: from process start to the page's first
// get_connection call, and the memory after start (see bench/shell_start.sh).
#include <glib.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

#include "measure.hpp"
#include "webshell/shell.hpp"
#include BENCH_ASSETS_HEADER

int main() {
    webshell::Config config;
    config.product_name = "Start-up benchmark";
    config.version = "1.0.0";
    config.window.title = "Start-up benchmark";
    config.window.width = 1400;
    config.window.height = 900;
    config.window.min_width = 1100;
    config.window.min_height = 700;
    config.csp =
        "default-src 'self'; connect-src 'self'; script-src 'self'; "
        "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; font-src 'self' data:";
    config.assets = BENCH_ASSETS();
    config.scheme = "bench";
    config.permissions.log = true;

    auto shell = webshell::Shell::create(std::move(config));
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        return 1;
    }
    // Set by the first get_connection only, so a page that calls it again schedules no second
    // report; the handler captures it by reference, so it must outlive the shell's run loop.
    bool measured = false;
    (*shell)->on_invoke([&](webshell::Invocation call) {
        const std::string& command = call.command();
        // This block does not return: the first get_connection still falls through to the answers
        // below and is resolved like every later one.
        if (command == "get_connection" && !measured) {
            measured = true;
            const long long first_call = bench::realtime_ns();
            // The callback is a captureless lambda passed as a plain function pointer, so the
            // timestamp travels through the data pointer as a heap copy, which the callback frees.
            g_timeout_add(
                bench::settle_ms(),
                [](gpointer data) -> gboolean {
                    bench::report(*static_cast<long long*>(data));
                    delete static_cast<long long*>(data);
                    // Returning G_SOURCE_REMOVE makes the timeout fire once, so the report prints
                    // once before the GTK main loop is asked to quit.
                    gtk_main_quit();
                    return G_SOURCE_REMOVE;
                },
                new long long(first_call));
        }
        // What a backend with no tester answers.
        if (command == "get_connection")
            call.resolve(nullptr);
        else if (command == "list_ports")
            call.resolve(webshell::Json::array());
        else if (command == "update_check_policy")
            call.resolve("none");
        else if (command == "firmware_info")
            call.resolve(webshell::Json::object());
        else
            call.reject("device is not connected");
    });
    return (*shell)->run();
}
