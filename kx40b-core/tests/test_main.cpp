// Test entry. Cases named *Unprivileged.* are the child side of checks that run this binary
// again without privileges (see run_unprivileged); they run only in that child, so they are
// filtered out everywhere else, including when CTest lists the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (std::getenv("KX40B_TEST_CHILD") == nullptr) {
        std::string filter = GTEST_FLAG_GET(filter);
        filter += filter.find('-') == std::string::npos ? "-*Unprivileged.*" : ":*Unprivileged.*";
        GTEST_FLAG_SET(filter, filter);
    }
    return RUN_ALL_TESTS();
}
