#include "run.hpp"

#include <fmt/format.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "kx40b_app_support/desktop_integration.hpp"
#include "kx40b_app_support/find_in_path.hpp"
#include "kx40b_app_support/hid.hpp"
#include "kx40b_app_support/udev_rule.hpp"
#include "kx40b_factory/app_config.hpp"
#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/exit_deadline.hpp"
#include "kx40b_factory/firmware_update.hpp"
#include "kx40b_factory/logging.hpp"
#include "kx40b_factory/process_start.hpp"
#include "kx40b_factory/task_pool.hpp"
#include "kx40b_factory/tester_connection.hpp"
#include "kx40b_factory/tester_handover.hpp"
#include "kx40b_factory/update_settings.hpp"
#include "kx40b_firmware/firmware.hpp"
#include "kx40b_ui_assets.hpp"
#include "webshell/shell.hpp"

namespace kx40b::factory {

namespace {

namespace fs = std::filesystem;

// How long the tear-down after the window may take: enough for a request in flight to end.
constexpr std::chrono::milliseconds SHUTDOWN_GRACE{3000};

LogLevel from_shell(webshell::LogLevel l) {
    return static_cast<LogLevel>(static_cast<int>(l));
}

/// The backend's road to the shell.
class ShellHost final : public Host {
  public:
    explicit ShellHost(Logger& logger) : logger_(logger) {}
    /// Events go to `shell` from now on; none drops them (the window is gone).
    void attach(webshell::Shell* shell) {
        std::lock_guard lock(mutex_);
        shell_ = shell;
    }
    void set_pool(TaskPool* pool) {
        std::lock_guard lock(mutex_);
        pool_ = pool;
    }

    bool listens(std::string_view event) const override {
        std::lock_guard lock(mutex_);
        return shell_ != nullptr && shell_->listens(event);
    }
    void emit(std::string_view event, Json payload) override {
        // The shell's emit only queues, so holding the lock across it is cheap; it keeps the
        // shell from going away during the call.
        std::lock_guard lock(mutex_);
        if (shell_ != nullptr) shell_->emit(std::string(event), std::move(payload));
    }
    void log(LogLevel level, std::string_view target, std::string_view message) override {
        logger_.log(level, target, message);
    }
    void spawn(std::function<void()> task) override {
        TaskPool* pool;
        {
            std::lock_guard lock(mutex_);
            pool = pool_;
        }
        if (pool != nullptr) pool->spawn(std::move(task));
    }

  private:
    Logger& logger_;
    mutable std::mutex mutex_;
    webshell::Shell* shell_ = nullptr;
    TaskPool* pool_ = nullptr;
};

webshell::Config build_app_context(bool automation, const std::optional<fs::path>& app_dir) {
    webshell::Config config;
    config.product_name = std::string(PRODUCT_NAME);
    config.version = std::string(APP_VERSION);
    config.window.title = std::string(PRODUCT_NAME);
    config.window.width = WINDOW_WIDTH;
    config.window.height = WINDOW_HEIGHT;
    config.window.min_width = WINDOW_MIN_WIDTH;
    config.window.min_height = WINDOW_MIN_HEIGHT;
    config.window.icon_rgba = window_icon_rgba();
    config.window.icon_width = WINDOW_ICON_SIZE;
    config.window.icon_height = WINDOW_ICON_SIZE;
    config.csp = content_security_policy();
    config.assets = kx40b_ui_assets();
    config.scheme = "kx40b";
    config.entry = "/index.html";
    config.permissions.window_close = true;
    config.permissions.dialog = true;
    config.permissions.log = true;
    config.permissions.opener = true;
    config.permissions.process = true;
    config.permissions.updater = true;
    // Without a home the web view keeps its data in memory only.
    if (app_dir) config.data_dir = *app_dir / "webview";
    config.automation = automation;
    // The operator UI is forms and a small picture: painted in software it keeps up with a
    // stream of tester events, where compositing every frame (in software GL on many factory
    // PCs) falls behind.
    config.accelerated_compositing = false;

    const UpdateSettings update = update_settings(automation);
    config.updater.endpoint = update.endpoint;
    config.updater.public_key = update.public_key;
    config.updater.current_version = std::string(APP_VERSION);
    config.updater.product = std::string(PACKAGE_NAME);
    config.updater.ca_file = update.ca_file;
    if (update.timeout) {
        config.updater.connect_timeout = *update.timeout;
        config.updater.manifest_timeout = *update.timeout;
        config.updater.stall_timeout = *update.timeout;
    }
    if (update.restart_timeout) config.relaunch_timeout = *update.restart_timeout;
    if (update.overridden) {
        std::fprintf(stderr, "update settings replaced from the environment for this test run\n");
    }
    return config;
}

// Builds the configuration on a thread with an 8 MiB stack, as the program always has.
webshell::Config build_context_on_big_stack(bool automation,
                                            const std::optional<fs::path>& app_dir) {
    std::optional<webshell::Config> config;
    run_on_8mib_stack([&] {
        try {
            config = build_app_context(automation, app_dir);
        } catch (const std::exception& e) {
            exit_fatal(fmt::format(
                "the generated configuration context failed while being created: {}", e.what()));
        }
    });
    return std::move(*config);
}

}  // namespace

int run(const RunOptions& options) {
    // A write past a file-size limit must fail with EFBIG, which the file commands report and
    // undo, instead of killing the program mid-append.
    std::signal(SIGXFSZ, SIG_IGN);
    // Without a home there is no log file: standard output only.
    std::optional<fs::path> app_dir;
    if (auto home = data_home()) app_dir = *home / std::string(app_identifier());
    Logger logger(
        {LogLevel::Info, stdout,
         app_dir ? *app_dir / "logs" / (std::string(PRODUCT_NAME) + ".log") : fs::path()});
    // Watches the whole tear-down: everything declared after it goes, or is waited for, first.
    ExitDeadline exit_deadline([&logger] {
        logger.log_within(LogLevel::Warn, "kx40b_factory_lib",
                          fmt::format("work still running {} ms after the window closed; the "
                                      "program ends without waiting for it",
                                      SHUTDOWN_GRACE.count()),
                          std::chrono::milliseconds(200));
    });
    // What the tear-down logs is written while the deadline still watches it, so a log file
    // that another copy holds for ever cannot keep the program past it.
    struct CloseLog {
        Logger& logger;
        ~CloseLog() { logger.close(); }
    } close_log{logger};
    // It logs through `logger`, so it is declared after it and waited for before it goes.
    std::optional<app_support::DesktopIntegrationThread> integration;
    ShellHost host(logger);

    auto connection = std::make_shared<TesterConnection>(host);
    FirmwareUpdater firmware(host, connection, app_support::hidapi_backend(),
                             FirmwareImage{kx40b_firmware_image(), kx40b_firmware_is_stand_in()});
    BackendDeps deps;
    deps.update_firmware = [&firmware] { return firmware.run(); };
    Backend backend(host, connection, deps);
    // The tester around the self-update's restart; its tasks run on the pool below.
    TesterHandover handover(host, backend, connection);
    // Declared after everything its tasks use, so it is destroyed, and its running tasks are
    // waited for, before them.
    TaskPool pool;
    host.set_pool(&pool);

    auto shell = webshell::Shell::create(build_context_on_big_stack(options.automation, app_dir));
    if (!shell) {
        std::fprintf(stderr, "error while running KX40B Factory: %s\n", shell.error().c_str());
        return FATAL_EXIT_STATUS;
    }
    webshell::Shell& s = **shell;
    host.attach(&s);

    s.set_log_sink(
        [&logger](webshell::LogLevel level, std::string_view target, std::string_view message) {
            logger.log(from_shell(level), target, message);
        });
    s.on_setup([&logger, &integration] {
        // Desktop integration runs beside the UI and never holds it up.
        integration = start_desktop_integration(
            [&logger](LogLevel level, std::string_view target, std::string_view msg) {
                logger.log(level, target, msg);
            });
    });
    s.on_invoke([&backend](webshell::Invocation call) {
        Responder reply([call](bool ok, Json value) {
            if (ok) {
                call.resolve(std::move(value));
            } else {
                call.reject(std::move(value));
            }
        });
        if (!backend.invoke(call.command(), call.args(), reply)) {
            call.reject("unknown command " + call.command());
        }
    });
    s.on_window_destroyed([&backend] { backend.window_destroyed(); });
    // The program started again must be able to take the tester; if it does not start, this
    // one takes it back.
    s.on_relaunch([&handover](std::function<void()> done) { handover.let_go(std::move(done)); },
                  [&handover] { handover.take_back(); });
    s.set_close_guard([&firmware]() -> std::optional<std::string> {
        if (firmware.running()) {
            return std::string(
                "The tester's firmware is being updated; wait until it has finished.");
        }
        return std::nullopt;
    });

    const int status = s.run();
    // The window is gone; a task or thread that never ends must not keep the program.
    exit_deadline.arm(SHUTDOWN_GRACE, status);
    host.attach(nullptr);
    shell->reset();
    return status;
}

}  // namespace kx40b::factory
