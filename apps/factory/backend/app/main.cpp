// KX40B Factory: production test of membrane keypads with the KX40B tester.
#include <cstring>
#include <exception>
#include <string>

#include "kx40b_factory/process_start.hpp"
#include "run.hpp"

int main(int argc, char** argv) {
    kx40b::factory::RunOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    try {
        return kx40b::factory::run(options);
    } catch (const std::exception& e) {
        kx40b::factory::exit_fatal(std::string("error while running KX40B Factory: ") + e.what());
    }
}
