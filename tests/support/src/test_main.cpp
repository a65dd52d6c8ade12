// Test entry. Cases named *Unprivileged.* are the child side of checks that run this binary
// again without privileges (see run_unprivileged); they run only in that child, so they are
// filtered out everywhere else, including when CTest lists the tests. The child tells its
// parent how many cases it ran, so a filter that matches nothing does not pass.
#include <gtest/gtest.h>

#include <string>

#include "kx40b_test_support/unprivileged.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const bool child = kx40b::test::is_unprivileged_child();
    if (!child) {
        std::string filter = GTEST_FLAG_GET(filter);
        filter += filter.find('-') == std::string::npos ? "-*Unprivileged.*" : ":*Unprivileged.*";
        GTEST_FLAG_SET(filter, filter);
    }
    const int status = RUN_ALL_TESTS();
    if (child) {
        const auto* unit = ::testing::UnitTest::GetInstance();
        kx40b::test::report_to_parent(unit->successful_test_count() + unit->failed_test_count());
    }
    return status;
}
