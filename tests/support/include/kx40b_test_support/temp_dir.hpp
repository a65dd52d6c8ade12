#pragma once
// A temporary directory for one test, removed with everything in it when the test is done.

#include <filesystem>
#include <string>

namespace kx40b::test {

class TempDir {
  public:
    /// Creates a fresh directory (mode 0700) under the system's temporary directory; throws
    /// std::runtime_error when it cannot.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    /// The path of `relative` inside the directory.
    std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }

  private:
    std::filesystem::path path_;
};

}  // namespace kx40b::test
