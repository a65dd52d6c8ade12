// Writes a seed corpus of valid tester streams into the directory given as argument.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "kx40b/frame.hpp"

namespace {
void write(const std::string& dir, const std::string& name, std::uint8_t chunk_sel,
           const std::vector<kx40b::Frame>& frames, const std::vector<std::uint8_t>& noise = {}) {
    std::vector<std::uint8_t> out{chunk_sel};
    out.insert(out.end(), noise.begin(), noise.end());
    for (const auto& f : frames) {
        auto w = kx40b::encode_frame(f);
        out.insert(out.end(), w.begin(), w.end());
    }
    std::ofstream(dir + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    std::vector<std::uint8_t> pairs{3,    0, 0x01, 1, 0x02, 10, 0xF6, 2, 0x05, 3,
                                    0x05, 0, 0,    4, 0x10, 5,  0x11, 1, 1};
    write(dir, "ack", 0, {{0x0E, 2, {}}});
    write(dir, "id_reply", 3, {{0x00, 2, {'K', 'X', '4', '0', 'B', 1, 2, 0}}});
    write(dir, "static", 7, {{0x05, 0, pairs}, {0x0E, 2, {}}});
    write(dir, "mech", 1, {{0x07, 0, pairs}});
    write(dir, "cap", 2, {{0x09, 0, {2, 4, 0x20, 5, 0x21}}, {0x0C, 0, {}}});
    write(dir, "insert_remove", 5, {{0x03, 0, {}}, {0x0B, 0, {}}, {0x42, 0, {1, 2, 3}}});
    write(dir, "largest", 63, {{0x05, 0, std::vector<std::uint8_t>(1020, 0)}});
    // Noise that reads as the start of a long frame, then a reply; quiet after every read.
    write(dir, "noise_then_ack", 0x80 | 2, {{0x0E, 2, {}}}, {0x55, 0x03, 0xFF});
    return 0;
}
