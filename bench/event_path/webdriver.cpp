/*
 * Starts a WebDriver server as a child process on a loopback port it picks, then polls its /status
 * until it answers. Every exchange after that is a single HTTP/1.1 request on a new connection
 * that the server closes. request adds JSON parsing and error reporting to http. start_session
 * must run before execute or execute_async, because both put session_ into the URL. The destructor
 * deletes the session if one was opened, then sends SIGTERM to the driver and reaps it.
 */
#include "webdriver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "kx40b/unique_fd.hpp"

extern char** environ;

namespace bench {
namespace {

using kx40b::UniqueFd;
using Clock = std::chrono::steady_clock;

int free_port() {
    // Binding with sin_port left at zero lets the kernel choose a free port; getsockname then
    // reads the chosen port back. The socket closes when s goes out of scope, which frees the port
    // for the driver to bind.
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!s || ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    }
    return ntohs(addr.sin_port);
}

// Each chunk is a hex size line, CRLF, the data, then CRLF. For example, "5\r\nhello\r\n0\r\n\r\n"
// gives eol=1 and appends body[3..8), which is "hello"; at becomes 1+2+5+2=10, and the "0" chunk
// ends the loop.
std::string dechunk(const std::string& body) {
    std::string out;
    std::size_t at = 0;
    while (at < body.size()) {
        const auto eol = body.find("\r\n", at);
        if (eol == std::string::npos) break;
        // stoul stops at the first non-hex character, so any chunk extension after the size is
        // ignored.
        const std::size_t size = std::stoul(body.substr(at, eol - at), nullptr, 16);
        if (size == 0) break;
        out.append(body, eol + 2, size);
        at = eol + 2 + size + 2;
    }
    return out;
}

// One HTTP/1.1 exchange on a fresh connection; the status code and the body.
std::pair<int, std::string> http(int port, const std::string& method, const std::string& path,
                                 const std::string& body, std::chrono::seconds timeout) {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s || ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error(std::string("cannot reach the driver: ") + std::strerror(errno));
    }
    std::string text = method + " " + path +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    // Loops until every byte is sent. MSG_NOSIGNAL makes a closed peer return an error instead of
    // raising SIGPIPE.
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = ::send(s.get(), text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("cannot send to the driver");
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    const auto deadline = Clock::now() + timeout;
    // Reads until the driver closes the connection, as Connection: close asks; recv returning 0
    // ends the loop. The deadline covers the whole reply, not each read.
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throw std::runtime_error("the driver did not answer " + path);
        pollfd p{s.get(), POLLIN, 0};
        // A poll timeout or error falls back to the deadline check at the top of the loop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    const auto head_end = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.", 0) != 0 || head_end == std::string::npos) {
        throw std::runtime_error("the driver's answer is not HTTP");
    }
    // The status code is the number after the first space of the status line.
    const int status = std::atoi(reply.c_str() + reply.find(' ') + 1);
    std::string head = reply.substr(0, head_end);
    // Only this copy of the head is lower-cased, for the case-insensitive header match; the
    // content is taken from the original reply.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string content = reply.substr(head_end + 4);
    if (head.find("transfer-encoding: chunked") != std::string::npos) content = dechunk(content);
    return {status, content};
}

}  // namespace

WebDriver::WebDriver(const std::string& driver) {
    port_ = free_port();
    const std::string port_arg = "--port=" + std::to_string(port_);
    std::vector<char*> argv{const_cast<char*>(driver.c_str()), const_cast<char*>(port_arg.c_str()),
                            nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The driver's chatter would mix with the figures.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, driver.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + driver + ": " + std::strerror(rc));
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // Tries every 50 ms for up to 10 s, each /status attempt allowing 2 s. A connection refused
    // while the driver is still starting throws, and the catch below swallows it.
    while (Clock::now() < deadline) {
        try {
            if (http(port_, "GET", "/status", "", std::chrono::seconds(2)).first == 200) return;
        } catch (const std::exception&) {
            // not listening yet
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Reached only after the child was terminated and reaped, so no driver process is left behind.
    throw std::runtime_error(driver + " did not start");
}

WebDriver::~WebDriver() {
    if (!session_.empty()) {
        try {
            request("DELETE", "/session/" + session_, std::nullopt);
        } catch (const std::exception&) {
            // the program may be gone already
        }
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

Json WebDriver::request(const std::string& method, const std::string& path,
                        const std::optional<Json>& body) {
    // The 120 s limit is longer than the 60 s script timeout requested in start_session.
    const auto [status, text] =
        http(port_, method, path, body ? body->dump() : "", std::chrono::seconds(120));
    // With exceptions disabled, a parse failure yields a discarded value instead of throwing.
    const Json reply = Json::parse(text, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) {
        throw std::runtime_error(method + " " + path + ": not JSON: " + text.substr(0, 200));
    }
    // Replies wrap their result in "value"; on an error, that object carries "error" and
    // "message".
    const Json value = reply.value("value", Json());
    if (status != 200) {
        const std::string what =
            value.is_object() ? value.value("error", "") + ": " + value.value("message", "") : text;
        throw std::runtime_error(method + " " + path + ": " + what);
    }
    return value;
}

void WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
    const Json caps = {{"capabilities",
                        {{"alwaysMatch",
                          {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}},
                           {"timeouts", {{"script", 60000}}}}}}}};
    const Json value = request("POST", "/session", caps);
    // A reply without sessionId leaves session_ empty and throws, so the destructor then sends no
    // DELETE.
    session_ = value.value("sessionId", "");
    if (session_.empty()) throw std::runtime_error("the driver gave no session");
}

Json WebDriver::execute(const std::string& script, const Json& args) {
    return request("POST", "/session/" + session_ + "/execute/sync",
                   Json{{"script", script}, {"args", args}});
}

Json WebDriver::execute_async(const std::string& script, const Json& args) {
    return request("POST", "/session/" + session_ + "/execute/async",
                   Json{{"script", script}, {"args", args}});
}

}  // namespace bench
