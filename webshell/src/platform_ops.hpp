#pragma once
// The page's platform operations (__SHELL__.dialog, .opener, .window, .log, .process): their
// names, the permission each needs and the checking of their arguments.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webshell/config.hpp"
#include "webshell/json.hpp"

namespace webshell {

enum class Operation {
    WindowClose,
    DialogOpen,
    DialogSave,
    DialogMessage,
    DialogAsk,
    OpenerOpenUrl,
    LogWrite,
    ProcessExit,
    ProcessRelaunch,
    UpdaterCheck,
    UpdaterDownloadAndInstall,
    UpdaterClose,
};

/// "dialog.open" → Operation::DialogOpen; nullopt for unknown names.
std::optional<Operation> parse_operation(std::string_view name);
std::string_view operation_name(Operation op);

/// Nothing when `permissions` grant `op`, else the refusal "permission denied: <operation>".
std::optional<std::string> check_permission(const Permissions& permissions, Operation op);

struct FileFilter {
    std::string name;
    /// Without the dot; letters, digits, '.', '_', '-', '+'; "*" matches every file.
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    std::optional<std::string> title;
    std::optional<std::string> default_path;
    std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
    std::string text;
    std::optional<std::string> title;
    std::optional<MessageKind> kind;
    std::optional<std::string> ok_label;
    std::optional<std::string> cancel_label;
};

struct LogWrite {
    LogLevel level{};
    std::string message;
};

/// dialog.open / dialog.save: the arguments are the options object itself.
std::expected<FileDialogOptions, std::string> parse_file_dialog_args(const Json& args);
/// dialog.message / dialog.ask: {text, options}.
std::expected<MessageDialogOptions, std::string> parse_message_dialog_args(const Json& args);
/// log.write: {level: "error"|"warn"|"info"|"debug"|"trace", message}.
std::expected<LogWrite, std::string> parse_log_write_args(const Json& args);
/// process.exit: {code}, an integer 0 to 255; absent or null means 0.
std::expected<int, std::string> parse_exit_args(const Json& args);
/// opener.openUrl: {url}; the URL passes check_opener_url.
std::expected<std::string, std::string> parse_open_url_args(
    const Json& args, std::span<const std::string> allowed_schemes);

/// A case-insensitive glob for one checked file extension ("png" → "*.[pP][nN][gG]");
/// "*" → "*".
std::string extension_glob(std::string_view extension);

}  // namespace webshell
