#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/file_commands.hpp"
#include "recording_host.hpp"
#include "session_test_support.hpp"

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
        files::fail_save_writes_for_tests(false);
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

    files::fail_save_writes_for_tests(true);
    auto failed = files::save_text_file(p, std::string(200000, 'x'));
    files::fail_save_writes_for_tests(false);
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

TEST_F(FileCommandsTest, SaveWritesInPlaceWhereRenamingWouldChangeTheFile) {
    // A second name of the file sees the new contents: it is the same file.
    const std::string p = path("project.json");
    const std::string other = path("other-name.json");
    write(p, "old");
    fs::create_hard_link(p, other);
    struct stat before {};
    ASSERT_EQ(::stat(p.c_str(), &before), 0);
    ASSERT_TRUE(files::save_text_file(p, "new"));
    EXPECT_EQ(slurp(other), "new");
    struct stat after {};
    ASSERT_EQ(::stat(p.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A name that leaves no room for the temporary name's suffix, new and existing.
    const std::string long_name = path(std::string(250, 'n'));
    ASSERT_TRUE(files::save_text_file(long_name, "first")) << "new file";
    EXPECT_EQ(slurp(long_name), "first");
    ASSERT_TRUE(files::save_text_file(long_name, "second")) << "existing file";
    EXPECT_EQ(slurp(long_name), "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3);
}

TEST_F(FileCommandsTest, DanglingSymlinkSavesToItsTarget) {
    fs::create_directory(dir / "sub");
    // A relative link, through a second link, to a file that does not exist yet.
    fs::create_symlink("sub/real.json", dir / "middle.json");
    fs::create_symlink("middle.json", dir / "link.json");
    ASSERT_TRUE(files::save_text_file(path("link.json"), "new"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_TRUE(fs::is_symlink(dir / "middle.json"));
    EXPECT_EQ(slurp(path("sub/real.json")), "new");

    // A loop of links fails as opening it would.
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    auto looped = files::save_text_file(path("loop-a"), "x");
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), "Too many levels of symbolic links (os error 40)");
}

constexpr gid_t SHARED_GROUP = 100;

// Runs only in the child started by the test below, as an ordinary user: saves each file of
// the fixture that test prepared.
TEST(FileCommandsUnprivileged, Saves) {
    const char* dir = std::getenv("KX40B_TEST_DIR");
    ASSERT_NE(dir, nullptr);
    ASSERT_NE(::geteuid(), 0u);
    const std::string d = dir;
    // A file of ours in a directory we may not write.
    auto locked = files::save_text_file(d + "/locked/data.txt", "new");
    EXPECT_TRUE(locked) << locked.error();
    // A file of the group we share, in the group's directory.
    auto shared = files::save_text_file(d + "/group/shared.txt", "new");
    EXPECT_TRUE(shared) << shared.error();
    // Another user's file that we may write, in a directory where only owners replace files.
    auto sticky = files::save_text_file(d + "/sticky/theirs.txt", "new");
    EXPECT_TRUE(sticky) << sticky.error();
    // A file nobody may write, in a directory everybody may: refused as a plain save is.
    auto read_only = files::save_text_file(d + "/open/read-only.txt", "new");
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error(), "Permission denied (os error 13)");
}

TEST_F(FileCommandsTest, SavesAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the saves as another user";
    constexpr uid_t nobody = 65534;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    fs::create_directory(dir / "locked");
    ASSERT_EQ(::chmod(path("locked").c_str(), 0755), 0);
    write(path("locked/data.txt"), "old");
    ASSERT_EQ(::chown(path("locked/data.txt").c_str(), nobody, nobody), 0);

    fs::create_directory(dir / "group");
    ASSERT_EQ(::chown(path("group").c_str(), 0, SHARED_GROUP), 0);
    ASSERT_EQ(::chmod(path("group").c_str(), 0775), 0);
    write(path("group/shared.txt"), "old");
    ASSERT_EQ(::chown(path("group/shared.txt").c_str(), 0, SHARED_GROUP), 0);
    ASSERT_EQ(::chmod(path("group/shared.txt").c_str(), 0664), 0);

    fs::create_directory(dir / "open");
    ASSERT_EQ(::chmod(path("open").c_str(), 0777), 0);
    write(path("open/read-only.txt"), "old");
    ASSERT_EQ(::chown(path("open/read-only.txt").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(path("open/read-only.txt").c_str(), 0444), 0);

    fs::create_directory(dir / "sticky");
    ASSERT_EQ(::chmod(path("sticky").c_str(), 01777), 0);
    write(path("sticky/theirs.txt"), "old");
    ASSERT_EQ(::chmod(path("sticky/theirs.txt").c_str(), 0666), 0);

    EXPECT_EQ(kx40b::test::run_unprivileged("FileCommandsUnprivileged.Saves",
                                            {{"KX40B_TEST_DIR", dir.string()}}, SHARED_GROUP),
              0);

    EXPECT_EQ(slurp(path("locked/data.txt")), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "locked"), fs::directory_iterator{}), 1);
    EXPECT_EQ(slurp(path("group/shared.txt")), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path("group/shared.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, SHARED_GROUP);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(slurp(path("sticky/theirs.txt")), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sticky"), fs::directory_iterator{}), 1);
    EXPECT_EQ(slurp(path("open/read-only.txt")), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "open"), fs::directory_iterator{}), 1);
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
