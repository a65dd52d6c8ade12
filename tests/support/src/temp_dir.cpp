/*
 * Makes a directory with a unique name through mkdtemp and removes it, with everything inside,
 * when the object goes; removal errors are swallowed so the destructor never throws.
 */
#include "kx40b_test_support/temp_dir.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace kx40b::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kx40b-test-XXXXXX").string();
    // mkdtemp rewrites the six X in place, so afterwards pattern holds the created path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary directory from " + pattern);
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

}  // namespace kx40b::test
