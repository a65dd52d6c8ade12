#pragma once
// The Content-Security-Policy header value served with a page.

#include <expected>
#include <string>
#include <string_view>

namespace webshell {

/// Normalises `policy` (directives separated by ';', blanks collapsed) and adds
/// `extra_script_sources` (blank-separated, e.g. the hashes of the page's inline scripts) to
/// script-src, or to a script-src copied from default-src. Nothing is added where the policy
/// does not restrict scripts or allows inline scripts anyway (a hash would switch
/// 'unsafe-inline' off). Fails on control characters, which would break the header.
std::expected<std::string, std::string> csp_header(std::string_view policy,
                                                   std::string_view extra_script_sources);

}  // namespace webshell
