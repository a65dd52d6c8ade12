#pragma once
// The program's self-update: looks for a newer release in a manifest over HTTPS, downloads its
// package, checks the package's minisign signature against the release-signing key, and
// replaces the running AppImage with it, keeping the old one beside it (hidden, as
// ".<name>.backup") until the new program is seen running. Everything runs on worker threads of
// its own; answers go through the page's Invocation and progress through the page's event queue,
// so the page sees them in the order they were produced.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "webshell/invocation.hpp"
#include "webshell/json.hpp"

namespace webshell {

/// The platform name packages are published under ("linux-x86_64", "linux-aarch64", …).
std::string_view default_update_platform();

struct UpdaterConfig {
    /// HTTPS address of the release manifest; empty: every check fails with a clear text.
    std::string endpoint;
    /// Release-signing public key: the base64 text of a minisign public-key file, the file's
    /// text, or its key line.
    std::string public_key;
    /// The running version, "major.minor.patch".
    std::string current_version;
    /// Names the program in the signature's trusted comment ("product:<name>").
    std::string product;
    std::string platform = std::string(default_update_platform());
    /// The AppImage the program runs from; empty when it does not run from one, and then an
    /// install is refused. The shell fills it in when $APPIMAGE names the image whose mount
    /// ($APPDIR) holds the running program.
    std::string appimage;
    /// Certificate authorities to trust instead of the system's (PEM file); empty: the system's.
    std::string ca_file;
    std::chrono::milliseconds connect_timeout{15'000};
    /// Longest time for fetching the whole manifest.
    std::chrono::milliseconds manifest_timeout{30'000};
    /// A download that receives nothing for this long is given up.
    std::chrono::milliseconds stall_timeout{30'000};
    /// A package download must end within this allowance plus the time its announced size
    /// takes at min_download_rate, however steadily its bytes trickle in.
    std::chrono::milliseconds download_allowance{60'000};
    std::uint64_t min_download_rate = 32 * 1024;  ///< bytes per second
    /// The longest any package download may take, whatever size the manifest announces: the
    /// manifest is not signed, and at max_package_bytes the rule above allows 18 hours.
    std::chrono::milliseconds max_download_time{30 * 60'000};
    std::uint64_t max_manifest_bytes = 1 << 20;
    std::uint64_t max_package_bytes = std::uint64_t{2} << 30;
};

/// The event that carries download progress to the page. Payload: {"rid", "event": "Started",
/// "data": {"contentLength"?}}, {"rid", "event": "Progress", "data": {"chunkLength"}}, or
/// {"rid", "event": "Finished"}, in that order for one install.
inline constexpr std::string_view update_download_event = "shell://update-download";

/// The page's updater operations. Offers found by a check are kept under a handle ("rid")
/// until the page closes them.
class Updater {
  public:
    /// `emit` sends an event to the page (any thread, never blocking).
    using Emit = std::function<void(std::string_view event, const Json& payload)>;

    Updater(UpdaterConfig config, Emit emit);
    /// Stops running checks and installs (an install then leaves the old file as it was) and
    /// waits for their threads.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    /// Answers {"rid", "currentVersion", "version", "date"?, "body"?} when the manifest names a
    /// newer version, null when it does not, or rejects with a text. A release whose signature
    /// already fails without the package (another key, an altered trusted comment, one that
    /// names another product, version or platform) is no offer: the check fails with the reason.
    void check(Invocation call);
    /// Args {"rid"}: downloads, verifies and installs that offer, reporting progress on
    /// update_download_event; answers null once the new file is in place, the old one kept
    /// beside it. One at a time.
    void download_and_install(Invocation call);
    /// Args {"rid"}: releases the offer. An unknown handle is not an error.
    void close(Invocation call);

    /// The new program did not start: puts back the AppImage that the installs of this run
    /// replaced. False when none was kept; fails when it is no longer the file kept. Any thread.
    std::expected<bool, std::string> restore_previous();
    /// This program runs: removes the AppImage an earlier install kept beside the one it runs
    /// from (a regular file of this user; a link or another user's file stays). Returns what it
    /// removed. Any thread.
    std::optional<std::filesystem::path> remove_previous();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;  // workers see it by address; ~Updater joins them first
};

}  // namespace webshell
