/*
 * Looks a name up in $PATH, returning the first candidate that is a regular file and, for
 * find_executable_in_path, that the current user may execute. An unset PATH finds nothing.
 */
#include "kx40b_app_support/find_in_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace kx40b::app_support {
namespace {

template <class Accept>
std::optional<std::string> search_path(std::string_view name, Accept accept) {
    const char* raw = std::getenv("PATH");
    if (raw == nullptr) return std::nullopt;
    const std::string_view path{raw};
    std::size_t start = 0;
    while (true) {
        const std::size_t colon = path.find(':', start);
        const std::string_view piece = path.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate{piece};
        // Elements are tried in order up to the last one. An empty element, as in
        // "/usr/bin::/bin", yields the bare name, which stat resolves against the current
        // directory.
        if (!candidate.empty() && candidate.back() != '/') candidate.push_back('/');
        candidate.append(name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && accept(candidate)) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> find_in_path(std::string_view name) {
    return search_path(name, [](const std::string&) { return true; });
}

std::optional<std::string> find_executable_in_path(std::string_view name) {
    return search_path(name, [](const std::string& c) { return ::access(c.c_str(), X_OK) == 0; });
}

}  // namespace kx40b::app_support
