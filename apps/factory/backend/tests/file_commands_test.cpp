#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/file_commands.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

namespace fs = std::filesystem;

class FileCommandsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kx40b-files-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        files::set_save_write_hook_for_tests(nullptr);
        fs::remove_all(dir);
    }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void write(const std::string& p, const std::string& data) {
        std::ofstream(p, std::ios::binary) << data;
    }
    std::optional<testing::Answer> call(std::string_view cmd, const Json& args) {
        return testing::call(backend, cmd, dump_json(args));
    }

    fs::path dir;
    testing::RecordingHost host;
    Backend backend{host};
};

TEST_F(FileCommandsTest, TextRoundTripsThroughTheDispatcher) {
    const std::string p = path("project.json");
    const std::string text = "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}\r\n";
    auto saved = call("save_text_file", {{"path", p}, {"contents", text}});
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->ok) << saved->value;
    EXPECT_EQ(saved->value, "null");
    auto read = call("read_text_file", {{"path", p}});
    ASSERT_TRUE(read && read->ok);
    EXPECT_EQ(Json::parse(read->value).get<std::string>(), text);

    // Appends land one after another with nothing between; a missing file is created.
    const std::string csv = path("session.csv");
    ASSERT_TRUE(call("append_text_file", {{"path", csv}, {"contents", "a;b\r\n"}})->ok);
    ASSERT_TRUE(call("append_text_file", {{"path", csv}, {"contents", "c;d\r\n"}})->ok);
    EXPECT_EQ(slurp(csv), "a;b\r\nc;d\r\n");

    // Saving empty contents empties an existing file.
    ASSERT_TRUE(call("save_text_file", {{"path", csv}, {"contents", ""}})->ok);
    EXPECT_EQ(fs::file_size(csv), 0u);
}

TEST_F(FileCommandsTest, Failures) {
    const std::string bad = path("bad.txt");
    write(bad, std::string("ok\xFF", 3));
    struct Row {
        const char* cmd;
        Json args;
        std::string error;
    };
    const Row rows[] = {
        {"read_text_file",
         {{"path", path("missing.txt")}},
         "No such file or directory (os error 2)"},
        {"read_text_file", {{"path", bad}}, "stream did not contain valid UTF-8"},
        {"read_text_file", {{"path", dir.string()}}, "Is a directory (os error 21)"},
        {"read_text_file",
         {{"path", std::string("a\0b", 3)}},
         "file name contained an unexpected NUL byte"},
        {"save_text_file",
         {{"path", path("nodir/x.txt")}, {"contents", "x"}},
         "No such file or directory (os error 2)"},
        {"save_text_file",
         {{"path", "/dev/full"}, {"contents", "x"}},
         "No space left on device (os error 28)"},
        {"append_text_file",
         {{"path", "/dev/full"}, {"contents", "x"}},
         "No space left on device (os error 28)"},
        {"save_text_file",
         {{"path", dir.string()}, {"contents", "x"}},
         "Is a directory (os error 21)"},
        {"read_file_base64",
         {{"path", path("missing.png")}},
         "No such file or directory (os error 2)"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(dump_json(r.args));
        auto a = call(r.cmd, r.args);
        ASSERT_TRUE(a);
        EXPECT_FALSE(a->ok);
        EXPECT_EQ(a->value, dump_json(Json(r.error)));
    }
    EXPECT_FALSE(fs::exists(dir / "nodir"));
    // Only the file written above is in the directory: no temporary files left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
    // /dev/full is still the device it was.
    struct stat st {};
    ASSERT_EQ(::stat("/dev/full", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST_F(FileCommandsTest, InterruptedSaveKeepsThePreviousFileAndItsMode) {
    const std::string p = path("keep.json");
    write(p, "previous contents");
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);

    files::set_save_write_hook_for_tests([](std::size_t) { return false; });
    auto failed = files::save_text_file(p, std::string(200000, 'x'));
    files::set_save_write_hook_for_tests(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
    EXPECT_EQ(slurp(p), "previous contents");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);

    ASSERT_TRUE(files::save_text_file(p, "new"));
    EXPECT_EQ(slurp(p), "new");
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(FileCommandsTest, SaveThroughASymlinkKeepsTheLink) {
    const std::string target = path("real.txt");
    const std::string link = path("link.txt");
    write(target, "old");
    fs::create_symlink(target, link);
    ASSERT_TRUE(files::save_text_file(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), "new");
}

TEST_F(FileCommandsTest, NewFileGetsModeLessUmask) {
    const mode_t old = ::umask(027);
    ASSERT_TRUE(files::save_text_file(path("new.txt"), "x"));
    ASSERT_TRUE(files::append_text_file(path("app.txt"), "x"));
    ::umask(old);
    for (const char* name : {"new.txt", "app.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
    }
}

TEST(MimeTable, ByExtension) {
    struct Row {
        const char* path;
        const char* mime;
    };
    const Row rows[] = {
        {"keypad.PNG", "image/png"},
        {"keypad.Png", "image/png"},
        {"/a/b/keypad.JPEG", "image/jpeg"},
        {"keypad.jpg", "image/jpeg"},
        {"keypad.svg", "image/svg+xml"},
        {"k.gif", "image/gif"},
        {"k.bmp", "image/bmp"},
        {"k.webp", "image/webp"},
        {".png", "application/octet-stream"},
        {"keypad", "application/octet-stream"},
        {"keypad.", "application/octet-stream"},
        {"keypad.png.bak", "application/octet-stream"},
        {"keypad.tiff", "application/octet-stream"},
        {"dir/keypad.png/", "image/png"},
        {"dir/keypad.png/.", "image/png"},
        {"dir/..", "application/octet-stream"},
        {"/", "application/octet-stream"},
        {"keypad.p\xFFg", "application/octet-stream"},
    };
    for (const auto& r : rows) EXPECT_EQ(files::mime_for_path(r.path), r.mime) << r.path;
}

TEST_F(FileCommandsTest, Base64File) {
    struct Row {
        std::string bytes;
        const char* b64;
    };
    const Row rows[] = {{"", ""},
                        {std::string(1, '\0'), "AA=="},
                        {std::string(2, '\0'), "AAA="},
                        {std::string(3, '\0'), "AAAA"},
                        {"\xFF\xFE\xFD\xFC", "//79/A=="},
                        {"Man", "TWFu"}};
    for (const auto& r : rows) EXPECT_EQ(files::base64_encode(r.bytes), r.b64);

    const std::string png = path("pic.PNG");
    write(png, std::string("\x89PNG\r\n\x1a\n", 8));
    auto a = call("read_file_base64", {{"path", png}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(a->value,
              R"({"data_url":"data:image/png;base64,iVBORw0KGgo=","mime":"image/png","size":8})");

    const std::string empty = path("empty.dat");
    write(empty, "");
    a = call("read_file_base64", {{"path", empty}});
    ASSERT_TRUE(a && a->ok);
    EXPECT_EQ(
        a->value,
        R"({"data_url":"data:application/octet-stream;base64,","mime":"application/octet-stream","size":0})");
}

}  // namespace
}  // namespace kx40b::factory
