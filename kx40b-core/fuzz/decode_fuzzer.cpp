// Feeds arbitrary bytes to the frame decoder in reads of varying size, as the reader thread
// does, and decodes every frame that comes out. Checks the decoder's own invariants.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kx40b/device_error.hpp"
#include "kx40b/device_event.hpp"
#include "kx40b/frame.hpp"

namespace {

void check(const std::vector<kx40b::DecodeResult>& results) {
    for (const auto& r : results) {
        if (const auto* f = std::get_if<kx40b::Frame>(&r)) {
            if (f->ack > kx40b::ACK_CONFIRMATION || f->payload.size() > kx40b::MAX_PAYLOAD) {
                std::abort();
            }
            // Re-encoding a decoded frame must decode to the same frame.
            auto wire = kx40b::encode_frame(*f);
            auto again = kx40b::decode_frames(wire);
            if (again.size() != 1 || std::get<kx40b::Frame>(again[0]) != *f) std::abort();
            auto event = kx40b::decode_device_event(*f);
            if (!event && event.error().empty()) std::abort();
        } else {
            const auto& e = std::get<kx40b::FrameError>(r);
            // An incomplete frame is never as long as the frame it claims to be.
            if (e.kind == kx40b::FrameError::Kind::Incomplete &&
                (e.got == 0 || (e.expected != 0 && e.got >= e.expected) ||
                 e.expected > kx40b::MAX_FRAME)) {
                std::abort();
            }
            if (e.message().empty()) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the read size, so frames are split at many offsets, and with its
    // top bit whether the line goes quiet after every read.
    const std::size_t chunk = 1 + data[0] % 64 * 8;
    const bool quiet_after_each_read = (data[0] & 0x80) != 0;
    std::vector<std::uint8_t> buffer;
    std::vector<kx40b::DecodeResult> results;
    for (std::size_t pos = 1; pos < size; pos += chunk) {
        const std::size_t n = std::min(chunk, size - pos);
        buffer.insert(buffer.end(), data + pos, data + pos + n);
        results.clear();
        kx40b::decode_frames(buffer, results);
        // What stays buffered is at most one incomplete frame starting with the sync byte.
        if (buffer.size() > kx40b::MAX_FRAME) std::abort();
        if (!buffer.empty() && buffer[0] != kx40b::FRAME_SYNC) std::abort();
        check(results);
        if (quiet_after_each_read) {
            results.clear();
            kx40b::decode_after_gap(buffer, results);
            if (!buffer.empty()) std::abort();
            check(results);
        }
    }
    // The line goes quiet at the end: nothing is left waiting.
    results.clear();
    kx40b::decode_after_gap(buffer, results);
    if (!buffer.empty()) std::abort();
    check(results);
    return 0;
}
