// A program on the shell for the relaunch tests. It records, one line each in
// $WEBSHELL_PROBE_LOG: its start ("start|<arguments>"), a relaunch its page saw fail
// ("failed|<error>") and its end ("end|<status>"). Its page relaunches it once; the program
// started again exits with status 5, and one whose relaunch failed with status 7.
#include <cstdio>
#include <fstream>
#include <string>

#include "webshell/shell.hpp"
#include "webshell_test_assets.hpp"

namespace {

void record(const char* log_path, const std::string& line) {
    std::ofstream log(log_path, std::ios::app);
    log << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    const char* log_path = std::getenv("WEBSHELL_PROBE_LOG");
    if (!log_path) return 2;
    int starts = 0;
    {
        std::ifstream log(log_path);
        for (std::string l; std::getline(log, l);) starts += l.starts_with("start|") ? 1 : 0;
    }
    std::string line = "start";
    for (int i = 0; i < argc; ++i) line += "|" + std::string(argv[i]);
    record(log_path, line);

    webshell::Config config;
    config.window.title = "relaunch probe";
    config.assets = webshell_test_assets();
    config.entry = "/relaunch.html";
    config.permissions.process = true;
    auto shell = webshell::Shell::create(std::move(config));
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        return 3;
    }
    (*shell)->on_invoke([starts, log_path](webshell::Invocation call) {
        if (call.command() == "relaunch_failed") {
            record(log_path, "failed|" + call.args().value("message", std::string()));
            call.resolve(nullptr);
            return;
        }
        call.resolve(webshell::Json{{"relaunch", starts == 0}, {"code", 5}});
    });
    const int status = (*shell)->run();
    record(log_path, "end|" + std::to_string(status));
    return status;
}
