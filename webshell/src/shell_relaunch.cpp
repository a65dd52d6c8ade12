#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "relaunch.hpp"
#include "shell_impl.hpp"

namespace webshell {
namespace {

// How long a new program that is stopped gets to end before it is killed.
constexpr std::chrono::milliseconds stop_grace{2000};

}  // namespace

// ---- the old program's side ----

// The host lets go of what the new program must take, then the new program starts.
void Shell::Impl::relaunch(Invocation call) {
    if (relaunching) {
        return call.reject(std::string("the program is already being started again"));
    }
    if (auto refusal = close_refusal()) return call.reject(*refusal);
    relaunching = true;
    if (!relaunch_hand_over) return start_relaunched(std::move(call));
    // Goes on once the host says so, from any thread; also if the host drops it unsaid, so that
    // a lost hand-over cannot leave the window refusing to close.
    class HandedOver {
      public:
        HandedOver(std::shared_ptr<Impl*> self, Invocation call)
            : self_(std::move(self)), call_(std::move(call)) {}
        ~HandedOver() { go(); }
        HandedOver(const HandedOver&) = delete;
        HandedOver& operator=(const HandedOver&) = delete;
        void go() {
            if (gone_.exchange(true)) return;
            post_if_alive(self_, [call = call_](Impl& impl) { impl.start_relaunched(call); });
        }

      private:
        std::shared_ptr<Impl*> self_;
        Invocation call_;
        std::atomic<bool> gone_{false};
    };
    auto handed = std::make_shared<HandedOver>(self, call);
    try {
        relaunch_hand_over([handed] { handed->go(); });
    } catch (const std::exception& e) {
        log(LogLevel::Error, fmt::format("relaunch hand-over failed: {}", e.what()));
        handed->go();
    } catch (...) {
        log(LogLevel::Error, "relaunch hand-over failed");
        handed->go();
    }
}

// The AppImage an update replaced goes back, whatever made the new program fail.
Shell::Impl::RelaunchEnd Shell::Impl::failed_start(std::string failure) {
    RelaunchEnd end{std::move(failure), std::nullopt};
    auto restored = updater->restore_previous();
    if (!restored) {
        *end.failure += fmt::format("; {}", restored.error());
    } else if (*restored) {
        end.restore_note = "put the AppImage from before the update back";
    }
    return end;
}

// Started beside this program, which waits on a thread of its own, so the window stays alive.
void Shell::Impl::start_relaunched(Invocation call) {
    std::fflush(nullptr);
    auto started = StartedProgram::start(relaunch_program, argv);
    if (!started) return relaunch_ended(call, failed_start(started.error()));
    log(LogLevel::Info, fmt::format("started the program again ({}) as process {}; waiting for it "
                                    "to report that it runs",
                                    relaunch_program.string(), started->pid()));
    // The updater outlives the thread: the Impl joins it before the updater goes.
    relaunch_wait = std::jthread([self = self, call, program = std::move(*started),
                                  bound = config.relaunch_timeout,
                                  impl = this](std::stop_token stop) mutable {
        auto runs = program.wait(bound, stop_grace, stop);
        RelaunchEnd end;
        if (!runs) {
            end =
                impl->failed_start(fmt::format("the new version did not start ({})", runs.error()));
        }
        post_if_alive(self, [call, end = std::move(end)](Impl& alive) mutable {
            alive.relaunch_ended(call, std::move(end));
        });
    });
}

void Shell::Impl::relaunch_ended(Invocation call, RelaunchEnd end) {
    if (!end.failure) {
        log(LogLevel::Info, "the program started again runs; this one ends");
        call.resolve(nullptr);
        destroy_window_soon();
        return;
    }
    relaunching = false;
    log(LogLevel::Error, fmt::format("relaunch failed: {}", *end.failure));
    if (end.restore_note) log(LogLevel::Info, *end.restore_note);
    if (relaunch_take_back) {
        try {
            relaunch_take_back();
        } catch (const std::exception& e) {
            log(LogLevel::Error,
                fmt::format("taking back after the relaunch failed: {}", e.what()));
        } catch (...) {
            log(LogLevel::Error, "taking back after the relaunch failed");
        }
    }
    call.reject(*end.failure);
}

// ---- the new program's side ----

// The page made a request through its bridge: it is loaded and its script runs.
void Shell::Impl::page_requested() {
    page_spoke = true;
    report_running();
}

void Shell::Impl::report_running() {
    if (running_reported || !page_spoke || !window) return;
    if (!gtk_widget_get_mapped(window)) {
        if (map_handler == 0) {
            map_handler =
                g_signal_connect(window, "map-event", G_CALLBACK(&Impl::on_window_mapped), this);
        }
        return;
    }
    running_reported = true;
    if (map_handler != 0) g_signal_handler_disconnect(window, map_handler);
    map_handler = 0;
    if (!ready_fd) return program_runs();
    auto reported = report_ready(*ready_fd);
    if (reported && *reported) {
        // The program that started this one closes its end once it has let go.
        ready_watch = g_unix_fd_add(*ready_fd, static_cast<GIOCondition>(G_IO_ERR | G_IO_HUP),
                                    &Impl::on_ready_released, this);
        return;
    }
    close_ready_fd();
    if (!reported) {
        // The program that started this one will stop it: what it kept stays for it.
        log(LogLevel::Error, reported.error());
        return;
    }
    program_runs();  // nothing waits for the report any more
}

gboolean Shell::Impl::on_window_mapped(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<Impl*>(data)->report_running();
    return FALSE;
}

gboolean Shell::Impl::on_ready_released(gint, GIOCondition, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    impl->ready_watch = 0;
    impl->close_ready_fd();
    impl->program_runs();
    return G_SOURCE_REMOVE;
}

void Shell::Impl::close_ready_fd() {
    if (ready_watch != 0) g_source_remove(ready_watch);
    ready_watch = 0;
    if (ready_fd) ::close(*ready_fd);
    ready_fd.reset();
}

// This program runs and nothing will put back what an update replaced: the old AppImage goes.
void Shell::Impl::program_runs() {
    if (auto removed = updater->remove_previous()) {
        log(LogLevel::Info,
            fmt::format("removed {}, the AppImage kept from before the update", removed->string()));
    }
}

}  // namespace webshell
