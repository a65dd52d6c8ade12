#pragma once
// HTTPS downloads with libcurl for the updater: HTTPS only (redirects too), the peer's
// certificate and host name verified, time-outs, a size limit, and a stop request.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace webshell {

/// Whether `url` starts with "https://" (the scheme in any case) and names more than that.
bool is_https_url(std::string_view url);

struct HttpsGetOptions {
    std::string ca_file;  ///< empty: the system's certificate store
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{15'000};
    /// The whole transfer, however steadily data arrives; zero: no limit.
    std::chrono::milliseconds total_timeout{0};
    /// The failure text when total_timeout passes, given the bytes received so far; empty: a
    /// text naming the address.
    std::function<std::string(std::uint64_t received)> timeout_text;
    /// Given up when nothing arrives for this long; zero: never.
    std::chrono::milliseconds stall_timeout{30'000};
    /// Larger responses fail with `too_large_text`.
    std::uint64_t max_bytes = 0;
    std::string too_large_text;
};

/// Gets `url`. `on_body` is called with each piece of the successful (2xx) response's body, in
/// order; a text it returns ends the transfer with that text. Fails with a text naming the
/// problem (not HTTPS, certificate, HTTP status, time-out, too large, stopped).
std::expected<void, std::string> https_get(
    const std::string& url, const HttpsGetOptions& options,
    const std::function<std::optional<std::string>(std::span<const std::uint8_t>)>& on_body,
    std::stop_token stop);

}  // namespace webshell
