/*
 * Tests the checks in front of the shell's platform operations. Operation names parse to
 * operations and back, and each operation passes check_permission only with its own grant in
 * Permissions. The JSON arguments of file dialogs, message dialogs, log writes, exit and URL
 * opening are parsed into typed values or refused with an error text. Unknown keys are ignored,
 * while wrong types, unknown enum strings and unsafe extensions are refused. extension_glob turns
 * an extension into a case-insensitive glob.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform_ops.hpp"

namespace webshell {
namespace {

TEST(Permissions, EachOperationNeedsItsOwnGrant) {
    struct Case {
        std::string_view name;
        // A pointer to a bool member of Permissions, so one loop can set or clear the grant each
        // case names.
        bool Permissions::*grant;
    };
    const std::vector<Case> cases{
        {"window.close", &Permissions::window_close},
        {"dialog.open", &Permissions::dialog},
        {"dialog.save", &Permissions::dialog},
        {"dialog.message", &Permissions::dialog},
        {"dialog.ask", &Permissions::dialog},
        {"opener.openUrl", &Permissions::opener},
        {"log.write", &Permissions::log},
        {"process.exit", &Permissions::process},
        {"process.relaunch", &Permissions::process},
        {"updater.check", &Permissions::updater},
        {"updater.downloadAndInstall", &Permissions::updater},
        {"updater.close", &Permissions::updater},
    };
    for (const Case& c : cases) {
        const auto op = parse_operation(c.name);
        ASSERT_TRUE(op) << c.name;
        // Round trip: the parsed operation must print back as exactly the name it came from.
        EXPECT_EQ(operation_name(*op), c.name);

        const Permissions none;
        // With no grant the result is the error text "permission denied: " followed by the
        // operation name; with its grant the result is nullopt.
        EXPECT_EQ(check_permission(none, *op), "permission denied: " + std::string(c.name));

        Permissions only;
        only.*c.grant = true;
        EXPECT_EQ(check_permission(only, *op), std::nullopt) << c.name;

        // Every other grant leaves this operation refused.
        Permissions others{true, true, true, true, true, true, {}};
        // others starts with the first six members true and the last one given {}, then clears
        // only the grant this operation needs, so a refusal shows no other grant stands in for it.
        others.*c.grant = false;
        EXPECT_TRUE(check_permission(others, *op)) << c.name;
    }
}

TEST(Permissions, UnknownOperationsAreNotOperations) {
    // Matching is exact: a bare prefix, other case, a trailing space or an unknown namespace all
    // fail.
    for (std::string_view name :
         {"", "dialog", "dialog.OPEN", "fs.readFile", "shell.execute", "window.close "}) {
        EXPECT_FALSE(parse_operation(name)) << name;
    }
}

TEST(PlatformArgs, FileDialogOptions) {
    // The unknown key "future" is accepted and ignored.
    auto full = parse_file_dialog_args(Json::parse(R"({
        "title": "Open project", "defaultPath": "/home/op/p.json",
        "filters": [{"name": "Project", "extensions": ["json", ".kx"]}, {"name": "All", "extensions": ["*"]}],
        "future": 1})"));
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->title, "Open project");
    EXPECT_EQ(full->default_path, "/home/op/p.json");
    ASSERT_EQ(full->filters.size(), 2u);
    // A leading dot is stripped, ".kx" becomes "kx", and "*" is kept as given.
    EXPECT_EQ(full->filters[0].extensions, (std::vector<std::string>{"json", "kx"}));
    EXPECT_EQ(full->filters[1].extensions, (std::vector<std::string>{"*"}));

    auto empty = parse_file_dialog_args(Json::object());
    ASSERT_TRUE(empty);
    // An absent title stays an empty optional rather than an empty string.
    EXPECT_FALSE(empty->title);
    EXPECT_TRUE(empty->filters.empty());

    // Refused: wrong types, a filter without a name, an empty extension, one with a path separator
    // or glob brackets, and a top-level array instead of an object.
    for (std::string_view bad : {
             R"({"title": 5})",
             R"({"defaultPath": ["a"]})",
             R"({"filters": "json"})",
             R"({"filters": [5]})",
             R"({"filters": [{"extensions": ["json"]}]})",
             R"({"filters": [{"name": "x", "extensions": "json"}]})",
             R"({"filters": [{"name": "x", "extensions": [1]}]})",
             R"({"filters": [{"name": "x", "extensions": [""]}]})",
             R"({"filters": [{"name": "x", "extensions": ["../x"]}]})",
             R"({"filters": [{"name": "x", "extensions": ["[ab]"]}]})",
             R"([])",
         }) {
        EXPECT_FALSE(parse_file_dialog_args(Json::parse(bad))) << bad;
    }
}

TEST(PlatformArgs, MessageDialogArgs) {
    // Options are nested under "options" with camelCase keys; kind maps to MessageKind.
    auto ask = parse_message_dialog_args(Json::parse(
        R"({"text": "Quit?", "options": {"title": "KX", "kind": "warning", "okLabel": "Quit", "cancelLabel": "Stay"}})"));
    ASSERT_TRUE(ask) << ask.error();
    EXPECT_EQ(ask->text, "Quit?");
    EXPECT_EQ(ask->kind, MessageKind::Warning);
    EXPECT_EQ(ask->ok_label, "Quit");
    EXPECT_EQ(ask->cancel_label, "Stay");

    // options set to null counts as absent, so kind stays unset.
    auto plain = parse_message_dialog_args(Json::parse(R"({"text": "Saved", "options": null})"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->kind);

    for (std::string_view bad : {
             R"({})",
             R"({"text": 1})",
             R"({"text": "x", "options": "error"})",
             R"({"text": "x", "options": {"kind": "fatal"}})",
             R"({"text": "x", "options": {"okLabel": true}})",
         }) {
        EXPECT_FALSE(parse_message_dialog_args(Json::parse(bad))) << bad;
    }
}

TEST(PlatformArgs, LogWrite) {
    struct Case {
        std::string_view level;
        LogLevel expected;
    };
    // Only these five lowercase names map to levels; "ERROR" and "warning" are refused below.
    for (const Case& c : std::vector<Case>{{"error", LogLevel::Error},
                                           {"warn", LogLevel::Warn},
                                           {"info", LogLevel::Info},
                                           {"debug", LogLevel::Debug},
                                           {"trace", LogLevel::Trace}}) {
        auto r = parse_log_write_args(Json{{"level", c.level}, {"message", "m"}});
        ASSERT_TRUE(r) << c.level;
        EXPECT_EQ(r->level, c.expected);
        EXPECT_EQ(r->message, "m");
    }
    EXPECT_FALSE(parse_log_write_args(Json{{"level", "ERROR"}, {"message", "m"}}));
    EXPECT_FALSE(parse_log_write_args(Json{{"level", "warning"}, {"message", "m"}}));
    EXPECT_FALSE(parse_log_write_args(Json{{"level", "info"}, {"message", 3}}));
    EXPECT_FALSE(parse_log_write_args(Json{{"message", "m"}}));
}

TEST(PlatformArgs, ExitCode) {
    // A missing or null code means 0. Otherwise only integers 0 to 255 are taken, so -1, 256, 1.5,
    // "1" and true are refused.
    EXPECT_EQ(parse_exit_args(Json::object()), 0);
    EXPECT_EQ(parse_exit_args(Json{{"code", nullptr}}), 0);
    EXPECT_EQ(parse_exit_args(Json{{"code", 3}}), 3);
    EXPECT_EQ(parse_exit_args(Json{{"code", 255}}), 255);
    for (const Json& bad : {Json(-1), Json(256), Json(1.5), Json("1"), Json(true)}) {
        EXPECT_FALSE(parse_exit_args(Json{{"code", bad}})) << bad.dump();
    }
}

TEST(PlatformArgs, OpenUrlGoesThroughTheFilter) {
    const std::vector<std::string> schemes{"https"};
    // The url goes through the same opener filter, so the scheme is lowercased and must be listed;
    // a missing or non-string url is refused.
    EXPECT_EQ(parse_open_url_args(Json{{"url", "HTTPS://example.com"}}, schemes),
              "https://example.com");
    EXPECT_FALSE(parse_open_url_args(Json{{"url", "file:///etc/passwd"}}, schemes));
    EXPECT_FALSE(parse_open_url_args(Json{{"url", 5}}, schemes));
    EXPECT_FALSE(parse_open_url_args(Json::object(), schemes));
}

TEST(PlatformArgs, ExtensionGlobsIgnoreCase) {
    // Each letter becomes a bracket pair of its lower and upper case, while digits and dots stay:
    // "mp4" gives "*.[mM][pP]4", and "*" alone passes unchanged.
    EXPECT_EQ(extension_glob("png"), "*.[pP][nN][gG]");
    EXPECT_EQ(extension_glob("tar.gz"), "*.[tT][aA][rR].[gG][zZ]");
    EXPECT_EQ(extension_glob("mp4"), "*.[mM][pP]4");
    EXPECT_EQ(extension_glob("*"), "*");
}

}  // namespace
}  // namespace webshell
