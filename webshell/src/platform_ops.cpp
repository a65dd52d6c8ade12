/*
 * Maps operation names to the Operation enum through one table, gates each operation on one
 * Permissions flag, and turns the page's JSON arguments into typed option structs or a refusal
 * text. Each parser returns at the first bad member, so a refusal names one problem, prefixed by
 * the `where` text that the shared helpers carry. extension_glob expects extensions that
 * valid_extension has already admitted.
 */
#include "platform_ops.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "opener_url.hpp"

namespace webshell {
namespace {

// The one table behind both parse_operation and operation_name; its declared size, 12, has to
// match the number of entries.
constexpr std::array<std::pair<Operation, std::string_view>, 12> operation_names{{
    {Operation::WindowClose, "window.close"},
    {Operation::DialogOpen, "dialog.open"},
    {Operation::DialogSave, "dialog.save"},
    {Operation::DialogMessage, "dialog.message"},
    {Operation::DialogAsk, "dialog.ask"},
    {Operation::OpenerOpenUrl, "opener.openUrl"},
    {Operation::LogWrite, "log.write"},
    {Operation::ProcessExit, "process.exit"},
    {Operation::ProcessRelaunch, "process.relaunch"},
    {Operation::UpdaterCheck, "updater.check"},
    {Operation::UpdaterDownloadAndInstall, "updater.downloadAndInstall"},
    {Operation::UpdaterClose, "updater.close"},
}};

using Fail = std::unexpected<std::string>;

// Letters, digits and a few marks ("tar.gz", "c++"), or "*" for every file: nothing that a
// file-name pattern would read as a pattern.
bool valid_extension(std::string_view ext) {
    // "*" is accepted before the length and character checks, which would refuse it.
    if (ext == "*") return true;
    // A filter extension of just "." is empty once its dot is stripped and is refused here.
    if (ext.empty() || ext.size() > 32) return false;
    for (char c : ext) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '+';
        if (!ok) return false;
    }
    return true;
}

// An optional text member: absent or null → nullopt; any other type is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const Json& object,
                                                                     const char* key,
                                                                     std::string_view where) {
    auto it = object.find(key);
    // A null member counts as absent, so {title: null} gives nullopt rather than an error.
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string()) return Fail(fmt::format("{}: `{}` must be a string", where, key));
    return std::optional<std::string>{it->get<std::string>()};
}

std::expected<std::vector<FileFilter>, std::string> parse_filters(const Json& options,
                                                                  std::string_view where) {
    std::vector<FileFilter> filters;
    auto it = options.find("filters");
    // Absent or null filters give an empty list, not an error.
    if (it == options.end() || it->is_null()) return filters;
    if (!it->is_array()) return Fail(fmt::format("{}: `filters` must be a list", where));
    for (const Json& f : *it) {
        if (!f.is_object()) return Fail(fmt::format("{}: each filter must be an object", where));
        auto name = f.find("name");
        auto extensions = f.find("extensions");
        if (name == f.end() || !name->is_string()) {
            return Fail(fmt::format("{}: a filter's `name` must be a string", where));
        }
        if (extensions == f.end() || !extensions->is_array()) {
            return Fail(fmt::format("{}: a filter's `extensions` must be a list", where));
        }
        FileFilter filter{name->get<std::string>(), {}};
        for (const Json& e : *extensions) {
            if (!e.is_string()) {
                return Fail(fmt::format("{}: a filter's extensions must be strings", where));
            }
            std::string ext = e.get<std::string>();
            // Only one leading dot is dropped: ".png" and "png" both store "png", while "..png"
            // keeps ".png", which passes because '.' is an allowed mark.
            if (ext.starts_with('.')) ext.erase(0, 1);
            if (!valid_extension(ext)) {
                // The refusal quotes the extension as the page sent it, dot included.
                return Fail(fmt::format("{}: invalid extension `{}`", where, e.get<std::string>()));
            }
            filter.extensions.push_back(std::move(ext));
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

}  // namespace

// Exact, case-sensitive match, so "Dialog.open" gives nullopt.
std::optional<Operation> parse_operation(std::string_view name) {
    for (const auto& [op, n] : operation_names) {
        if (n == name) return op;
    }
    return std::nullopt;
}

std::string_view operation_name(Operation op) {
    for (const auto& [o, n] : operation_names) {
        if (o == op) return n;
    }
    return "unknown";
}

std::optional<std::string> check_permission(const Permissions& permissions, Operation op) {
    bool granted = false;
    // There is no default, so an enumerator without a case keeps granted false and is refused.
    switch (op) {
        case Operation::WindowClose:
            granted = permissions.window_close;
            break;
        case Operation::DialogOpen:
        case Operation::DialogSave:
        case Operation::DialogMessage:
        case Operation::DialogAsk:
            granted = permissions.dialog;
            break;
        case Operation::OpenerOpenUrl:
            granted = permissions.opener;
            break;
        case Operation::LogWrite:
            granted = permissions.log;
            break;
        case Operation::ProcessExit:
        case Operation::ProcessRelaunch:
            granted = permissions.process;
            break;
        case Operation::UpdaterCheck:
        case Operation::UpdaterDownloadAndInstall:
        case Operation::UpdaterClose:
            granted = permissions.updater;
            break;
    }
    if (granted) return std::nullopt;
    return fmt::format("permission denied: {}", operation_name(op));
}

std::expected<FileDialogOptions, std::string> parse_file_dialog_args(const Json& args) {
    constexpr std::string_view where = "dialog options";
    if (!args.is_object()) return Fail(fmt::format("{} must be an object", where));
    FileDialogOptions options;
    // Title, default path and filters are all checked before any is moved into options, so a
    // failure returns nothing half-filled.
    auto title = optional_text(args, "title", where);
    if (!title) return Fail(title.error());
    auto path = optional_text(args, "defaultPath", where);
    if (!path) return Fail(path.error());
    auto filters = parse_filters(args, where);
    if (!filters) return Fail(filters.error());
    options.title = std::move(*title);
    options.default_path = std::move(*path);
    options.filters = std::move(*filters);
    return options;
}

std::expected<MessageDialogOptions, std::string> parse_message_dialog_args(const Json& args) {
    constexpr std::string_view where = "dialog options";
    auto text = args.find("text");
    if (text == args.end() || !text->is_string())
        return Fail(std::string("the dialog text must be a string"));
    MessageDialogOptions options;
    options.text = text->get<std::string>();
    auto opts = args.find("options");
    // Without options, or with null, only the text is set and every other field stays nullopt.
    if (opts == args.end() || opts->is_null()) return options;
    if (!opts->is_object()) return Fail(fmt::format("{} must be an object", where));

    auto title = optional_text(*opts, "title", where);
    auto kind = optional_text(*opts, "kind", where);
    auto ok = optional_text(*opts, "okLabel", where);
    auto cancel = optional_text(*opts, "cancelLabel", where);
    // All four members are read first; the first failure in the order title, kind, okLabel,
    // cancelLabel is the one returned.
    for (const auto* r : {&title, &kind, &ok, &cancel}) {
        if (!*r) return Fail(r->error());
    }
    options.title = std::move(*title);
    options.ok_label = std::move(*ok);
    options.cancel_label = std::move(*cancel);
    // kind must be exactly "info", "warning" or "error"; "Info" is refused as unknown.
    if (*kind) {
        if (**kind == "info")
            options.kind = MessageKind::Info;
        else if (**kind == "warning")
            options.kind = MessageKind::Warning;
        else if (**kind == "error")
            options.kind = MessageKind::Error;
        else
            return Fail(fmt::format("{}: unknown kind `{}`", where, **kind));
    }
    return options;
}

std::expected<LogWrite, std::string> parse_log_write_args(const Json& args) {
    auto level = args.find("level");
    auto message = args.find("message");
    if (level == args.end() || !level->is_string())
        return Fail(std::string("the log level must be a string"));
    if (message == args.end() || !message->is_string())
        return Fail(std::string("the log message must be a string"));
    // Level names match exactly and in lower case, so "WARN" or "warning" is refused.
    static constexpr std::array<std::pair<std::string_view, LogLevel>, 5> levels{{
        {"error", LogLevel::Error},
        {"warn", LogLevel::Warn},
        {"info", LogLevel::Info},
        {"debug", LogLevel::Debug},
        {"trace", LogLevel::Trace},
    }};
    for (const auto& [name, l] : levels) {
        if (name == level->get_ref<const std::string&>())
            return LogWrite{l, message->get<std::string>()};
    }
    return Fail(fmt::format("unknown log level `{}`", level->get<std::string>()));
}

std::expected<int, std::string> parse_exit_args(const Json& args) {
    auto code = args.find("code");
    if (code == args.end() || code->is_null()) return 0;
    if (!code->is_number_integer()) return Fail(std::string("the exit code must be an integer"));
    // Unsigned values are compared as uint64_t and signed ones as int64_t, so 256 and -1 are both
    // refused before the narrowing get<int>.
    const bool in_range = code->is_number_unsigned()
                              ? code->get<std::uint64_t>() <= 255
                              : code->get<std::int64_t>() >= 0 && code->get<std::int64_t>() <= 255;
    if (!in_range) return Fail(std::string("the exit code must be between 0 and 255"));
    return code->get<int>();
}

std::expected<std::string, std::string> parse_open_url_args(
    const Json& args, std::span<const std::string> allowed_schemes) {
    auto url = args.find("url");
    if (url == args.end() || !url->is_string())
        return Fail(std::string("the URL must be a string"));
    // check_opener_url does the scheme checks and lower-casing; its result or refusal is passed
    // through unchanged.
    return check_opener_url(url->get_ref<const std::string&>(), allowed_schemes);
}

std::string extension_glob(std::string_view extension) {
    // "*" stays bare so it also matches files without a dot.
    if (extension == "*") return "*";
    std::string glob = "*.";
    for (char c : extension) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        if (lower || upper) {
            // l is the lower-case and u the upper-case form of the letter, whichever came in: 'G'
            // gives l='g', u='G', appended as "[gG]".
            const char l = lower ? c : static_cast<char>(c + ('a' - 'A'));
            const char u = static_cast<char>(l - ('a' - 'A'));
            glob += '[';
            glob += l;
            glob += u;
            glob += ']';
        } else {
            // Digits and the marks '.', '_', '-', '+' pass unchanged, so "tar.gz" becomes
            // "*.[tT][aA][rR].[gG][zZ]".
            glob += c;
        }
    }
    return glob;
}

}  // namespace webshell
