/*
 * Builds the page script by copying the embedded bridge_js text and putting the session's token,
 * handler name, receiver name and delivery key in place of the @TOKEN@, @HANDLER@, @RECEIVER@ and
 * @DELIVERY_KEY@ placeholders, each at every place it appears.
 */
#include <string>
#include <string_view>

#include "bridge_protocol.hpp"

namespace webshell {

extern const std::string_view bridge_js;

namespace {

void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    // The search resumes just past the inserted value, so a value that itself contains a
    // placeholder is not scanned and replaced again.
    for (std::size_t pos = text.find(placeholder); pos != std::string::npos;
         pos = text.find(placeholder, pos + value.size())) {
        text.replace(pos, placeholder.size(), value);
    }
}

}  // namespace

std::string bridge_script(std::string_view token, std::string_view handler,
                          std::string_view receiver, std::string_view delivery_key) {
    std::string script(bridge_js);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@HANDLER@", handler);
    replace_all(script, "@RECEIVER@", receiver);
    replace_all(script, "@DELIVERY_KEY@", delivery_key);
    return script;
}

}  // namespace webshell
