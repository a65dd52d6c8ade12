#include "kx40b_factory/file_commands.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include "kx40b/file_io.hpp"
#include "kx40b/unique_fd.hpp"
#include "kx40b/utf8.hpp"

namespace kx40b::factory::files {

namespace {

constexpr std::string_view NUL_IN_PATH = "file name contained an unexpected NUL byte";
constexpr std::string_view INVALID_UTF8 = "stream did not contain valid UTF-8";
constexpr std::string_view NOT_REGULAR = "not a regular file";

// Failures are errno values, 0 for a write that took no bytes, and this one for a path that names
// a pipe, a socket or a device: reading one can wait for ever, writing one is no file save.
constexpr int NOT_A_REGULAR_FILE = -1;

// The kernel follows at most this many symbolic links in one path lookup.
constexpr int MAX_SYMLINKS = 40;

std::atomic<bool> fail_save_writes{false};
std::atomic<int> refused_save_rename{0};

kx40b::unexpected<std::string> failure(int err) {
    return kx40b::unexpected(err == NOT_A_REGULAR_FILE ? std::string(NOT_REGULAR)
                                                       : file_error_text(err));
}

int refusal_for(mode_t mode) {
    return S_ISDIR(mode) ? EISDIR : NOT_A_REGULAR_FILE;
}

// Closes now and reports the error of close, which can carry a delayed write failure.
kx40b::expected<void, std::string> close_checked(UniqueFd& fd) {
    const int err = fd.close_checked();
    if (err != 0 && err != EINTR) return failure(err);
    return {};
}

// 0, or the error of a refused rename.
int rename_file(const std::string& from, const std::string& to) {
    if (const int err = refused_save_rename.load(); err != 0) return err;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool has_nul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// Opens a regular file; `flags` say how. A pipe, socket or device is refused: before it is
// opened where the path already shows it (opening a tty or a tape drive acts on the device), and
// from the descriptor, since the path may name something else by then. O_NONBLOCK keeps the open
// of a pipe without a peer from waiting; it is cleared again for the file.
kx40b::expected<UniqueFd, int> open_regular(const std::string& path, int flags) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return kx40b::unexpected(refusal_for(st.st_mode));
    }
    UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) {
        const int err = errno;
        // A socket, or a pipe without a reader, that took the path's place meanwhile.
        if (err == ENXIO && ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            return kx40b::unexpected(refusal_for(st.st_mode));
        }
        return kx40b::unexpected(err);
    }
    if (::fstat(fd.get(), &st) != 0) return kx40b::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return kx40b::unexpected(refusal_for(st.st_mode));
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return kx40b::unexpected(errno);
    }
    return fd;
}

kx40b::expected<std::string, int> read_all(const std::string& path) {
    auto fd = open_regular(path, O_RDONLY);
    if (!fd) return kx40b::unexpected(fd.error());
    std::string out;
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && st.st_size > 0) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kx40b::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

kx40b::expected<std::string, std::string> read_checked(const std::string& path) {
    if (has_nul(path)) return kx40b::unexpected(std::string(NUL_IN_PATH));
    auto bytes = read_all(path);
    if (!bytes) return failure(bytes.error());
    return std::move(*bytes);
}

kx40b::expected<void, int> pwrite_all(int fd, std::string_view data, off_t offset) {
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kx40b::unexpected(errno);
        }
        if (n == 0) return kx40b::unexpected(0);
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

// A plain save through a descriptor open for writing. The bytes past the file's present end go
// first: a full disk, a quota or a file-size limit fails there, and cutting the file back
// leaves its old contents whole. The rest then goes over blocks the file already has.
kx40b::expected<void, std::string> write_in_place(UniqueFd& fd, std::string_view data) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure(errno);
    const auto old_size = static_cast<std::size_t>(st.st_size);
    std::string_view head = data;
    if (data.size() > old_size) {
        if (auto r = pwrite_all(fd.get(), data.substr(old_size), st.st_size); !r) {
            (void)::ftruncate(fd.get(), st.st_size);
            return failure(r.error());
        }
        head = data.substr(0, old_size);
    }
    if (auto r = pwrite_all(fd.get(), head, 0); !r) return failure(r.error());
    if (data.size() < old_size && ::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
        return failure(errno);
    }
    return close_checked(fd);
}

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

struct Target {
    std::string path;  // no symbolic link in any component
    bool exists = false;
    struct stat st {};  // when it exists
};

kx40b::expected<std::string, int> read_link(const std::string& path) {
    std::string target(256, '\0');
    while (true) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return kx40b::unexpected(errno);
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// Pushes the components of `path` so that the first is taken next.
void push_components(std::vector<std::string>& todo, std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const auto end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

// The file that opening `path` for writing reaches, found as the kernel finds it: symbolic links
// are followed in every component, at most MAX_SYMLINKS in all, and a dangling one in the last
// component names the file to create, so that the link stays and its target is written.
kx40b::expected<Target, int> resolve_target(const std::string& path) {
    if (path.empty()) return kx40b::unexpected(ENOENT);
    bool absolute = path.starts_with('/');
    std::vector<std::string> done;  // resolved components, none a link; ".." only leading
    std::vector<std::string> todo;  // components still to resolve, the next one last
    push_components(todo, path);
    auto joined = [&](const std::string* last) {
        std::string p = absolute ? "/" : "";
        for (const auto& c : done) p += c + "/";
        if (last != nullptr) return p + *last;
        if (p.size() > 1) p.pop_back();
        return p.empty() ? std::string(".") : p;
    };
    int links = 0;
    while (!todo.empty()) {
        std::string c = std::move(todo.back());
        todo.pop_back();
        if (c == ".") continue;
        if (c == "..") {
            // Every resolved component is a real directory, so ".." is the one before it.
            if (!done.empty() && done.back() != "..") {
                done.pop_back();
            } else if (!absolute) {
                done.push_back(c);
            }
            continue;
        }
        const std::string candidate = joined(&c);
        struct stat st {};
        if (::lstat(candidate.c_str(), &st) != 0) {
            const int err = errno;
            if (err == ENOENT && todo.empty()) return Target{candidate, false, {}};
            return kx40b::unexpected(err);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MAX_SYMLINKS) return kx40b::unexpected(ELOOP);
            auto link = read_link(candidate);
            if (!link) return kx40b::unexpected(link.error());
            if (link->starts_with('/')) {
                absolute = true;
                done.clear();
            }
            push_components(todo, *link);
            continue;
        }
        if (!todo.empty() && !S_ISDIR(st.st_mode)) return kx40b::unexpected(ENOTDIR);
        done.push_back(std::move(c));
    }
    Target out{joined(nullptr), true, {}};
    if (::stat(out.path.c_str(), &out.st) != 0) return kx40b::unexpected(errno);
    return out;
}

// Removes the temporary file of a save unless it took the target's place.
struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

// Creates a new file beside `file` under a name of its own, ".<name>.XXXXXX", with `mode` as
// a plain create gives it (less the umask, or as the directory's default ACL says).
kx40b::expected<UniqueFd, int> create_beside(const std::string& file, mode_t mode,
                                             std::string& created) {
    static constexpr char LETTERS[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    const std::string dir = directory_of(file);
    const std::string prefix = dir + "." + file.substr(dir.size()) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
            return kx40b::unexpected(errno);
        }
        std::string name = prefix;
        for (const unsigned char r : random) name += LETTERS[r % (sizeof LETTERS - 1)];
        UniqueFd fd(
            ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd) {
            created = std::move(name);
            return fd;
        }
        if (errno != EEXIST) return kx40b::unexpected(errno);
    }
    return kx40b::unexpected(EEXIST);
}

kx40b::expected<std::vector<std::string>, int> xattr_names(int fd) {
    while (true) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            // A file system without extended attributes: the file has none.
            if (errno == ENOTSUP) return std::vector<std::string>{};
            return kx40b::unexpected(errno);
        }
        std::string list(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::flistxattr(fd, list.data(), list.size());
        if (n < 0) {
            if (errno == ERANGE) continue;  // attributes were added meanwhile
            return kx40b::unexpected(errno);
        }
        list.resize(static_cast<std::size_t>(n));
        std::vector<std::string> names;
        for (std::size_t start = 0; start < list.size();) {
            const auto end = list.find('\0', start);
            names.push_back(list.substr(start, end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return names;
    }
}

kx40b::expected<std::string, int> xattr_value(int fd, const std::string& name) {
    while (true) {
        const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) return kx40b::unexpected(errno);
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (n < 0) {
            if (errno == ERANGE) continue;
            return kx40b::unexpected(errno);
        }
        value.resize(static_cast<std::size_t>(n));
        return value;
    }
}

// What refuses to give the new file something the old one had: this user may not, or this file
// system cannot. Anything else (a full disk, an I/O error) fails the save.
kx40b::expected<bool, int> cannot_keep(int err) {
    if (err == EPERM || err == EACCES || err == ENOTSUP || err == EINVAL) return false;
    return kx40b::unexpected(err);
}

// Gives `to` the extended attributes of `from`, the access ACL among them, and no others (the
// directory's default ACL may have given it one the old file did not have).
kx40b::expected<bool, int> copy_xattrs(int from, int to) {
    auto names = xattr_names(from);
    if (!names) return cannot_keep(names.error());
    auto present = xattr_names(to);
    if (!present) return cannot_keep(present.error());
    for (const auto& name : *present) {
        if (std::find(names->begin(), names->end(), name) != names->end()) continue;
        if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) return cannot_keep(errno);
    }
    for (const auto& name : *names) {
        auto value = xattr_value(from, name);
        if (!value) {
            if (value.error() == ENODATA) continue;  // removed meanwhile
            return cannot_keep(value.error());
        }
        if (::fsetxattr(to, name.c_str(), value->data(), value->size(), 0) != 0) {
            return cannot_keep(errno);
        }
    }
    return true;
}

// Gives the replacement `to` what the file `from` (with status `st`) is besides its contents:
// owner and group, extended attributes and mode. False when one of them cannot be kept; the
// file is then written in place instead, where it keeps them all.
kx40b::expected<bool, int> keep_identity(int from, const struct stat& st, int to) {
    struct stat now {};
    if (::fstat(to, &now) != 0) return kx40b::unexpected(errno);
    // An ordinary user may not give a file away, nor give it a group of which they are no member.
    if ((now.st_uid != st.st_uid || now.st_gid != st.st_gid) &&
        ::fchown(to, st.st_uid, st.st_gid) != 0) {
        return cannot_keep(errno);
    }
    // After the owner, whose change would drop the file capabilities.
    auto copied = copy_xattrs(from, to);
    if (!copied || !*copied) return copied;
    // Last: a change of owner clears the set-id bits, and the ACL sets the group bits.
    if (::fchmod(to, st.st_mode & 07777) != 0) return cannot_keep(errno);
    // The set-group-id bit is dropped silently for a group of which the user is no member.
    if (::fstat(to, &now) != 0) return kx40b::unexpected(errno);
    return (now.st_mode & 07777) == (st.st_mode & 07777);
}

}  // namespace

void fail_save_writes_for_tests(bool fail) {
    fail_save_writes = fail;
}

void refuse_save_renames_for_tests(int err) {
    refused_save_rename = err;
}

kx40b::expected<std::string, std::string> read_text_file(const std::string& path) {
    auto bytes = read_checked(path);
    if (!bytes) return bytes;
    if (!is_valid_utf8(*bytes)) return kx40b::unexpected(std::string(INVALID_UTF8));
    return bytes;
}

kx40b::expected<void, std::string> save_text_file(const std::string& path,
                                                  std::string_view contents) {
    if (has_nul(path)) return kx40b::unexpected(std::string(NUL_IN_PATH));
    if (path.ends_with('/')) {
        // Only a directory is named so; opening it for writing gives the system's own error.
        UniqueFd fd(
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666));
        return failure(fd ? EISDIR : errno);
    }
    const auto target = resolve_target(path);
    if (!target) return failure(target.error());
    const std::string& file = target->path;
    if (target->exists && !S_ISREG(target->st.st_mode)) {
        return failure(refusal_for(target->st.st_mode));
    }

    // An existing file must be writable, as for a plain save: renaming over a read-only file in
    // a writable directory would replace what its owner protected.
    UniqueFd existing;
    struct stat st {};
    if (target->exists) {
        auto fd = open_regular(file, O_WRONLY);
        if (!fd) return failure(fd.error());
        existing = std::move(*fd);
        if (::fstat(existing.get(), &st) != 0) return failure(errno);
        // Renaming would split a file with several names into an old and a new one.
        if (st.st_nlink > 1) return write_in_place(existing, contents);
    }

    // A new file is created as a plain save creates it; the replacement of an existing one is
    // private until it has the old file's owner, attributes and mode.
    RemoveOnExit tmp;
    auto made = create_beside(file, existing ? 0600 : 0666, tmp.path);
    if (!made) {
        const int err = made.error();
        // A directory the user may not write, or a name too long to take the suffix: the file
        // itself may still be written, as a plain save does.
        if (err != EACCES && err != EPERM && err != ENAMETOOLONG) return failure(err);
        if (!existing) {
            auto created = open_regular(file, O_WRONLY | O_CREAT);
            if (!created) return failure(created.error());
            existing = std::move(*created);
        }
        return write_in_place(existing, contents);
    }
    UniqueFd fd = std::move(*made);

    if (existing) {
        auto kept = keep_identity(existing.get(), st, fd.get());
        if (!kept) return failure(kept.error());
        if (!*kept) return write_in_place(existing, contents);
    }
    if (fail_save_writes) return failure(ENOSPC);
    if (auto r = write_all(fd.get(), contents); !r) return failure(r.error());
    // The rename must not expose a file whose data never reached the disk.
    if (::fsync(fd.get()) != 0) return failure(errno);
    if (auto r = close_checked(fd); !r) return r;
    if (const int err = rename_file(tmp.path, file); err != 0) {
        // A sticky directory lets only the file's owner replace it, and a share may refuse it
        // while someone holds the file open; the file itself may still be written.
        if (existing && (err == EPERM || err == EACCES)) return write_in_place(existing, contents);
        return failure(err);
    }
    tmp.path.clear();
    return {};
}

kx40b::expected<void, std::string> append_text_file(const std::string& path,
                                                    std::string_view contents) {
    if (has_nul(path)) return kx40b::unexpected(std::string(NUL_IN_PATH));
    auto opened = open_regular(path, O_WRONLY | O_APPEND | O_CREAT);
    if (!opened) return failure(opened.error());
    UniqueFd& fd = *opened;
    // All or nothing: a failure after part of the text went out (a full disk, a quota, a
    // file-size limit) cuts the file back to where the text began, so that the same text written
    // again, as the UI does with a failed line, follows whole rows.
    off_t start = -1;
    int err = 0;
    bool failed = false;
    std::string_view rest = contents;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            failed = true;
            break;
        }
        if (start < 0) {
            // Appending leaves the offset right after the bytes this write added.
            const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
            if (end >= n) start = end - n;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!failed) {
        // A network file system reports a delayed write failure when a descriptor is closed:
        // closing a duplicate first leaves this one to cut the file back with.
        UniqueFd dup(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (const int e = dup.close_checked(); e != 0 && e != EINTR) {
            err = e;
            failed = true;
        }
    }
    if (failed) {
        if (start >= 0) (void)::ftruncate(fd.get(), start);
        return failure(err);
    }
    return close_checked(fd);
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
    auto bytes = read_checked(path);
    if (!bytes) return kx40b::unexpected(std::move(bytes.error()));
    const std::string mime = mime_for_path(path);
    return Json{{"data_url", fmt::format("data:{};base64,{}", mime, base64_encode(*bytes))},
                {"mime", mime},
                {"size", bytes->size()}};
}

}  // namespace kx40b::factory::files
