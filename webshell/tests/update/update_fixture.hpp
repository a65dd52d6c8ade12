#pragma once
// Helpers of the updater tests: a temporary folder, base64 as minisign writes it, programs run
// to completion, release keys and signatures made with Debian's minisign, test certificates
// made with openssl, and the loopback HTTPS release server (update_server.mjs, run by node).

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace webshell::test {

namespace fs = std::filesystem;

// Programs found when the build was configured; empty when missing.
inline const std::string node_program = WEBSHELL_TEST_NODE;
inline const std::string minisign_program = WEBSHELL_TEST_MINISIGN;
inline const std::string openssl_program = WEBSHELL_TEST_OPENSSL;
inline const fs::path update_test_dir = WEBSHELL_UPDATE_TEST_DIR;

class TempDir {
  public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "webshell-update-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

  private:
    fs::path path_;
};

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

/// Standard base64 with padding, as minisign writes keys and signatures.
inline std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

/// Starts `argv` with standard input from /dev/null (or the read end of `stdin_fd`) and
/// standard output to `stdout_fd` when given; returns the child's id.
inline pid_t spawn(const std::vector<std::string>& argv, int stdin_fd = -1, int stdout_fd = -1,
                   std::vector<int> close_in_child = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    for (int fd : close_in_child) posix_spawn_file_actions_addclose(&actions, fd);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    return pid;
}

/// Runs `argv` to its end, its output dropped; true when it exits with status 0.
inline bool run(const std::vector<std::string>& argv) {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = spawn(argv, -1, null);
    ::close(null);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// A release-signing key pair, and signatures made with it by minisign.
class Signer {
  public:
    Signer(const fs::path& dir, const std::string& name)
        : public_key_(dir / (name + ".pub")), secret_key_(dir / (name + ".key")) {
        if (!run({minisign_program, "-G", "-W", "-f", "-p", public_key_.string(), "-s",
                  secret_key_.string()})) {
            throw std::runtime_error("minisign -G failed");
        }
    }
    /// The public-key file's text.
    std::string public_key_file() const { return read_file(public_key_); }

    /// The text of a .minisig file for `file` with `trusted_comment`.
    std::string sign(const fs::path& file, const std::string& trusted_comment,
                     bool legacy = false) const {
        const fs::path sig = file.string() + ".minisig";
        std::vector<std::string> argv{
            minisign_program, "-S", "-s",        secret_key_.string(), "-m", file.string(), "-t",
            trusted_comment,  "-x", sig.string()};
        if (legacy) argv.push_back("-l");
        if (!run(argv)) throw std::runtime_error("minisign -S failed");
        return read_file(sig);
    }

  private:
    fs::path public_key_;
    fs::path secret_key_;
};

/// The test certificates of make_test_pki.sh in `dir`.
inline void make_test_pki(const fs::path& dir) {
    if (!run({"/bin/sh", (update_test_dir / "make_test_pki.sh").string(), dir.string()})) {
        throw std::runtime_error("make_test_pki.sh failed");
    }
}

/// The loopback HTTPS server over the files of `site`, for as long as the object lives.
class ReleaseServer {
  public:
    ReleaseServer(const fs::path& pki, const fs::path& site) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid_ = spawn({node_program, (update_test_dir / "update_server.mjs").string(), pki.string(),
                      site.string()},
                     in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c = 0;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        port_ = std::atoi(line.c_str());
        if (port_ <= 0) throw std::runtime_error("the release server did not start");
    }
    ~ReleaseServer() {
        ::close(stdin_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    std::string url(const std::string& path, const std::string& host = "localhost") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

}  // namespace webshell::test
