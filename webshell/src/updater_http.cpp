/*
 * Performs a single HTTPS GET with libcurl and passes the body to a caller's callback in chunks,
 * turning each way the transfer can end into one error text. https_get builds a Transfer on its
 * stack that both curl callbacks share. on_write counts bytes, enforces the size cap and calls
 * on_body, while on_progress watches the stop token and the overall deadline. A callback that ends
 * the transfer stores its reason in Transfer::failure, and https_get reports that reason ahead of
 * curl's own code.
 */
#include "updater_http.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "ascii.hpp"

namespace webshell {
namespace {

using Fail = std::unexpected<std::string>;

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

// curl_global_init runs once per process, under call_once, so first downloads that start at the
// same time do not race; a failure is remembered and every later call fails too.
bool global_init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// The pointers refer to https_get's arguments and are used only while curl_easy_perform runs.
struct Transfer {
    const std::function<std::optional<std::string>(std::span<const std::uint8_t>)>* on_body;
    const HttpsGetOptions* options;
    const std::string* url;
    std::stop_token stop;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::uint64_t received = 0;
    std::optional<std::string> failure;  // set by a callback that ended the transfer
};

// The deadline holds for the whole transfer, so a server that trickles its bytes just fast
// enough to pass the low-speed rule cannot keep a download going for ever.
bool past_deadline(Transfer& t) {
    if (!t.deadline || std::chrono::steady_clock::now() < *t.deadline) return false;
    // The caller's timeout_text gets the number of bytes received so far, so its message can
    // include it.
    t.failure = t.options->timeout_text ? t.options->timeout_text(t.received)
                                        : fmt::format("{} did not answer in time", *t.url);
    return true;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    // Returning a count other than the chunk's length makes curl end the transfer with a write
    // error, which https_get replaces with the stored failure.
    if (past_deadline(*t)) return 0;
    t->received += length;
    // The cap applies to the running total: with max_bytes at 1000, chunks of 600 and 600 fail on
    // the second. Zero means no cap.
    if (t->options->max_bytes != 0 && t->received > t->options->max_bytes) {
        t->failure = t->options->too_large_text;
        return 0;
    }
    if (auto error =
            (*t->on_body)(std::span(reinterpret_cast<const std::uint8_t*>(data), length))) {
        t->failure = std::move(*error);
        return 0;
    }
    return length;
}

// Called at least once a second while the transfer runs, data or not.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // A non-zero return aborts the transfer, which catches a stop request or a passed deadline
    // even while no data flows.
    return t->stop.stop_requested() || past_deadline(*t) ? 1 : 0;
}

long as_seconds_at_least_one(std::chrono::milliseconds ms) {
    // Rounds up to whole seconds, the unit of curl's low-speed time: 1500 ms gives 2 s and 1 ms
    // gives 1 s.
    const auto s = (ms.count() + 999) / 1000;
    return static_cast<long>(s < 1 ? 1 : s);
}

}  // namespace

bool is_https_url(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    return url.size() > scheme.size() && ascii_lower(url.substr(0, scheme.size())) == scheme;
}

std::expected<void, std::string> https_get(
    const std::string& url, const HttpsGetOptions& options,
    const std::function<std::optional<std::string>(std::span<const std::uint8_t>)>& on_body,
    std::stop_token stop) {
    if (!is_https_url(url)) return Fail(fmt::format("only HTTPS addresses are allowed: {}", url));
    if (!global_init()) return Fail(std::string("the download library cannot start"));
    CurlHandle curl(curl_easy_init());
    if (!curl) return Fail(std::string("the download library cannot start"));
    CURL* c = curl.get();

    // transfer lives in this stack frame for the whole perform call, which is what lets the
    // callbacks hold its address.
    Transfer transfer{&on_body, &options, &url, std::move(stop), std::nullopt, 0, std::nullopt};
    if (options.total_timeout.count() > 0) {
        transfer.deadline = std::chrono::steady_clock::now() + options.total_timeout;
    }
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    // NOSIGNAL keeps curl from using signals, since this code runs on worker threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // HTTPS only, for the first request and for every redirect.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // A VERIFYHOST value of 2 requires the certificate's name to match the host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) {
        // Only the given authorities, not the system's as well.
        curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    // With FAILONERROR, an HTTP status of 400 or above ends as CURLE_HTTP_RETURNED_ERROR instead
    // of passing the error body to on_body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    if (options.total_timeout.count() > 0) {
        // A second behind the callbacks' own check, in case a transfer blocks them.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                         static_cast<long>(options.total_timeout.count() + 1000));
    }
    if (options.stall_timeout.count() > 0) {
        // Only a speed below 1 byte per second for the stall time counts as stalled, so any
        // trickle keeps the transfer alive; the overall deadline is what bounds it.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, as_seconds_at_least_one(options.stall_timeout));
    }
    if (options.max_bytes != 0) {
        // MAXFILESIZE lets curl refuse a body whose announced size is too large before the body
        // arrives; on_write still counts the bytes of bodies with no announced size.
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
    }
    if (!options.user_agent.empty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode code = curl_easy_perform(c);
    // A callback's own reason wins over curl's code, which would only say write error or aborted.
    if (transfer.failure) return Fail(std::move(*transfer.failure));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OK:
            // A finished transfer whose status is outside 200–299, such as 304, is still a
            // failure.
            if (status < 200 || status > 299) {
                return Fail(fmt::format("the server answered HTTP {} for {}", status, url));
            }
            return {};
        case CURLE_ABORTED_BY_CALLBACK:
            return Fail(std::string("the download was stopped"));
        case CURLE_HTTP_RETURNED_ERROR:
            return Fail(fmt::format("the server answered HTTP {} for {}", status, url));
        case CURLE_FILESIZE_EXCEEDED:
            return Fail(options.too_large_text);
        case CURLE_UNSUPPORTED_PROTOCOL: {
            char* effective = nullptr;
            curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
            // An effective address that differs from the one requested means a redirect led to a
            // scheme other than HTTPS.
            if (effective && url != effective) {
                return Fail(fmt::format("the server redirected to an address that is not HTTPS: {}",
                                        effective));
            }
            return Fail(fmt::format("only HTTPS addresses are allowed: {}", url));
        }
        case CURLE_OPERATION_TIMEDOUT:
            return Fail(fmt::format("{} did not answer in time ({})", url, detail));
        default:
            return Fail(fmt::format("cannot download {}: {}", url, detail));
    }
}

}  // namespace webshell
