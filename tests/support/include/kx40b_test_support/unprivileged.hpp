#pragma once
// Checks that need an unprivileged process run this test binary again, as another user with
// every capability dropped, limited to one case. Cases named *Unprivileged.* are that child's
// side: the test entry (link kx40b_test_support instead of GTest::gtest_main) leaves them out of
// every other run, including CTest's listing.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kx40b::test {

/// run_unprivileged's result when the child could not be started.
inline constexpr int UNPRIVILEGED_NOT_STARTED = -1;
/// run_unprivileged's result when the child ended well but no case ran to its end (a filter
/// that matches nothing, or a case that skipped): the check did not happen.
inline constexpr int UNPRIVILEGED_NO_TEST_RAN = -2;

/// Runs the tests matching `filter` of this binary as user and group 65534 with every
/// capability dropped, member of `group` as well when given, with `env` added (over inherited
/// values of the same names). Gives 0 when at least one case ran and all passed; else the
/// child's exit status (128 + signal when killed) or one of the values above.
int run_unprivileged(const std::string& filter,
                     const std::vector<std::pair<std::string, std::string>>& env,
                     std::optional<gid_t> group = std::nullopt);

/// The child's side, called by the test entry once the tests have run: tells the parent how
/// many cases ran to their end (passed or failed). Does nothing outside such a child.
void report_to_parent(int cases_run);

/// True in the child that run_unprivileged started.
bool is_unprivileged_child();

}  // namespace kx40b::test
