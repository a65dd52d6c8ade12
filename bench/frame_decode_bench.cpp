// Decoding a tester-like stream versus computing only the CRC over the same bytes.
// The stream is a third acknowledgements, a third static measures of 25 pairs and a third
// largest frames, fed to the decoder in 512-byte reads as the reader thread does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "kx40b/frame.hpp"

namespace {

std::vector<std::uint8_t> make_stream(std::size_t triples) {
    // The braced initializer makes a vector holding the single byte 25, not 25 zeros. Each loop
    // pass below appends 6 bytes, so the payload is 1 + 25×6 = 151 bytes.
    std::vector<std::uint8_t> pairs{25};
    for (int i = 0; i < 25; ++i) {
        const auto pin = static_cast<std::uint8_t>(i);
        pairs.insert(pairs.end(),
                     {pin, 0x01, static_cast<std::uint8_t>((pin + 1) % 25), 0x02, 10, 0xF6});
    }
    const auto ack = kx40b::encode_frame({0x0E, kx40b::ACK_CONFIRMATION, {}});
    const auto stat = kx40b::encode_frame({0x05, kx40b::NO_ACK, pairs});
    const auto big = kx40b::encode_frame(
        {0x05, kx40b::NO_ACK, std::vector<std::uint8_t>(kx40b::MAX_PAYLOAD, 0x5A)});
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < triples; ++i) {
        out.insert(out.end(), ack.begin(), ack.end());
        out.insert(out.end(), stat.begin(), stat.end());
        out.insert(out.end(), big.begin(), big.end());
    }
    return out;
}

const std::vector<std::uint8_t>& stream() {
    static const auto s = make_stream(300);
    return s;
}

constexpr std::size_t READ_SIZE = 512;

void BM_DecodeStream(benchmark::State& state) {
    const auto& s = stream();
    std::vector<std::uint8_t> buffer;
    // buffer is never cleared between reads or iterations, so decode_frames always sees each new
    // read appended after whatever bytes it left in the buffer.
    buffer.reserve(READ_SIZE + kx40b::MAX_FRAME);
    std::vector<kx40b::DecodeResult> results;
    std::size_t frames = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < s.size(); pos += READ_SIZE) {
            // The last read of the stream may be shorter than READ_SIZE.
            const std::size_t n = std::min(READ_SIZE, s.size() - pos);
            buffer.insert(buffer.end(), s.begin() + static_cast<std::ptrdiff_t>(pos),
                          s.begin() + static_cast<std::ptrdiff_t>(pos + n));
            results.clear();
            kx40b::decode_frames(buffer, results);
            frames += results.size();
        }
        benchmark::DoNotOptimize(frames);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
    // Each iteration decodes 300 triples × 3 frames = 900 frames. frames accumulates across
    // iterations, so it is compared against 900 × iterations.
    if (frames != 900 * static_cast<std::size_t>(state.iterations()))
        state.SkipWithError("lost frames");
}

void BM_CrcOnly(benchmark::State& state) {
    const auto& s = stream();
    for (auto _ : state) {
        // The CRC state carries over from chunk to chunk, so the reads cost the same per byte as
        // the decode case without ever being decoded.
        std::uint16_t crc = 0xFFFF;
        for (std::size_t pos = 0; pos < s.size(); pos += READ_SIZE) {
            const std::size_t n = std::min(READ_SIZE, s.size() - pos);
            crc = kx40b::crc16_ccitt_update(crc, std::span(s).subspan(pos, n));
        }
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
}

BENCHMARK(BM_CrcOnly);
BENCHMARK(BM_DecodeStream);

// Reports decode time / CRC time after both have run.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            // Keeps the adjusted real time of each benchmark, found by function name, for the
            // ratio printed in Finalize.
            if (r.run_name.function_name == "BM_CrcOnly") crc_ = r.GetAdjustedRealTime();
            if (r.run_name.function_name == "BM_DecodeStream") decode_ = r.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // If a filter ran only one of the two benchmarks, the missing time stays 0 and no ratio is
        // printed.
        if (crc_ > 0 && decode_ > 0) {
            std::printf("decode / crc-only ratio: %.3f (target <= 1.5)\n", decode_ / crc_);
        }
    }

  private:
    double crc_ = 0;
    double decode_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    // The custom reporter takes the place of BENCHMARK_MAIN so the ratio line can follow the
    // table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
