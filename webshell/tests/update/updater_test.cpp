// The updater end to end over HTTPS on the loopback address: a release server with test
// certificates made by openssl, packages signed by Debian's minisign, and an AppImage stand-in
// in a folder of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "update_fixture.hpp"
#include "webshell/updater.hpp"

namespace webshell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;
using test::write_file;

// The AppImage holds this before any install, so comparing against it shows that nothing replaced
// it.
constexpr const char* old_program = "#!/bin/sh\necho old\n";
// config() sets this as the product, and comment_for puts it in every trusted comment signed here.
constexpr const char* product = "demo";

// What an Invocation's callback reported: whether it succeeded, and its result or its error text.
struct Answer {
    bool ok = false;
    Json value;
};

// Events as the page would get them, in order.
class Events {
  public:
    // The sink keeps only the payloads of update_download_event and drops every other event. It
    // captures `this`, so each test declares its Events before the Updater that uses the sink. The
    // lock lets events arrive from another thread while the test reads them.
    Updater::Emit sink() {
        return [this](std::string_view event, const Json& payload) {
            std::lock_guard lock(mutex_);
            if (event == update_download_event) events_.push_back(payload);
            changed_.notify_all();
        };
    }
    // Returns a copy taken under the lock, so the caller can read it while more events come in.
    std::vector<Json> all() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Blocks for at most 10 seconds until a Started payload is recorded, and returns false if none
    // comes. The predicate also sees events recorded before the wait began.
    bool wait_for_started() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            return std::ranges::any_of(events_,
                                       [](const Json& e) { return e["event"] == "Started"; });
        });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Json> events_;
};

// Returns before the operation has to answer; the answer arrives through the future. The promise
// is shared because the callback can run after this frame has returned, possibly on another
// thread. std::promise::set_value throws if it is called twice, so each Invocation may be answered
// only once. Null args become an empty object.
std::future<Answer> start_call(const std::function<void(Invocation)>& operation, Json args = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    operation(Invocation("updater", args.is_null() ? Json::object() : std::move(args),
                         [promise](bool ok, Json value) {
                             promise->set_value({ok, std::move(value)});
                         }));
    return future;
}

// A missing answer gives a failure after 20 seconds instead of hanging the test run.
Answer wait(std::future<Answer>& f) {
    if (f.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return {false, "no answer"};
    }
    return f.get();
}

// The synchronous form, for calls that are expected to answer on their own.
Answer call(const std::function<void(Invocation)>& operation, Json args = {}) {
    auto f = start_call(operation, std::move(args));
    return wait(f);
}

class UpdaterTest : public ::testing::Test {
  protected:
    // Skipping comes before anything is built. The PKI has to exist before server_ is constructed
    // from it.
    void SetUp() override {
        if (test::node_program.empty() || test::minisign_program.empty() ||
            test::openssl_program.empty()) {
            GTEST_SKIP() << "node, minisign or openssl is not installed";
        }
        test::make_test_pki(dir_ / "pki");
        fs::create_directories(site());
        fs::create_directories(dir_ / "app");
        fs::create_directories(dir_ / "signing");
        write_file(appimage(), old_program);
        // The program is made executable with 0755, so expect_old_program_untouched can detect any
        // change to its content or its permissions.
        fs::permissions(appimage(), fs::perms(0755));
        signer_.emplace(dir_.path(), "release");
        server_.emplace(dir_ / "pki", site());
    }

    fs::path site() const { return dir_ / "site"; }
    fs::path appimage() const { return dir_ / "app" / "Demo.AppImage"; }

    // The client trusts only the test CA, and the current version is 0.1.5, so anything from 0.1.6
    // up is offered. The short timeouts make failing cases end quickly.
    UpdaterConfig config() const {
        UpdaterConfig c;
        c.endpoint = server_->url("/latest.json");
        c.public_key = signer_->public_key_file();
        c.current_version = "0.1.5";
        c.product = product;
        c.platform = "linux-x86_64";
        c.appimage = appimage().string();
        c.ca_file = (dir_ / "pki" / "ca.pem").string();
        c.connect_timeout = 5s;
        c.manifest_timeout = 10s;
        c.stall_timeout = 10s;
        return c;
    }

    // A package that passes for a program of this computer: the running program's ELF header,
    // then the version.
    std::string package_bytes(const std::string& version) const {
        // The first 64 bytes of the running test binary form a header that passes the updater's
        // check for a program of this machine. Padding with '#' makes every package exactly
        // 100,000 bytes, the size that the progress and deadline tests count on.
        std::string bytes = read_file("/proc/self/exe").substr(0, 64) + "\n" + version + "\n";
        bytes.resize(100'000, '#');
        return bytes;
    }

    // Signs `bytes` as `comment` (by default: this product, `version`, this platform).
    std::string sign(const std::string& bytes, const std::string& comment,
                     const test::Signer* by = nullptr) {
        // The same file is overwritten for each signature.
        const fs::path file = dir_ / "signing" / "package";
        write_file(file, bytes);
        // `by` selects another signing key; without it, the fixture's own signer is used.
        return (by ? *by : *signer_).sign(file, comment);
    }
    static std::string comment_for(const std::string& version) {
        return "product:" + std::string(product) + " version:" + version + " platform:linux-x86_64";
    }

    // Publishes a release: the package under /<name> and the manifest naming it.
    Json publish(const std::string& version, const std::string& served,
                 const std::string& signature, std::uint64_t size, const std::string& url = {}) {
        // The served bytes, the announced size and the address are independent, so a test can
        // announce a wrong size or send the download elsewhere. latest.json is overwritten each
        // time, so only the last release published is visible.
        const std::string name = "pkg-" + version + ".AppImage";
        write_file(site() / name, served);
        Json manifest = {{"version", version},
                         {"date", "2025-03-01T08:00:00Z"},
                         {"notes", "- feature: faster"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", url.empty() ? server_->url("/" + name) : url},
                             {"size", size},
                             {"signature", signature}}}}}};
        write_file(site() / "latest.json", manifest.dump());
        return manifest;
    }
    // A release with nothing wrong: the announced size matches, and the signature covers these
    // exact bytes with the expected comment.
    Json publish_good(const std::string& version) {
        const std::string bytes = package_bytes(version);
        return publish(version, bytes, sign(bytes, comment_for(version)), bytes.size());
    }

    // Hidden files are listed too, so any temporary file or backup left behind shows up.
    std::set<std::string> app_folder() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "app")) {
            names.insert(e.path().filename().string());
        }
        return names;
    }

    void expect_old_program_untouched() const {
        EXPECT_EQ(read_file(appimage()), old_program);
        EXPECT_EQ(fs::status(appimage()).permissions(), fs::perms(0755));
        EXPECT_EQ(app_folder(), (std::set<std::string>{"Demo.AppImage"}))
            << "no temporary file may be left behind";
    }

    // Members are destroyed in reverse order, so the server and the signer go before the temporary
    // directory they use.
    test::TempDir dir_;
    std::optional<test::Signer> signer_;
    std::optional<test::ReleaseServer> server_;
};

// The lambda holds `u` by reference, so it must not be used after that Updater is destroyed.
std::function<void(Invocation)> check_on(Updater& u) {
    return [&u](Invocation c) { u.check(std::move(c)); };
}
std::function<void(Invocation)> install_on(Updater& u) {
    return [&u](Invocation c) { u.download_and_install(std::move(c)); };
}
std::function<void(Invocation)> close_on(Updater& u) {
    return [&u](Invocation c) { u.close(std::move(c)); };
}

// A release of the same version gives success with null, not an error. A newer release is offered
// with its notes as "body", alongside the current version and a handle named "rid".
TEST_F(UpdaterTest, CheckOffersOnlyAStrictlyNewerRelease) {
    Events events;
    Updater updater(config(), events.sink());

    publish_good("0.1.5");
    const Answer same = call(check_on(updater));
    ASSERT_TRUE(same.ok) << same.value;
    EXPECT_TRUE(same.value.is_null());

    publish_good("0.1.6");
    const Answer newer = call(check_on(updater));
    ASSERT_TRUE(newer.ok) << newer.value;
    const Json expected = {{"rid", newer.value["rid"]},
                           {"currentVersion", "0.1.5"},
                           {"version", "0.1.6"},
                           {"date", "2025-03-01T08:00:00Z"},
                           {"body", "- feature: faster"}};
    EXPECT_EQ(newer.value, expected);
    // Each check issues a new handle, and a check emits no download events.
    const Answer again = call(check_on(updater));
    ASSERT_TRUE(again.ok);
    EXPECT_NE(again.value["rid"], newer.value["rid"]) << "each offer has a handle of its own";
    EXPECT_TRUE(events.all().empty());
}

TEST_F(UpdaterTest, ChecksThatCannotBeTrustedFailWithTheirReason) {
    publish_good("0.1.6");
    write_file(site() / "broken.json", "<html><body>Maintenance</body></html>");
    // The cases expect requests for /moved.json and /hop.json to be redirected to the addresses
    // that these files hold.
    write_file(site() / "moved.json.redirect", "http://localhost:1/latest.json");
    write_file(site() / "hop.json.redirect", server_->url("/latest.json"));
    struct Case {
        const char* name;
        std::function<void(UpdaterConfig&)> edit;
        const char* error;
    };
    const Case cases[] = {
        {"a manifest that is not JSON",
         [&](UpdaterConfig& c) { c.endpoint = server_->url("/broken.json"); }, "not valid JSON"},
        {"an http:// endpoint",
         [&](UpdaterConfig& c) { c.endpoint = "http://localhost:1/latest.json"; },
         "only HTTPS addresses are allowed: http://localhost:1/latest.json"},
        {"a redirect to http://",
         [&](UpdaterConfig& c) { c.endpoint = server_->url("/moved.json"); },
         "redirected to an address that is not HTTPS: http://localhost:1/latest.json"},
        {"a certificate from an authority not trusted",
         [&](UpdaterConfig& c) { c.ca_file = (dir_ / "pki" / "other-ca.pem").string(); },
         "certificate"},
        {"the system's authorities only", [&](UpdaterConfig& c) { c.ca_file.clear(); },
         "certificate"},
        {"a host name the certificate does not name",
         [&](UpdaterConfig& c) { c.endpoint = server_->url("/latest.json", "127.0.0.1"); },
         "cannot download"},
        {"a manifest over the size limit", [](UpdaterConfig& c) { c.max_manifest_bytes = 100; },
         "larger than 100 bytes"},
        {"no manifest on the server",
         [&](UpdaterConfig& c) { c.endpoint = server_->url("/missing.json"); }, "HTTP 404"},
        {"no release-signing key", [](UpdaterConfig& c) { c.public_key.clear(); },
         "no release-signing public key"},
        {"no update server", [](UpdaterConfig& c) { c.endpoint.clear(); },
         "no update server is configured"},
    };
    // Each case gets its own configuration and its own Updater, so no state carries over between
    // cases.
    for (const Case& c : cases) {
        UpdaterConfig settings = config();
        c.edit(settings);
        Events events;
        Updater updater(settings, events.sink());
        const Answer a = call(check_on(updater));
        EXPECT_FALSE(a.ok) << c.name;
        ASSERT_TRUE(a.value.is_string()) << c.name;
        EXPECT_NE(a.value.get<std::string>().find(c.error), std::string::npos)
            << c.name << ": " << a.value;
    }
    // A redirect that stays on HTTPS is followed.
    UpdaterConfig hop = config();
    hop.endpoint = server_->url("/hop.json");
    Events events;
    Updater updater(hop, events.sink());
    const Answer a = call(check_on(updater));
    ASSERT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value["version"], "0.1.6");
}

// Every case must still be offered by a check, because its fault is found only while installing:
// in the package, its delivery, or the local AppImage path.
TEST_F(UpdaterTest, TamperedOrMisdeliveredPackagesLeaveTheAppImageAsItWas) {
    struct Case {
        const char* name;
        std::function<void()> publish;
        const char* error;
        std::function<void(UpdaterConfig&)> edit = [](UpdaterConfig&) {};
    };
    const std::string v = "0.1.7";
    const std::string good = package_bytes(v);
    const auto publish_signed = [&](const std::string& served, const std::string& signature,
                                    std::uint64_t size, const std::string& url = {}) {
        publish(v, served, signature, size, url);
    };
    const Case cases[] = {
        {"a flipped byte in the package",
         [&] {
             std::string flipped = good;
             // One bit is flipped at byte 5000, while the signature still covers the original
             // bytes.
             flipped[5000] ^= 0x20;
             publish_signed(flipped, sign(good, comment_for(v)), good.size());
         },
         "does not match its contents"},
        {"a signed text file",
         [&] {
             const std::string text = "#!/bin/sh\necho 0.1.7\n";
             publish_signed(text, sign(text, comment_for(v)), text.size());
         },
         "the package is not a program for this computer: it is not an ELF executable"},
        {"a signed program for another machine",
         [&] {
             std::string other_machine = good;
             // The header byte at offset 18 is changed to a different value and the result is
             // signed, so only the machine check can reject it.
             other_machine[18] = static_cast<char>(other_machine[18] == 62 ? 183 : 62);
             publish_signed(other_machine, sign(other_machine, comment_for(v)), good.size());
         },
         "the package is not a program for this computer: it is built for"},
        {"a package redirected to http://",
         [&] {
             write_file(site() / "pkg.redirect", "http://localhost:1/pkg-0.1.7.AppImage");
             publish_signed(good, sign(good, comment_for(v)), good.size(), server_->url("/pkg"));
         },
         "redirected to an address that is not HTTPS"},
        {"a package larger than announced",
         [&] { publish_signed(good, sign(good, comment_for(v)), good.size() - 1); },
         "larger than announced"},
        {"a package smaller than announced",
         [&] { publish_signed(good, sign(good, comment_for(v)), good.size() + 1); },
         "smaller than announced"},
        {"a package behind a certificate for another name",
         [&] {
             publish_signed(good, sign(good, comment_for(v)), good.size(),
                            server_->url("/pkg-0.1.7.AppImage", "127.0.0.1"));
         },
         "cannot download"},
        {"a package that is not on the server",
         [&] {
             publish_signed(good, sign(good, comment_for(v)), good.size(),
                            server_->url("/gone.AppImage"));
         },
         "HTTP 404"},
        {"not running from an AppImage", [&] { publish_good(v); }, "not running from an AppImage",
         [](UpdaterConfig& c) { c.appimage.clear(); }},
        {"an AppImage path that is not absolute", [&] { publish_good(v); }, "not an absolute path",
         [](UpdaterConfig& c) { c.appimage = "Demo.AppImage"; }},
        {"an AppImage that is a directory", [&] { publish_good(v); }, "not a regular file",
         [&](UpdaterConfig& c) { c.appimage = (dir_ / "app").string(); }},
    };
    // After each failure, the AppImage has to be unchanged, with no temporary file left.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.publish();
        UpdaterConfig settings = config();
        c.edit(settings);
        Events events;
        Updater updater(settings, events.sink());
        const Answer offer = call(check_on(updater));
        ASSERT_TRUE(offer.ok && offer.value.is_object()) << offer.value;
        const Answer installed = call(install_on(updater), {{"rid", offer.value["rid"]}});
        EXPECT_FALSE(installed.ok);
        EXPECT_NE(installed.value.get<std::string>().find(c.error), std::string::npos)
            << installed.value;
        expect_old_program_untouched();
        // The offer stays: the same handle can be tried again.
        const Answer retried = call(install_on(updater), {{"rid", offer.value["rid"]}});
        EXPECT_FALSE(retried.ok);
        EXPECT_EQ(retried.value, installed.value);
    }
}

// What the signature says of itself is known from the manifest: such a release is no offer,
// and nothing of its package is fetched.
TEST_F(UpdaterTest, AReleaseWhoseSignatureAlreadyFailsIsNotOffered) {
    // A second key, whose key id differs from the configured one.
    const test::Signer other(dir_.path(), "other");
    const std::string v = "9.9.9";
    const std::string good = package_bytes(v);
    struct Case {
        const char* name;
        std::string signature;
        const char* error;
    };
    std::string edited = sign(good, comment_for(v));
    // The count 21 is the length of "platform:linux-x86_64". Adding a trailing space keeps the
    // comment valid as key:value text, so only the signature over the comment can catch the
    // change.
    edited.replace(edited.find("platform:linux-x86_64"), 21, "platform:linux-x86_64 ");
    const Case cases[] = {
        {"a signature by a key with another id", sign(good, comment_for(v), &other),
         "signed with another key"},
        {"an edited trusted comment", edited, "trusted comment has been altered"},
        {"an older package signed as what it is, offered as newer",
         sign(good, comment_for("0.1.6")), "signed as version 0.1.6, not 9.9.9"},
        {"a package signed for another platform",
         sign(good, "product:demo version:9.9.9 platform:linux-aarch64"),
         "signed as platform linux-aarch64, not linux-x86_64"},
        {"a package signed for another product",
         sign(good, "product:other version:9.9.9 platform:linux-x86_64"),
         "signed as product other, not demo"},
    };
    // Version 9.9.9 is surely newer than 0.1.5, so only the signature rules decide whether it is
    // offered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its address leads nowhere: an install would fail with another text.
        publish(v, good, c.signature, good.size(), server_->url("/nothing-here"));
        Events events;
        Updater updater(config(), events.sink());
        // The failure comes from check itself, with the release's version in the text, and no
        // download event is emitted.
        const Answer a = call(check_on(updater));
        EXPECT_FALSE(a.ok) << a.value;
        ASSERT_TRUE(a.value.is_string());
        const std::string text = a.value.get<std::string>();
        EXPECT_TRUE(text.starts_with("release 9.9.9 cannot be trusted: ")) << text;
        EXPECT_NE(text.find(c.error), std::string::npos) << text;
        EXPECT_TRUE(events.all().empty());
    }
}

TEST_F(UpdaterTest, AGoodPackageReplacesTheAppImageReportingProgressInOrder) {
    // The mode 0750 is used here so the test can show that the new AppImage gets the old file's
    // mode, not a default.
    fs::permissions(appimage(), fs::perms(0750));
    publish_good("0.1.6");
    // What a download that was killed left beside the AppImage.
    write_file(dir_ / "app" / ".Demo.AppImage.update-kL3x9Q", "the start of an older package");
    // The updater removes the leftover temporary file during install: afterwards only the AppImage
    // and the backup remain.
    Events events;
    Updater updater(config(), events.sink());
    const Answer offer = call(check_on(updater));
    ASSERT_TRUE(offer.ok) << offer.value;
    const Json rid = offer.value["rid"];

    const Answer installed = call(install_on(updater), {{"rid", rid}});
    ASSERT_TRUE(installed.ok) << installed.value;
    EXPECT_EQ(read_file(appimage()), package_bytes("0.1.6"));
    EXPECT_EQ(fs::status(appimage()).permissions(), fs::perms(0750))
        << "executable where it was, readable by no more than before";
    // The old program stays beside it, hidden, until the new one is seen running.
    EXPECT_EQ(app_folder(), (std::set<std::string>{"Demo.AppImage", ".Demo.AppImage.backup"}));
    EXPECT_EQ(read_file(dir_ / "app" / ".Demo.AppImage.backup"), old_program);

    const std::vector<Json> seen = events.all();
    // The events must be Started with the full length, then only Progress events whose chunk
    // lengths add up to 100,000, then Finished, and all of them carry the offer's handle.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(),
              (Json{{"rid", rid}, {"event", "Started"}, {"data", {{"contentLength", 100'000}}}}));
    EXPECT_EQ(seen.back(), (Json{{"rid", rid}, {"event", "Finished"}}));
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i]["event"], "Progress");
        EXPECT_EQ(seen[i]["rid"], rid);
        received += seen[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(received, 100'000u);

    // Released, the handle is gone; releasing it twice is no error.
    EXPECT_TRUE(call(close_on(updater), {{"rid", rid}}).ok);
    EXPECT_TRUE(call(close_on(updater), {{"rid", rid}}).ok);
    // A closed handle is unknown, and the error names it as JSON text. An unknown handle such as
    // "1" fails in the same way.
    const Answer after = call(install_on(updater), {{"rid", rid}});
    EXPECT_FALSE(after.ok);
    EXPECT_EQ(after.value, "unknown update handle " + rid.dump());
    EXPECT_FALSE(call(install_on(updater), {{"rid", "1"}}).ok);
}

// The AppImage the installs of a run replaced is the program that runs: it is put back when the
// new one does not start, and removed by the next run, which is the new program running.
TEST_F(UpdaterTest, TheReplacedAppImageIsKeptUntilTheNewOneRuns) {
    const fs::path kept = dir_ / "app" / ".Demo.AppImage.backup";
    // The ASSERTs leave only this lambda, not the test.
    const auto install = [&](Updater& updater, const std::string& version) {
        publish_good(version);
        const Answer offer = call(check_on(updater));
        ASSERT_TRUE(offer.ok) << offer.value;
        const Answer installed = call(install_on(updater), {{"rid", offer.value["rid"]}});
        ASSERT_TRUE(installed.ok) << installed.value;
        EXPECT_EQ(read_file(appimage()), package_bytes(version));
    };
    Events events;
    {
        Updater updater(config(), events.sink());
        // restore_previous returns true only when a backup was put back, and a second call finds
        // nothing to restore.
        EXPECT_EQ(updater.restore_previous(), false) << "nothing installed, nothing kept";
        install(updater, "0.1.6");
        // The new one did not start: the old one goes back.
        EXPECT_EQ(updater.restore_previous(), true);
        expect_old_program_untouched();
        EXPECT_EQ(updater.restore_previous(), false);

        // Installed twice before a restart: the one kept is still the program that runs.
        install(updater, "0.1.6");
        install(updater, "0.1.7");
        EXPECT_EQ(read_file(kept), old_program);
        // In the run that made the backup, remove_previous keeps it and returns nullopt.
        EXPECT_EQ(updater.remove_previous(), std::nullopt) << "this run's own stays";
        EXPECT_EQ(updater.restore_previous(), true);
        expect_old_program_untouched();

        // This run ends with 0.1.6 installed, so the next Updater finds a backup that an earlier
        // run made.
        install(updater, "0.1.6");
    }
    // The next run is the new program, running.
    Updater next(config(), events.sink());
    // A later run removes the backup and returns its path; a second call finds none, and nothing
    // can be restored any more.
    EXPECT_EQ(next.remove_previous(), kept);
    EXPECT_EQ(app_folder(), (std::set<std::string>{"Demo.AppImage"}));
    EXPECT_EQ(read_file(appimage()), package_bytes("0.1.6"));
    EXPECT_EQ(next.remove_previous(), std::nullopt);
    EXPECT_EQ(next.restore_previous(), false);

    // Something that is not a kept AppImage of ours in the way: nothing is replaced.
    fs::create_symlink(appimage(), kept);
    publish_good("0.1.7");
    const Answer offer = call(check_on(next));
    ASSERT_TRUE(offer.ok) << offer.value;
    const Answer refused = call(install_on(next), {{"rid", offer.value["rid"]}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "cannot keep the old AppImage beside the new one: " + kept.string() +
                                 " is in the way");
    EXPECT_EQ(read_file(appimage()), package_bytes("0.1.6"));
    EXPECT_EQ(next.remove_previous(), std::nullopt) << "a link is left alone";
    EXPECT_EQ(app_folder(), (std::set<std::string>{"Demo.AppImage", ".Demo.AppImage.backup"}));
}

TEST_F(UpdaterTest, OneInstallAtATimeAndStoppingMidwayLeavesNothingBehind) {
    const std::string bytes = package_bytes("0.1.6");
    // The announced size is four times what the server sends, so the download can never complete
    // by itself.
    publish("0.1.6", bytes, sign(bytes, comment_for("0.1.6")), bytes.size() * 4,
            server_->url("/slow"));
    write_file(site() / "slow.stall", bytes);  // a quarter of the body, then silence

    Events events;
    // The future and Events are declared outside the scope, so they outlive the Updater and can
    // receive its last answer.
    std::future<Answer> pending;
    {
        Updater updater(config(), events.sink());
        const Answer offer = call(check_on(updater));
        ASSERT_TRUE(offer.ok) << offer.value;
        pending = start_call(install_on(updater), {{"rid", offer.value["rid"]}});
        // Waiting for Started makes sure the first install is under way before the second one is
        // tried.
        ASSERT_TRUE(events.wait_for_started());
        const Answer second = call(install_on(updater), {{"rid", offer.value["rid"]}});
        EXPECT_FALSE(second.ok);
        EXPECT_EQ(second.value, "an update is already being installed");
    }  // the program ends during the download
    const Answer stopped = wait(pending);
    EXPECT_FALSE(stopped.ok);
    // Destroying the Updater answers the pending install with this text and leaves no partial file
    // behind.
    EXPECT_EQ(stopped.value, "the download was stopped");
    expect_old_program_untouched();
}

// A server that sends a byte now and then passes the rule for a stalled download for ever;
// the download's deadline ends it, and a deadline the announced size makes long ends at the
// ceiling.
TEST_F(UpdaterTest, ADownloadThatCrawlsEndsAtItsDeadline) {
    const std::string bytes = package_bytes("0.1.6");
    publish("0.1.6", bytes, sign(bytes, comment_for("0.1.6")), bytes.size(),
            server_->url("/crawl"));
    write_file(site() / "crawl.drip", bytes);
    struct Case {
        const char* name;
        std::chrono::milliseconds allowance;
        std::chrono::milliseconds ceiling;
    };
    // 100,000 bytes at 1 MiB/s: a tenth of a second more than the allowance.
    for (const Case& c :
         {Case{"the allowance and the size", 1500ms, 30min}, Case{"the ceiling", 1h, 1500ms}}) {
        SCOPED_TRACE(c.name);
        UpdaterConfig settings = config();
        settings.download_allowance = c.allowance;
        settings.min_download_rate = 1 << 20;
        settings.max_download_time = c.ceiling;
        Events events;
        Updater updater(settings, events.sink());
        const Answer offer = call(check_on(updater));
        ASSERT_TRUE(offer.ok) << offer.value;
        const Answer installed = call(install_on(updater), {{"rid", offer.value["rid"]}});
        ASSERT_FALSE(installed.ok);
        const std::string text = installed.value.get<std::string>();
        EXPECT_TRUE(text.starts_with("the download did not finish within 2 seconds (")) << text;
        // The text ends with the announced size, 100000 bytes.
        EXPECT_TRUE(text.ends_with(" of 100000 bytes)")) << text;
        expect_old_program_untouched();
    }
}

}  // namespace
}  // namespace webshell
