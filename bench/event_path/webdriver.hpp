#pragma once
// Just enough of a W3C WebDriver client to drive the program through WebKitWebDriver: start the
// driver, open a session on the program, run scripts in its page.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace bench {

using Json = nlohmann::json;

class WebDriver {
  public:
    /// Starts `driver` on a free loopback port and waits until it answers; throws on failure.
    explicit WebDriver(const std::string& driver);
    /// Ends the session (the program closes its window) and stops the driver.
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    /// Starts `binary` with `args` under the driver; throws on failure.
    void start_session(const std::string& binary, const std::vector<std::string>& args);
    /// Runs a script body synchronously in the page; its return value.
    Json execute(const std::string& script, const Json& args = Json::array());
    /// Runs an asynchronous script body; it answers by calling its last argument.
    Json execute_async(const std::string& script, const Json& args = Json::array());

    pid_t driver_pid() const { return pid_; }

  private:
    Json request(const std::string& method, const std::string& path,
                 const std::optional<Json>& body);

    pid_t pid_ = -1;
    int port_ = 0;
    std::string session_;
};

}  // namespace bench
