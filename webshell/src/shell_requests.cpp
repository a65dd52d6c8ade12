/*
 * Receives the page's bridge messages from WebKit, turns each into a request and answers it
 * through the shell's message queue. on_script_message checks the sender's address and parses the
 * text against the shell's token. handle then sorts requests into command invocations, listener
 * counts and platform operations. platform checks each operation against the configured
 * permissions before running a dialog, opener, log, updater or exit step. Most paths end in one
 * resolve or reject of an Invocation; a message that cannot be answered only gets a log line.
 */
#include "shell_impl.hpp"

#include <memory>

#include <fmt/format.h>

#include "dialogs.hpp"
#include "log_fallback.hpp"
#include "platform_ops.hpp"

namespace webshell {

void Shell::Impl::on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                    gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    // The view may already be gone while a message is still in flight, and without it there is no
    // address to check.
    if (!impl->view) return;
    const char* uri = webkit_web_view_get_uri(impl->view);
    // Only pages from the shell's own address may use the bridge; a message from any other page is
    // logged and dropped unanswered.
    if (!impl->is_own_uri(uri)) {
        impl->log(LogLevel::Warn,
                  fmt::format("ignored a bridge message from {}", uri ? uri : "(none)"));
        return;
    }
    // The page posts JSON text, which WebKit hands over as UTF-8. A lone surrogate in the
    // text itself would cut it short there (the page's JSON.stringify escapes them, so none
    // is); a cut message is still answered from the address ahead of the cut.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The string is owned here and freed with g_free whichever way the function returns.
    std::unique_ptr<char, decltype(&g_free)> text(
        value && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr, g_free);
    if (!text) {
        impl->log(LogLevel::Warn, "ignored a bridge message that is not text");
        return;
    }

    auto request = parse_request(text.get(), impl->token);
    if (!request) {
        impl->log(LogLevel::Warn, fmt::format("bad bridge message: {}", request.error().message));
        // When the request id could still be read before the fault, the page gets a failed answer
        // for it instead of none.
        if (request.error().reply_to) {
            impl->queue->push(
                reply_message(*request.error().reply_to, false, request.error().message));
        }
        return;
    }
    // handle decides the answer; page_requested runs after every well-formed message.
    impl->handle(std::move(*request));
    // A program started again reports that it runs once its page has spoken.
    impl->page_requested();
}

void Shell::Impl::handle(BridgeRequest request) {
    switch (request.kind) {
        case RequestKind::Invoke: {
            // The Invocation carries the answer address, so resolving or rejecting it answers the
            // page.
            Invocation call(std::move(request.name), std::move(request.args),
                            answer_to(std::move(request.from)));
            // With no handler installed, every command fails as unknown.
            if (!invoke_handler) {
                call.reject(fmt::format("unknown command `{}`", call.command()));
                return;
            }
            // A throwing handler still answers the page: the exception text becomes the rejection,
            // and anything not derived from std::exception gets a bare failure message.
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
                // Listeners are counted per event name, so two listens for the same name need two
                // unlistens before it is dropped.
                ++(*listened)[request.name];
            }
            // A listen is acknowledged with a null result; an unlisten gets no answer.
            Invocation(request.name, {}, answer_to(request.from)).resolve(nullptr);
            return;
        }
        case RequestKind::Unlisten: {
            std::lock_guard lock(*listen_mutex);
            auto it = listened->find(request.name);
            // An unlisten for a name that was never listened is ignored, and no entry stays in the
            // table once its count reaches zero.
            if (it != listened->end() && --it->second <= 0) listened->erase(it);
            return;
        }
        case RequestKind::Platform:
            platform(Invocation(request.name, std::move(request.args), answer_to(request.from)));
            return;
    }
}

// Everything the page asks of the desktop, each behind its permission.
void Shell::Impl::platform(Invocation call) {
    // Unknown operation names are refused before any permission check.
    const auto op = parse_operation(call.command());
    if (!op) {
        call.reject(fmt::format("unknown operation `{}`", call.command()));
        return;
    }
    // check_permission yields a refusal text when the configured permissions forbid this
    // operation, and nothing when they allow it.
    if (auto denied = check_permission(config.permissions, *op)) {
        call.reject(*denied);
        return;
    }
    // Dialogs are parented to the window while it still exists, and have no parent otherwise.
    GtkWindow* parent = window ? GTK_WINDOW(window) : nullptr;
    switch (*op) {
        case Operation::DialogOpen:
        case Operation::DialogSave: {
            auto options = parse_file_dialog_args(call.args());
            // Each parse helper returns either the options or a message to reject with, so nothing
            // is shown for bad arguments.
            if (!options) return call.reject(options.error());
            show_file_dialog(parent, *op == Operation::DialogSave, *options, std::move(call));
            return;
        }
        case Operation::DialogMessage:
        case Operation::DialogAsk: {
            auto options = parse_message_dialog_args(call.args());
            if (!options) return call.reject(options.error());
            show_message_dialog(parent, *op == Operation::DialogAsk, *options, config.product_name,
                                std::move(call));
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
            // Page log records go to the installed sink if there is one, else to standard error,
            // tagged with the page's target.
            if (log_sink) {
                log_sink(record->level, page_target, record->message);
            } else {
                log_to_stderr(record->level, page_target, record->message);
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
        case Operation::ProcessRelaunch:
            // This program ends only once the new one reports that it runs.
            return relaunch(std::move(call));
        case Operation::WindowClose:
        case Operation::ProcessExit: {
            int code = 0;
            if (*op == Operation::ProcessExit) {
                auto parsed = parse_exit_args(call.args());
                if (!parsed) return call.reject(parsed.error());
                code = *parsed;
            }
            // Arguments are checked before close_refusal, so a bad exit code is reported even when
            // closing would be refused; the exit code is stored only once the close is allowed.
            if (auto refusal = close_refusal()) return call.reject(*refusal);
            if (*op == Operation::ProcessExit) exit_code = code;
            // The answer goes out before the window is torn down, and the teardown is deferred
            // rather than done inside this call.
            call.resolve(nullptr);
            destroy_window_soon();
            return;
        }
    }
}

}  // namespace webshell
