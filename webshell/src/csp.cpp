/*
 * Rebuilds a Content-Security-Policy header value. Both inputs are first rejected if they hold
 * control characters other than tab. The policy is cut at ';' into directives and each one into
 * words at blanks, keeping only the first directive of each name. The extra script sources are
 * then merged into script-src, and the directives are joined back with "; " and single spaces.
 */
#include "csp.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "ascii.hpp"

namespace webshell {
namespace {

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Only space and tab separate words; tab is the one control character the check in csp_header lets
// through.
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        if (i > start) words.emplace_back(text.substr(start, i - start));
    }
    return words;
}

// The returned pointer points into the vector and is invalidated by any later push_back into it.
Directive* find(std::vector<Directive>& directives, std::string_view name) {
    auto it = std::ranges::find(directives, name, &Directive::name);
    return it == directives.end() ? nullptr : &*it;
}

}  // namespace

std::expected<std::string, std::string> csp_header(std::string_view policy,
                                                   std::string_view extra_script_sources) {
    for (std::string_view text : {policy, extra_script_sources}) {
        if (std::ranges::any_of(
                text, [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; })) {
            return std::unexpected(
                std::string("the content security policy contains a control character"));
        }
    }

    std::vector<Directive> directives;
    std::size_t start = 0;
    // The "<=" gives an empty policy or a trailing ';' one more pass over an empty piece, which
    // has no words and is skipped; start = end + 1 then passes the size and ends the loop.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::vector<std::string> words = split_blanks(policy.substr(start, end - start));
        start = end + 1;
        if (words.empty()) continue;
        // Names are lowered, so "Script-Src" and "script-src" count as the same directive; sources
        // keep their case.
        std::string name = ascii_lower(words.front());
        // A repeated directive is ignored by browsers; drop it here too.
        if (find(directives, name)) continue;
        words.erase(words.begin());
        directives.push_back({std::move(name), std::move(words)});
    }

    const std::vector<std::string> extra = split_blanks(extra_script_sources);
    if (!extra.empty()) {
        // Without script-src, browsers apply default-src to scripts, so its sources are copied
        // into a new script-src. For example, "default-src 'self'" with extra "'sha256-x'" becomes
        // "default-src 'self'; script-src 'self' 'sha256-x'".
        Directive* script = find(directives, "script-src");
        if (!script) {
            if (const Directive* fallback = find(directives, "default-src")) {
                directives.push_back({"script-src", fallback->sources});
                // The pointer is taken again after push_back, because the push may have moved the
                // vector's elements.
                script = &directives.back();
            }
        }
        // With neither directive, scripts are unrestricted and nothing is added. A source already
        // listed is not added twice.
        if (script &&
            std::ranges::find(script->sources, "'unsafe-inline'") == script->sources.end()) {
            for (const std::string& source : extra) {
                if (std::ranges::find(script->sources, source) == script->sources.end()) {
                    script->sources.push_back(source);
                }
            }
        }
    }

    std::string header;
    for (const Directive& d : directives) {
        if (!header.empty()) header += "; ";
        header += d.name;
        for (const std::string& source : d.sources) {
            header += ' ';
            header += source;
        }
    }
    return header;
}

}  // namespace webshell
