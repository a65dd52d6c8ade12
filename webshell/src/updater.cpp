/*
 * Checks a configured HTTPS endpoint for a signed release and installs it over the running
 * AppImage, running each check and install on a worker thread. check verifies the key, the version
 * and the signature before recording the release as an offer under a new numeric handle.
 * download_and_install looks that handle up, allows one install at a time and reports download
 * progress as events, and close forgets an offer. The AppImage that an install replaced is kept,
 * so restore_previous can put it back; remove_previous deletes a kept one when this run has kept
 * none. The destructor stops and joins every worker.
 */
#include "webshell/updater.hpp"

#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "minisign.hpp"
#include "updater_http.hpp"
#include "updater_install.hpp"
#include "updater_release.hpp"

namespace webshell {

// The platform name is fixed at build time from the target architecture; any other architecture
// gets linux-unknown.
std::string_view default_update_platform() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#elif defined(__arm__)
    return "linux-armv7";
#else
    return "linux-unknown";
#endif
}

namespace {

// Offers the page has not released; the oldest go first beyond this, so a page that never
// releases its handles cannot grow the table without end.
constexpr std::size_t max_offers = 16;

// The handle must be an unsigned JSON number; a missing key, a string or a negative value is
// refused.
std::expected<std::uint64_t, std::string> rid_of(const Json& args) {
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_unsigned()) {
        return std::unexpected(std::string("the update handle `rid` must be a whole number"));
    }
    return it->get<std::uint64_t>();
}

}  // namespace

// mutex guards offers, next_rid, installing and kept, while workers_mutex guards only the worker
// list, so starting a worker does not wait on an offer lookup.
struct Updater::Impl {
    UpdaterConfig config;
    Emit emit;

    std::mutex mutex;
    // Handles start at 1 and only increase, so the map's first entry is always the oldest offer.
    std::map<std::uint64_t, std::shared_ptr<const Release>> offers;
    std::uint64_t next_rid = 1;
    bool installing = false;
    // The AppImage an install of this run replaced, kept until the new one is seen running.
    std::optional<KeptAppImage> kept;

    // Worker threads, each with a flag it sets when done so finished ones can be joined.
    struct Worker {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex;
    std::list<Worker> workers;

    Impl(UpdaterConfig c, Emit e) : config(std::move(c)), emit(std::move(e)) {}

    // Finished workers are erased first, and destroying a finished jthread joins it at once, so
    // the list holds only threads that are running or have just ended.
    void start(std::function<void(std::stop_token)> job) {
        std::lock_guard lock(workers_mutex);
        std::erase_if(workers, [](Worker& w) { return w.done->load(); });  // joins them
        auto done = std::make_shared<std::atomic<bool>>(false);
        // The done flag is shared so that the thread and the list entry can each hold it; it is
        // set only after the job returns, which is after the job has answered the page.
        workers.push_back(Worker{std::jthread([job = std::move(job), done](std::stop_token stop) {
                                     job(stop);
                                     done->store(true);
                                 }),
                                 done});
    }

    // The list is moved out under the lock and joined without it, so other threads calling start
    // are not held up while these threads finish.
    void stop_all() {
        std::list<Worker> all;
        {
            std::lock_guard lock(workers_mutex);
            all.swap(workers);
        }
        // Stop is requested of every thread before any is joined, so they wind down together
        // rather than one after another.
        for (Worker& w : all) w.thread.request_stop();
        all.clear();  // joins
    }

    HttpsGetOptions http_options() const {
        HttpsGetOptions o;
        o.ca_file = config.ca_file;
        // The agent is product/version, or webshell/version when no product is set, for example
        // webshell/1.4.0.
        o.user_agent = fmt::format("{}/{}", config.product.empty() ? "webshell" : config.product,
                                   config.current_version);
        o.connect_timeout = config.connect_timeout;
        o.stall_timeout = config.stall_timeout;
        return o;
    }

    std::expected<Json, std::string> run_check(std::stop_token stop) {
        // Each precondition is checked before any network access, so a build that could never
        // install fails without contacting the server.
        if (config.endpoint.empty()) {
            return std::unexpected(std::string("no update server is configured in this build"));
        }
        // Without a usable key nothing found could be installed: say so now.
        auto key = minisign::parse_public_key(config.public_key);
        if (!key) return std::unexpected(key.error());
        auto current = parse_release_version(config.current_version);
        if (!current) {
            return std::unexpected(fmt::format("the running version `{}` is not major.minor.patch",
                                               config.current_version));
        }
        HttpsGetOptions http = http_options();
        http.total_timeout = config.manifest_timeout;
        http.max_bytes = config.max_manifest_bytes;
        http.too_large_text =
            fmt::format("the release manifest is larger than {} bytes", config.max_manifest_bytes);
        std::string text;
        auto fetched = https_get(
            config.endpoint, http,
            [&text](std::span<const std::uint8_t> bytes) -> std::optional<std::string> {
                text.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                return std::nullopt;
            },
            std::move(stop));
        if (!fetched) return std::unexpected(fetched.error());
        auto release = parse_manifest(text, *current, config.platform, config.max_package_bytes);
        if (!release) return std::unexpected(release.error());
        // When the manifest yields no release, the page gets null rather than an error.
        if (!*release) return Json(nullptr);
        // What the signature says of itself is known now; a release that could only be
        // refused after its download is not offered.
        if (auto trusted =
                check_release_signature(**release, *key, config.product, config.platform);
            !trusted) {
            return std::unexpected(trusted.error());
        }

        auto offer = std::make_shared<const Release>(std::move(**release));
        std::uint64_t rid = 0;
        {
            std::lock_guard lock(mutex);
            rid = next_rid++;
            offers.emplace(rid, offer);
            while (offers.size() > max_offers) offers.erase(offers.begin());
        }
        // The page gets the handle it must pass back to download_and_install and close.
        Json reply = {
            {"rid", rid}, {"currentVersion", config.current_version}, {"version", offer->version}};
        if (offer->date) reply["date"] = *offer->date;
        if (offer->notes) reply["body"] = *offer->notes;
        return reply;
    }

    void report(std::uint64_t rid, const DownloadProgress& p) {
        Json payload = {{"rid", rid}};
        switch (p.kind) {
            case DownloadProgress::Kind::Started:
                payload["event"] = "Started";
                payload["data"] = Json::object();
                // contentLength appears only when the size is known ahead of the download.
                if (p.length) payload["data"]["contentLength"] = *p.length;
                break;
            case DownloadProgress::Kind::Progress:
                payload["event"] = "Progress";
                // A progress event without a length reports a chunk length of 0.
                payload["data"] = {{"chunkLength", p.length.value_or(0)}};
                break;
            case DownloadProgress::Kind::Finished:
                payload["event"] = "Finished";
                break;
        }
        emit(update_download_event, payload);
    }

    std::expected<void, std::string> run_install(std::uint64_t rid,
                                                 std::shared_ptr<const Release> release,
                                                 std::stop_token stop) {
        // The key and the target are parsed here before anything is fetched, so an install fails
        // before any download when either one is unusable.
        auto key = minisign::parse_public_key(config.public_key);
        if (!key) return std::unexpected(key.error());
        auto target = appimage_target(config.appimage);
        if (!target) return std::unexpected(target.error());
        InstallRequest request{*target,
                               *release,
                               *key,
                               config.product,
                               config.platform,
                               http_options(),
                               config.download_allowance,
                               config.min_download_rate,
                               config.max_download_time,
                               std::nullopt};
        {
            std::lock_guard lock(mutex);
            // The AppImage already kept by this run is handed in, so install_release knows of it.
            request.kept = kept;
        }
        auto installed = install_release(
            request, [this, rid](const DownloadProgress& p) { report(rid, p); }, std::move(stop));
        if (!installed) return std::unexpected(installed.error());
        std::lock_guard lock(mutex);
        // On success, the replaced AppImage becomes the one kept for restore_previous.
        kept = std::move(*installed);
        return {};
    }
};

Updater::Updater(UpdaterConfig config, Emit emit)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(emit))) {}

Updater::~Updater() {
    impl_->stop_all();
}

void Updater::check(Invocation call) {
    // The worker captures the raw Impl pointer; ~Updater joins every worker before impl_ is freed.
    impl_->start([impl = impl_.get(), call](std::stop_token stop) {
        auto result = impl->run_check(std::move(stop));
        if (result) {
            call.resolve(std::move(*result));
        } else {
            call.reject(result.error());
        }
    });
}

void Updater::download_and_install(Invocation call) {
    auto rid = rid_of(call.args());
    // The handle lookup and the installing flag are handled under one lock, so two requests at the
    // same time cannot both start an install.
    if (!rid) return call.reject(rid.error());
    std::shared_ptr<const Release> release;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->offers.find(*rid);
        if (it == impl_->offers.end()) {
            return call.reject(fmt::format("unknown update handle {}", *rid));
        }
        if (impl_->installing)
            return call.reject(std::string("an update is already being installed"));
        impl_->installing = true;
        release = it->second;
    }
    // The release pointer is shared, so close removing the offer in the meantime does not end its
    // life.
    impl_->start([impl = impl_.get(), call, rid = *rid, release](std::stop_token stop) {
        auto result = impl->run_install(rid, release, std::move(stop));
        {
            std::lock_guard lock(impl->mutex);
            // The flag is cleared before the answer goes out, so a page that retries after a
            // failure reply is not refused as busy.
            impl->installing = false;
        }
        if (result) {
            call.resolve(nullptr);
        } else {
            call.reject(result.error());
        }
    });
}

std::expected<bool, std::string> Updater::restore_previous() {
    std::optional<KeptAppImage> previous;
    {
        std::lock_guard lock(impl_->mutex);
        // The kept copy is taken out, so a second call finds nothing and returns false; if putting
        // it back fails, it is not kept again.
        previous = std::exchange(impl_->kept, std::nullopt);
    }
    if (!previous) return false;
    if (auto put = put_back(*previous); !put) return std::unexpected(put.error());
    return true;
}

std::optional<std::filesystem::path> Updater::remove_previous() {
    if (impl_->config.appimage.empty()) return std::nullopt;
    {
        std::lock_guard lock(impl_->mutex);
        // When this run's own install has kept an AppImage, nothing is removed.
        if (impl_->kept) return std::nullopt;  // this run's own: the program that runs
    }
    const std::filesystem::path target(impl_->config.appimage);
    // The path is returned only when a file was removed; otherwise the result is empty.
    if (!remove_kept_appimage(target)) return std::nullopt;
    return kept_appimage_path(target);
}

void Updater::close(Invocation call) {
    auto rid = rid_of(call.args());
    if (!rid) return call.reject(rid.error());
    {
        std::lock_guard lock(impl_->mutex);
        // Closing an unknown handle still resolves.
        impl_->offers.erase(*rid);  // a running install keeps its own copy
    }
    call.resolve(nullptr);
}

}  // namespace webshell
