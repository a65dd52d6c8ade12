/*
 * Reads and writes whole files on raw descriptors, retrying on EINTR and reporting failures as
 * errno values; error 0 marks a write that made no progress, and file_error_text turns either into
 * text.
 */
#include "kx40b/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kx40b/device_error.hpp"
#include "kx40b/unique_fd.hpp"

namespace kx40b {

kx40b::expected<void, int> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return kx40b::unexpected(errno);
        }
        // A write returning 0 would otherwise loop forever; it becomes error 0, shown as "failed
        // to write whole buffer".
        if (n == 0) return kx40b::unexpected(0);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

kx40b::expected<void, int> write_file(const std::string& path, std::string_view data, int flags) {
    // The caller's flags, such as O_CREAT or O_TRUNC, are added to write-only; the umask reduces
    // mode 0666, which applies only when the file is created.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | flags, 0666));
    if (!fd) return kx40b::unexpected(errno);
    // On a failed write, UniqueFd closes the descriptor, and any close error is not reported.
    if (auto written = write_all(fd.get(), data); !written) return written;
    // Linux closes the descriptor even when close is interrupted.
    if (const int err = fd.close_checked(); err != 0 && err != EINTR) {
        return kx40b::unexpected(err);
    }
    return {};
}

kx40b::expected<std::string, int> read_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return kx40b::unexpected(errno);
    std::string out;
    struct stat st {};
    // The size only reserves space: a file that reports size 0, or that grows, is still read until
    // read returns 0.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return kx40b::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::string file_error_text(int err) {
    return err == 0 ? std::string("failed to write whole buffer") : os_error_text(err);
}

}  // namespace kx40b
