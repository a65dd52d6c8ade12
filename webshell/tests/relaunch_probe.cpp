// A program on the shell for the relaunch test: it records each start (its arguments, one line
// in $WEBSHELL_PROBE_LOG) and has its page relaunch it once, then exit with status 5.
#include <cstdio>
#include <fstream>
#include <string>

#include "webshell/shell.hpp"
#include "webshell_test_assets.hpp"

int main(int argc, char** argv) {
    const char* log_path = std::getenv("WEBSHELL_PROBE_LOG");
    if (!log_path) return 2;
    std::string line;
    for (int i = 0; i < argc; ++i) line += (i ? "|" : "") + std::string(argv[i]);
    {
        std::ofstream log(log_path, std::ios::app);
        log << line << '\n';
    }
    int starts = 0;
    {
        std::ifstream log(log_path);
        for (std::string l; std::getline(log, l);) ++starts;
    }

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
    (*shell)->on_invoke([starts](webshell::Invocation call) {
        call.resolve(webshell::Json{{"relaunch", starts == 1}, {"code", 5}});
    });
    return (*shell)->run();
}
