// Numbers the backend writes or reads do not change with the locale. GTK sets the process's
// locale from the environment, so on a German desktop the C library writes "0,5".
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "kx40b_factory/backend.hpp"
#include "kx40b_factory/firmware_update.hpp"
#include "kx40b_test_support/temp_dir.hpp"
#include "recording_host.hpp"

namespace kx40b::factory {
namespace {

// Makes the process's C locale one that writes decimals with a comma while it lives. Where the
// machine has none installed, one is generated into a temporary directory; glibc looks at
// LOCPATH on every setlocale.
class CommaLocale {
  public:
    CommaLocale() {
        if (use()) return;
        dir_.emplace();
        const std::string out = *dir_ / NAME;
        const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv),
                           environ) != 0) {
            return;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (const char* old = std::getenv("LOCPATH")) old_locpath_ = old;
        ::setenv("LOCPATH", dir_->path().c_str(), 1);
        use();
    }
    ~CommaLocale() {
        std::setlocale(LC_ALL, "C");
        if (dir_) {
            if (old_locpath_) {
                ::setenv("LOCPATH", old_locpath_->c_str(), 1);
            } else {
                ::unsetenv("LOCPATH");
            }
        }
    }
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool active() const { return active_; }

  private:
    static constexpr const char* NAME = "de_DE.UTF-8";
    bool use() {
        active_ = std::setlocale(LC_ALL, NAME) != nullptr &&
                  std::string(std::localeconv()->decimal_point) == ",";
        return active_;
    }

    bool active_ = false;
    std::optional<kx40b::test::TempDir> dir_;
    std::optional<std::string> old_locpath_;
};

TEST(CommaLocale, NumbersAreWrittenAndReadWithAPoint) {
    CommaLocale locale;
    ASSERT_TRUE(locale.active())
        << "no locale with a decimal comma: localedef and the locales package are needed";
    // The locale does bite: the C library now stops a number at the point.
    ASSERT_EQ(std::strtod("0.5", nullptr), 0.0);

    struct Row {
        float progress;
        const char* json;
    };
    const Row rows[] = {
        {0.5f, R"({"phase":"flashing","progress":0.5})"},
        {32.0f / 76080.0f, R"({"phase":"flashing","progress":0.0004206099})"},
        {75040.0f / 76080.0f, R"({"phase":"flashing","progress":0.98633015})"},
        {1.0f, R"({"phase":"flashing","progress":1.0})"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(dump_json(fw_update_json("flashing", r.progress, std::nullopt)), r.json);
    }

    // Numbers read from the page and quoted back in an argument error.
    testing::RecordingHost host;
    Backend backend(host);
    auto a = testing::call(backend, "set_config", R"({"sensitivity":1.5,"buzzer":2})");
    ASSERT_TRUE(a);
    EXPECT_EQ(
        a->value,
        R"("invalid args `sensitivity` for command `set_config`: invalid type: floating point `1.5`, expected u8")");
}

}  // namespace
}  // namespace kx40b::factory
