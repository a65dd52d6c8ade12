#include "kx40b_factory/file_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "kx40b/file_io.hpp"
#include "kx40b/unique_fd.hpp"
#include "kx40b/utf8.hpp"

namespace kx40b::factory::files {

namespace {

constexpr std::string_view NUL_IN_PATH = "file name contained an unexpected NUL byte";
constexpr std::string_view INVALID_UTF8 = "stream did not contain valid UTF-8";

std::atomic<bool> fail_save_writes{false};

kx40b::expected<void, std::string> with_text(kx40b::expected<void, int> result) {
    if (!result) return kx40b::unexpected(file_error_text(result.error()));
    return {};
}

// Closes now and reports the error of close, which can carry a delayed write failure.
kx40b::expected<void, std::string> close_checked(UniqueFd& fd) {
    const int err = fd.close_checked();
    if (err != 0 && err != EINTR) return kx40b::unexpected(file_error_text(err));
    return {};
}

bool has_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

kx40b::expected<std::string, std::string> read_all(const std::string& path) {
    if (has_nul(path)) return kx40b::unexpected(std::string(NUL_IN_PATH));
    auto bytes = read_file(path);
    if (!bytes) return kx40b::unexpected(file_error_text(bytes.error()));
    return std::move(*bytes);
}

mode_t current_umask() {
    // umask can only be read by setting it; the value is restored at once.
    static std::mutex m;
    std::lock_guard lock(m);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Writes in place: for targets that are not regular files (devices, pipes) and that cannot be
// replaced by renaming.
kx40b::expected<void, std::string> write_in_place(const std::string& path, std::string_view data) {
    return with_text(write_file(path, data, O_CREAT | O_TRUNC));
}

// A plain save through a descriptor already open for writing.
kx40b::expected<void, std::string> truncate_and_write(UniqueFd& fd, std::string_view data) {
    if (::ftruncate(fd.get(), 0) != 0) return kx40b::unexpected(file_error_text(errno));
    if (auto r = with_text(write_all(fd.get(), data)); !r) return r;
    return close_checked(fd);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file that opening `path` for writing would reach: symbolic links in the last component
// are followed, a dangling one included, so the link stays and its target is written.
kx40b::expected<std::string, int> link_target(const std::string& path) {
    std::string current = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat lst {};
        if (::lstat(current.c_str(), &lst) != 0 || !S_ISLNK(lst.st_mode)) return current;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
        if (n < 0) return kx40b::unexpected(errno);
        target.resize(static_cast<std::size_t>(n));
        current = target.starts_with('/') ? target : directory_of(current) + target;
    }
    return kx40b::unexpected(ELOOP);
}

}  // namespace

void fail_save_writes_for_tests(bool fail) {
    fail_save_writes = fail;
}

kx40b::expected<std::string, std::string> read_text_file(const std::string& path) {
    auto bytes = read_all(path);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return kx40b::unexpected(std::string(INVALID_UTF8));
    return bytes;
}

kx40b::expected<void, std::string> save_text_file(const std::string& path,
                                                  std::string_view contents) {
    if (has_nul(path)) return kx40b::unexpected(std::string(NUL_IN_PATH));
    const auto resolved = link_target(path);
    if (!resolved) return kx40b::unexpected(file_error_text(resolved.error()));
    const std::string& target = *resolved;

    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return kx40b::unexpected(file_error_text(EISDIR));
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(target, contents);

    // An existing file must be writable, as for a plain save: renaming over a read-only file in
    // a writable directory would replace what its owner protected.
    UniqueFd existing;
    if (exists) {
        existing = UniqueFd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
        if (!existing) return kx40b::unexpected(file_error_text(errno));
        if (::fstat(existing.get(), &st) != 0) return kx40b::unexpected(file_error_text(errno));
        // Renaming would split a file with several names into an old and a new one.
        if (st.st_nlink > 1) return truncate_and_write(existing, contents);
    }

    const std::string dir = directory_of(target);
    const std::string name = target.substr(dir.size());
    std::string tmp = dir + "." + name + ".XXXXXX";
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (fd.get() < 0) {
        const int err = errno;
        // A directory the user may not write, or a name too long to take the suffix: the file
        // itself may still be written, as a plain save does.
        if (err == EACCES || err == EPERM || err == ENAMETOOLONG) {
            return existing ? truncate_and_write(existing, contents)
                            : write_in_place(target, contents);
        }
        return kx40b::unexpected(file_error_text(err));
    }

    auto fail = [&](std::string err) -> kx40b::expected<void, std::string> {
        ::unlink(tmp.c_str());
        return kx40b::unexpected(std::move(err));
    };

    // Keep an existing file's owner and group, each where allowed (a member of a group-shared
    // file's group may keep the group but not give the file away), then its mode, since a
    // change of owner clears the set-id bits. A new file gets 0666 less umask.
    if (exists && st.st_uid != ::geteuid() && ::fchown(fd.get(), st.st_uid, -1) != 0) {
        // Not allowed: the file becomes ours.
    }
    if (exists && st.st_gid != ::getegid() && ::fchown(fd.get(), -1, st.st_gid) != 0) {
        // Not a member of its group: the file takes ours.
    }
    const mode_t mode = exists ? (st.st_mode & 07777) : (0666 & ~current_umask());
    if (::fchmod(fd.get(), mode) != 0) return fail(file_error_text(errno));
    if (fail_save_writes) return fail(file_error_text(ENOSPC));
    if (auto r = with_text(write_all(fd.get(), contents)); !r) return fail(r.error());
    // The rename must not expose a file whose data never reached the disk.
    if (::fsync(fd.get()) != 0) return fail(file_error_text(errno));
    if (auto r = close_checked(fd); !r) return fail(r.error());
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        // A sticky directory lets only the file's owner replace it; others may still write it.
        if (existing && (err == EPERM || err == EACCES)) {
            return truncate_and_write(existing, contents);
        }
        return kx40b::unexpected(file_error_text(err));
    }
    return {};
}

kx40b::expected<void, std::string> append_text_file(const std::string& path,
                                                    std::string_view contents) {
    if (has_nul(path)) return kx40b::unexpected(std::string(NUL_IN_PATH));
    return with_text(write_file(path, contents, O_CREAT | O_APPEND));
}

std::string mime_for_path(std::string_view path) {
    // The last component, ignoring trailing "/" and "." components.
    std::string_view rest = path;
    std::string_view name;
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
        const auto slash = rest.rfind('/');
        const std::string_view last =
            slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (last == ".") {
            rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
            continue;
        }
        name = last;
        break;
    }
    const char* fallback = "application/octet-stream";
    if (name.empty() || name == "..") return fallback;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return fallback;
    std::string ext(name.substr(dot + 1));
    if (!is_valid_utf8(ext)) return fallback;
    for (auto& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static const std::pair<std::string_view, std::string_view> TABLE[] = {
        {"png", "image/png"},   {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},   {"bmp", "image/bmp"},  {"svg", "image/svg+xml"},
        {"webp", "image/webp"},
    };
    for (const auto& [e, mime] : TABLE) {
        if (ext == e) return std::string(mime);
    }
    return fallback;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

kx40b::expected<Json, std::string> read_file_base64(const std::string& path) {
    auto bytes = read_all(path);
    if (!bytes) return kx40b::unexpected(std::move(bytes.error()));
    const std::string mime = mime_for_path(path);
    return Json{{"data_url", fmt::format("data:{};base64,{}", mime, base64_encode(*bytes))},
                {"mime", mime},
                {"size", bytes->size()}};
}

}  // namespace kx40b::factory::files
