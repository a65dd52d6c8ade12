// Writes the stand-in firmware image to the path given.

#include <cstdio>

#include "stand_in_pattern.hpp"

int main(int argc, char** argv) {
    // Exit status is 2 for a wrong argument count, 1 for any file error and 0 on success.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    const auto bytes = kx40b_firmware_stand_in::image();
    std::FILE* f = std::fopen(argv[1], "wb");
    if (f == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // The fclose result is checked because buffered bytes may only be written at close. On any
    // failure the partial file is removed.
    if (std::fclose(f) != 0 || !ok) {
        std::perror(argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
