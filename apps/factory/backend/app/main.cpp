// KX40B Factory: production test of membrane keypads with the KX40B tester.
#include <cstring>

#include "run.hpp"

int main(int argc, char** argv) {
    kx40b::factory::RunOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
    }
    return kx40b::factory::run(options);
}
