/*
 * Answers the custom scheme's requests from the embedded assets, and gives any URI outside the
 * shell's own prefix a 404. The asset response's body moves into a heap vector owned by a GBytes,
 * which a memory stream wraps for WebKit's reply. The reply carries the status, the content type,
 * nosniff and, when present, the CSP header.
 */
#include "shell_impl.hpp"

#include <libsoup/soup.h>

#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "asset_response.hpp"

namespace webshell {

void Shell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    Impl* impl = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A null path is looked up as the empty string.
    AssetResponse response = impl->is_own_uri(uri)
                                 ? asset_response(impl->config.assets, path ? path : "",
                                                  impl->config.entry, impl->config.csp)
                                 : text_response(404, "not found");
    // Misses are logged at debug level and other failures at error level; 200 is not logged.
    if (response.status != 200) {
        impl->log(response.status == 404 ? LogLevel::Debug : LogLevel::Error,
                  fmt::format("{} {}", response.status, uri ? uri : ""));
    }

    // The GBytes free function deletes the vector when the last reference to the bytes goes, so
    // the data lives as long as the stream reads it.
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* reply =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(reply, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    if (response.csp) {
        soup_message_headers_append(headers, "Content-Security-Policy", response.csp->c_str());
    }
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    // Only this function's own references are dropped here, after the request has been finished
    // with the reply.
    g_object_unref(reply);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace webshell
