/*
 * Checks csp_header, which builds a header value from a policy text and extra script sources, or
 * gives no value. The table test expects an engaged result equal to each listed header. The cases
 * cover collapsed blanks and empty directives, where the extra sources join, case-insensitive
 * directive names, first-wins repeats and duplicate sources. The second test expects no value
 * whenever a line break or NUL appears in either argument.
 */
#include <gtest/gtest.h>

#include <vector>

#include "csp.hpp"

namespace webshell {
namespace {

// A quoted hash source used as the extra input; the GUI test expects the same string inside the
// policy the shell serves.
constexpr std::string_view hash = "'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='";

TEST(CspHeader, BuildsTheHeaderValue) {
    // The name goes into every assertion message, so a failure reports which case broke; extra
    // holds space-separated sources for script-src.
    struct Case {
        std::string_view name, policy, extra, header;
    };
    for (const Case& c : std::vector<Case>{
             {"policy kept in order",
              "default-src 'self'; connect-src 'self' ipc:; img-src 'self' data: blob:", "",
              "default-src 'self'; connect-src 'self' ipc:; img-src 'self' data: blob:"},
             {"blanks and empty directives collapse",
              "  default-src   'self' ;;\tfont-src 'self'  data: ; ", "",
              "default-src 'self'; font-src 'self' data:"},
             {"hash joins script-src",
              "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'", hash,
              "default-src 'self'; script-src 'self' "
              "'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='; "
              "style-src 'self' 'unsafe-inline'"},
             {"script-src made from default-src", "default-src 'self' data:", hash,
              "default-src 'self' data:; script-src 'self' data: "
              "'sha256-DwqCCwuGrUEakwAxEO45bEUUaZXG2JK2oBSHshmRaPk='"},
             {"nothing added where scripts are unrestricted", "img-src 'self'", hash,
              "img-src 'self'"},
             // A hash would switch 'unsafe-inline' off and break the page's other inline scripts.
             {"unsafe-inline left alone", "script-src 'self' 'unsafe-inline'", hash,
              "script-src 'self' 'unsafe-inline'"},
             {"hash given twice added once", "script-src 'self'", "'sha256-a' 'sha256-a'",
              "script-src 'self' 'sha256-a'"},
             {"directive names compare without case", "Script-Src 'self'", "'sha256-a'",
              "script-src 'self' 'sha256-a'"},
             {"repeated directive: the first counts", "script-src 'self'; script-src *", "",
              "script-src 'self'"},
             {"empty policy", "", hash, ""},
         }) {
        auto header = csp_header(c.policy, c.extra);
        // ASSERT ends the test before the dereference below, which would be invalid on an empty
        // result.
        ASSERT_TRUE(header) << c.name;
        EXPECT_EQ(*header, c.header) << c.name;
    }
}

TEST(CspHeader, RefusesLineBreaksThatWouldSplitTheHeader) {
    // The CR LF pair would end the header and start another, as the X-Injected line shows.
    EXPECT_FALSE(csp_header("default-src 'self'\r\nX-Injected: 1", ""));
    EXPECT_FALSE(csp_header("default-src 'self'\n", ""));
    EXPECT_FALSE(csp_header("default-src 'self'", "'sha256-a'\n"));
    // The explicit length 19 keeps the embedded NUL inside the view; the plain literal would stop
    // at it.
    EXPECT_FALSE(csp_header(std::string_view("default-src \0'self'", 19), ""));
}

}  // namespace
}  // namespace webshell
