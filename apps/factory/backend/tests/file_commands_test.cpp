#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/file_commands.hpp"
#include "kx40b_test_support/temp_dir.hpp"
#include "recording_host.hpp"
#include "session_test_support.hpp"

namespace kx40b::factory {
namespace {

namespace fs = std::filesystem;

// Runs `work` in a forked child and gives back the text it returns; nothing when the child did
// not finish: killed after `seconds`, so that a call that blocks fails the test instead of
// hanging it.
std::optional<std::string> in_child(const std::function<std::string()>& work,
                                    unsigned seconds = 10) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        ::alarm(seconds);
        const std::string text = work();
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
            if (n <= 0) ::_exit(1);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

template <class T>
std::string outcome(const kx40b::expected<T, std::string>& r) {
    return r ? std::string("ok") : r.error();
}

// Every extended attribute of a file, the ACL among them, by name.
std::map<std::string, std::string> xattrs_of(const std::string& p) {
    std::map<std::string, std::string> out;
    std::string names(65536, '\0');
    const ssize_t n = ::listxattr(p.c_str(), names.data(), names.size());
    if (n <= 0) return out;
    names.resize(static_cast<std::size_t>(n));
    for (std::size_t start = 0; start < names.size(); start = names.find('\0', start) + 1) {
        const std::string name = names.c_str() + start;
        std::string value(65536, '\0');
        const ssize_t len = ::getxattr(p.c_str(), name.c_str(), value.data(), value.size());
        value.resize(len > 0 ? static_cast<std::size_t>(len) : 0);
        out[name] = value;
    }
    return out;
}

// An ACL as the kernel stores it in system.posix_acl_access or system.posix_acl_default:
// entries of tag, permission bits and id, sorted by tag, then id.
struct AclEntry {
    std::uint16_t tag;
    std::uint16_t perm;
    std::uint32_t id;
};
constexpr std::uint16_t ACL_USER_OBJ = 0x01, ACL_USER = 0x02, ACL_GROUP_OBJ = 0x04,
                        ACL_GROUP = 0x08, ACL_MASK = 0x10, ACL_OTHER = 0x20;
constexpr std::uint32_t NO_ID = 0xFFFFFFFF;
std::string acl_bytes(std::initializer_list<AclEntry> entries) {
    std::string out;
    auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put(2, 4);  // version
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

class FileCommandsTest : public ::testing::Test {
  protected:
    void TearDown() override {
        files::fail_save_writes_for_tests(false);
        files::refuse_save_renames_for_tests(0);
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

    kx40b::test::TempDir tmp;
    const fs::path dir = tmp.path();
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
}

TEST_F(FileCommandsTest, RefusesWhatIsNotARegularFile) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    fs::create_symlink("fifo", dir / "fifo-link");
    const std::string socket_path = path("socket");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

    // A pipe nobody writes to or reads from would block each of these for ever: they run in a
    // child that is killed if it does not finish.
    const std::vector<std::string> paths{fifo, path("fifo-link"), socket_path, "/dev/null",
                                         "/dev/full"};
    std::string expected;
    for (const auto& p : paths) {
        for (const char* cmd : {"read", "base64", "save", "append"}) {
            expected += fmt::format("{} {}: not a regular file\n", cmd, p);
        }
    }
    const auto got = in_child([&] {
        std::string out;
        for (const auto& p : paths) {
            auto read = files::read_text_file(p);
            out += fmt::format("read {}: {}\n", p, read ? "ok" : read.error());
            auto base64 = files::read_file_base64(p);
            out += fmt::format("base64 {}: {}\n", p, base64 ? "ok" : base64.error());
            out += fmt::format("save {}: {}\n", p, outcome(files::save_text_file(p, "x")));
            out += fmt::format("append {}: {}\n", p, outcome(files::append_text_file(p, "x")));
        }
        return out;
    });
    ::close(sock);
    ASSERT_TRUE(got) << "a file command blocked";
    EXPECT_EQ(*got, expected);

    // Each is still what it was, and nothing was left beside them.
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    for (const char* device : {"/dev/null", "/dev/full"}) {
        ASSERT_EQ(::stat(device, &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode)) << device;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 3);

    // Through the dispatcher, as the UI sees it.
    auto a = call("read_text_file", {{"path", socket_path}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_EQ(a->value, dump_json(Json("not a regular file")));
}

// A pipe is refused before it is opened: opening it already tells whoever holds its other end
// that a peer came (and, closed again, went). The pipe here has a reader, so an open for writing
// would not fail; the reader would see the hang-up of a writer that came and went.
TEST_F(FileCommandsTest, RefusesAPipeWithoutOpeningIt) {
    const std::string fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    fs::create_symlink("fifo", dir / "fifo-link");
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // Every open of the pipe by any name, for reading too, shows here.
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, fifo.c_str(), IN_OPEN), 0);
    const auto writer_came_and_went = [&] {
        pollfd p{reader, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
    };
    const auto opened = [&] {
        char buf[4096];
        return ::read(opens, buf, sizeof buf) > 0;
    };
    ASSERT_FALSE(writer_came_and_went());

    using Command = std::function<std::string(const std::string&)>;
    const std::pair<const char*, Command> commands[] = {
        {"read", [](const std::string& p) { return outcome(files::read_text_file(p)); }},
        {"base64", [](const std::string& p) { return outcome(files::read_file_base64(p)); }},
        {"save", [](const std::string& p) { return outcome(files::save_text_file(p, "x")); }},
        {"append", [](const std::string& p) { return outcome(files::append_text_file(p, "x")); }},
    };
    for (const auto& p : {fifo, path("fifo-link")}) {
        for (const auto& [name, command] : commands) {
            SCOPED_TRACE(fmt::format("{} {}", name, p));
            EXPECT_EQ(command(p), "not a regular file");
            EXPECT_FALSE(writer_came_and_went());
            EXPECT_FALSE(opened());
        }
    }

    // Both would have seen it: a writer that opens the pipe and closes it again.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(writer_came_and_went());
    EXPECT_TRUE(opened());
    ::close(opens);
    ::close(reader);
}

// A write that fails half-way, as on a full disk, a quota or a file-size limit (the limit here),
// leaves the file as it was, and writing the same text again, as the UI does with a failed CSV
// line, gives whole rows.
TEST_F(FileCommandsTest, WriteThatFailsHalfWayLeavesTheFileAsItWas) {
    constexpr rlim_t LIMIT = 4096;
    const std::string before = "Serial;Result\r\n";
    const std::string text = std::string(5000, 'x') + "\r\n";
    using Write = kx40b::expected<void, std::string> (*)(const std::string&, std::string_view);
    struct Row {
        const char* what;
        Write write;
        bool second_name;  // a hard link, so that a save writes in place
        std::string after_retry;
    };
    const Row rows[] = {
        {"append", files::append_text_file, false, before + text},
        {"save", files::save_text_file, false, text},
        {"save in place", files::save_text_file, true, text},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string p = path("session.csv");
        write(p, before);
        if (r.second_name) fs::create_hard_link(p, dir / "other-name.csv");

        const auto got = in_child([&] {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit lim{};
            ::getrlimit(RLIMIT_FSIZE, &lim);
            lim.rlim_cur = LIMIT;
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("setrlimit failed");
            return outcome(r.write(p, text));
        });
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, "File too large (os error 27)");
        // Compared whole, reported by length: the texts are long.
        EXPECT_TRUE(slurp(p) == before) << slurp(p).size() << " bytes";

        ASSERT_TRUE(r.write(p, text));
        ASSERT_TRUE(files::append_text_file(p, "next\r\n"));
        EXPECT_TRUE(slurp(p) == r.after_retry + "next\r\n") << slurp(p).size() << " bytes";
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}),
                  r.second_name ? 2 : 1);
        fs::remove(p);
        fs::remove(dir / "other-name.csv");
    }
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

// A rename refused where the file is known, as a share refuses it while someone holds the file
// open, or a sticky directory to all but the owner: the save writes the same file in place. Any
// other failure, or a refusal for a file that does not exist yet, fails the save.
TEST_F(FileCommandsTest, RefusedRenameWritesInPlace) {
    struct Row {
        int err;
        bool exists;
        std::string outcome;
    };
    const Row rows[] = {
        {EPERM, true, "ok"},
        {EACCES, true, "ok"},
        {EIO, true, "Input/output error (os error 5)"},
        {EPERM, false, "Operation not permitted (os error 1)"},
    };
    const std::string old_text = "previous contents, longer than the new";
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::strerror(r.err) << (r.exists ? "" : ", new"));
        const std::string p = path("held-open.json");
        struct stat before {};
        if (r.exists) {
            write(p, old_text);
            ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
            ASSERT_EQ(::stat(p.c_str(), &before), 0);
        }

        files::refuse_save_renames_for_tests(r.err);
        const auto saved = files::save_text_file(p, "new");
        files::refuse_save_renames_for_tests(0);
        EXPECT_EQ(outcome(saved), r.outcome);

        if (r.exists) {
            EXPECT_EQ(slurp(p), r.outcome == "ok" ? "new" : old_text);
            struct stat after {};
            ASSERT_EQ(::stat(p.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        } else {
            EXPECT_FALSE(fs::exists(p));
        }
        // No temporary file is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}),
                  r.exists ? 1 : 0);
        fs::remove(p);
    }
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

// A save follows as many links as opening the path does: links to directories count as well.
TEST_F(FileCommandsTest, SaveFollowsSymlinksAsFarAsTheSystemDoes) {
    struct Row {
        bool through_directory_link;
        int chain;
    };
    for (const Row r : {Row{false, 40}, Row{false, 41}, Row{true, 39}, Row{true, 40}}) {
        SCOPED_TRACE(::testing::Message()
                     << "directory link " << r.through_directory_link << ", chain of " << r.chain);
        const fs::path sub = dir / fmt::format("chain-{}-{}", r.through_directory_link, r.chain);
        fs::create_directory(sub);
        write((sub / "real.txt").string(), "old");
        for (int i = 0; i < r.chain; ++i) {
            const std::string next = i + 1 == r.chain ? "real.txt" : fmt::format("l{}", i + 1);
            fs::create_symlink(next, sub / fmt::format("l{}", i));
        }
        fs::create_symlink(".", sub / "here");
        const std::string p = (sub / (r.through_directory_link ? "here/l0" : "l0")).string();

        const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
        const bool system_follows = fd >= 0;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(system_follows, r.through_directory_link ? r.chain < 40 : r.chain <= 40);

        const auto saved = files::save_text_file(p, "new");
        EXPECT_EQ(outcome(saved),
                  system_follows ? "ok" : "Too many levels of symbolic links (os error 40)");
        EXPECT_EQ(slurp((sub / "real.txt").string()), system_follows ? "new" : "old");
        EXPECT_TRUE(fs::is_symlink(sub / "l0"));
    }
}

// A save replaces the contents only: extended attributes and the ACL stay what they were, and
// a new file gets what a plain create gives it, also where the directory has a default ACL.
TEST_F(FileCommandsTest, SaveKeepsExtendedAttributesAndAcl) {
    const fs::path sub = dir / "shared";
    fs::create_directory(sub);
    // Files made in this directory get an ACL from it; the replacement of a file too.
    const std::string inherited = acl_bytes({{ACL_USER_OBJ, 7, NO_ID},
                                             {ACL_GROUP_OBJ, 5, NO_ID},
                                             {ACL_GROUP, 7, 100},
                                             {ACL_MASK, 7, NO_ID},
                                             {ACL_OTHER, 0, NO_ID}});
    if (::setxattr(sub.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(),
                   0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the test directory's file system has no ACLs";
        FAIL() << std::strerror(errno);
    }

    // A file without an ACL, and one with its own ACL and an attribute of the user's.
    const std::string plain = (sub / "plain.json").string();
    write(plain, "old");
    ASSERT_EQ(::removexattr(plain.c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    const std::string tagged = (sub / "tagged.json").string();
    write(tagged, "old");
    const std::string own = acl_bytes({{ACL_USER_OBJ, 6, NO_ID},
                                       {ACL_USER, 6, 65534},
                                       {ACL_GROUP_OBJ, 4, NO_ID},
                                       {ACL_MASK, 6, NO_ID},
                                       {ACL_OTHER, 0, NO_ID}});
    ASSERT_EQ(::setxattr(tagged.c_str(), "system.posix_acl_access", own.data(), own.size(), 0), 0);
    if (::setxattr(tagged.c_str(), "user.checked-by", "QA", 2, 0) != 0) {
        if (errno == ENOTSUP) GTEST_SKIP() << "the test directory's file system has no user.*";
        FAIL() << std::strerror(errno);
    }

    for (const auto& p : {plain, tagged}) {
        SCOPED_TRACE(p);
        const auto attrs = xattrs_of(p);
        struct stat before {};
        ASSERT_EQ(::stat(p.c_str(), &before), 0);
        ASSERT_TRUE(files::save_text_file(p, "new"));
        EXPECT_EQ(slurp(p), "new");
        EXPECT_EQ(xattrs_of(p), attrs);
        struct stat after {};
        ASSERT_EQ(::stat(p.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(xattrs_of(tagged).count("system.posix_acl_access"), 1u);

    // A new file: as a plain create (the append's) makes it; the default ACL overrides the umask.
    const mode_t old_umask = ::umask(022);
    const std::string saved = (sub / "saved.json").string();
    const std::string appended = (sub / "appended.json").string();
    ASSERT_TRUE(files::save_text_file(saved, "new"));
    ASSERT_TRUE(files::append_text_file(appended, "new"));
    ::umask(old_umask);
    struct stat s1 {
    }, s2{};
    ASSERT_EQ(::stat(saved.c_str(), &s1), 0);
    ASSERT_EQ(::stat(appended.c_str(), &s2), 0);
    EXPECT_EQ(s1.st_mode & 07777, 0660u);
    EXPECT_EQ(s1.st_mode, s2.st_mode);
    EXPECT_EQ(xattrs_of(saved), xattrs_of(appended));
    EXPECT_EQ(std::distance(fs::directory_iterator(sub), fs::directory_iterator{}), 4);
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
    // Another user's file that the group may write, in the group's directory.
    auto theirs = files::save_text_file(d + "/group/theirs.txt", "new");
    EXPECT_TRUE(theirs) << theirs.error();
    // Another user's file that we may write, in a directory where only owners replace files.
    auto sticky = files::save_text_file(d + "/sticky/theirs.txt", "new");
    EXPECT_TRUE(sticky) << sticky.error();
    // A file of ours with an attribute that only a privileged user may set.
    auto capable = files::save_text_file(d + "/open/capable.txt", "new");
    EXPECT_TRUE(capable) << capable.error();
    // A file nobody may write, in a directory everybody may: refused as a plain save is.
    auto read_only = files::save_text_file(d + "/open/read-only.txt", "new");
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error(), "Permission denied (os error 13)");
}

TEST_F(FileCommandsTest, SavesAsAnOrdinaryUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the saves as another user";
    constexpr uid_t nobody = 65534;
    // The child reaches the fixture through the temporary directory's parents.
    for (fs::path p = dir.parent_path(); p != p.root_path(); p = p.parent_path()) {
        struct stat parent {};
        ASSERT_EQ(::stat(p.c_str(), &parent), 0) << p;
        ASSERT_NE(parent.st_mode & S_IXOTH, 0u)
            << p << " is closed to other users: point TMPDIR to a directory they can search";
    }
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
    // Another user's, which the group may write but the directory lets us replace.
    constexpr uid_t someone = 4242;
    write(path("group/theirs.txt"), "old");
    ASSERT_EQ(::chown(path("group/theirs.txt").c_str(), someone, SHARED_GROUP), 0);
    ASSERT_EQ(::chmod(path("group/theirs.txt").c_str(), 0660), 0);

    fs::create_directory(dir / "open");
    ASSERT_EQ(::chmod(path("open").c_str(), 0777), 0);
    write(path("open/read-only.txt"), "old");
    ASSERT_EQ(::chown(path("open/read-only.txt").c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(path("open/read-only.txt").c_str(), 0444), 0);
    write(path("open/capable.txt"), "old");
    ASSERT_EQ(::chown(path("open/capable.txt").c_str(), nobody, nobody), 0);
    // File capabilities (revision 2, none granted): set after the chown, which clears them.
    std::string caps(20, '\0');
    caps[3] = '\x02';
    ASSERT_EQ(::setxattr(path("open/capable.txt").c_str(), "security.capability", caps.data(),
                         caps.size(), 0),
              0)
        << std::strerror(errno);
    struct stat capable_before {};
    ASSERT_EQ(::stat(path("open/capable.txt").c_str(), &capable_before), 0);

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
    // The owner keeps the file: a replacement would have been ours.
    EXPECT_EQ(slurp(path("group/theirs.txt")), "new");
    ASSERT_EQ(::stat(path("group/theirs.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, someone);
    EXPECT_EQ(st.st_gid, SHARED_GROUP);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "group"), fs::directory_iterator{}), 2);
    // Written in place: the same file.
    EXPECT_EQ(slurp(path("open/capable.txt")), "new");
    ASSERT_EQ(::stat(path("open/capable.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, capable_before.st_ino);
    EXPECT_EQ(slurp(path("sticky/theirs.txt")), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sticky"), fs::directory_iterator{}), 1);
    EXPECT_EQ(slurp(path("open/read-only.txt")), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "open"), fs::directory_iterator{}), 2);
}

TEST_F(FileCommandsTest, NewFileGetsModeLessUmask) {
    // 002 tells 0666 less the umask (0664) from 0644 less it.
    const mode_t old = ::umask(002);
    ASSERT_TRUE(files::save_text_file(path("new.txt"), "x"));
    ASSERT_TRUE(files::append_text_file(path("app.txt"), "x"));
    ::umask(old);
    for (const char* name : {"new.txt", "app.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat(path(name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0664u) << name;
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
