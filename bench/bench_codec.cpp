// Speed and size of the chunk coder and the CRC-16 on 16 KiB pieces of each corpus class, beside
// zlib's deflate at levels 1 and 6 and LZ4's default compressor on the very same pieces.
// Throughput counts input bytes; packed_pct is the output size in percent of the input.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chunk_coder.h"
#include "chunk_decoder.h"
#include "codec_corpus.h"
#include "crc16.h"

namespace {

const std::vector<CorpusClass>& Corpus() {
    static const std::vector<CorpusClass> corpus = BuildCodecCorpus(size_t(1) << 20);
    return corpus;
}

std::string BenchName(const char* codec, const CorpusClass& c) {
    std::string name = std::string(codec) + "/" + c.name;
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name;
}

void Report(benchmark::State& state, const CorpusBytes& input, size_t output) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.size()));
    state.counters["packed_pct"] = 100.0 * double(output) / double(input.size());
}

void PackChunks(benchmark::State& state, const CorpusClass* c) {
    std::vector<uint8_t> out(kChunkHeaderSize + kCorpusPiece);
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t at = 0; at < c->bytes.size(); at += kCorpusPiece) {
            total += PackChunk(c->bytes.data() + at, uint16_t(kCorpusPiece), out.data());
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    }
    Report(state, c->bytes, total);
}

void UnpackChunks(benchmark::State& state, const CorpusClass* c) {
    std::vector<uint8_t> chunks, out;
    std::vector<uint8_t> buffer(kChunkHeaderSize + kCorpusPiece);
    for (size_t at = 0; at < c->bytes.size(); at += kCorpusPiece) {
        uint32_t n = PackChunk(c->bytes.data() + at, uint16_t(kCorpusPiece), buffer.data());
        chunks.insert(chunks.end(), buffer.begin(), buffer.begin() + n);
    }
    out.reserve(c->bytes.size());
    std::string error;
    for (auto _ : state) {
        out.clear();
        if (!UnpackChunkStream(chunks.data(), chunks.size(), out, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(out.data());
    }
    if (out != c->bytes) state.SkipWithError("decoded bytes differ from the corpus");
    Report(state, c->bytes, chunks.size());
}

void Deflate(benchmark::State& state, const CorpusClass* c, int level) {
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK) {
        state.SkipWithError("deflateInit failed");
        return;
    }
    std::vector<uint8_t> out(deflateBound(&z, kCorpusPiece));
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t at = 0; at < c->bytes.size(); at += kCorpusPiece) {
            deflateReset(&z);
            z.next_in = const_cast<Bytef*>(c->bytes.data() + at);
            z.avail_in = uInt(kCorpusPiece);
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            if (deflate(&z, Z_FINISH) != Z_STREAM_END) state.SkipWithError("deflate did not finish");
            total += z.total_out;
            benchmark::DoNotOptimize(out.data());
        }
    }
    deflateEnd(&z);
    Report(state, c->bytes, total);
}

void Lz4(benchmark::State& state, const CorpusClass* c) {
    std::vector<char> out(static_cast<size_t>(LZ4_compressBound(int(kCorpusPiece))));
    size_t total = 0;
    for (auto _ : state) {
        total = 0;
        for (size_t at = 0; at < c->bytes.size(); at += kCorpusPiece) {
            int n = LZ4_compress_default(reinterpret_cast<const char*>(c->bytes.data() + at), out.data(),
                                         int(kCorpusPiece), int(out.size()));
            total += size_t(n);
            benchmark::DoNotOptimize(out.data());
        }
    }
    Report(state, c->bytes, total);
}

void Checksum(benchmark::State& state, const CorpusClass* c) {
    uint16_t value = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < c->bytes.size(); at += kCorpusPiece)
            value = Crc16Block(c->bytes.data() + at, uint32_t(kCorpusPiece), 0xFFFF);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(c->bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    for (const CorpusClass& c : Corpus()) {
        std::fprintf(stderr, "corpus %-15s %8zu bytes in %3zu pieces: %s\n", c.name.c_str(), c.bytes.size(),
                     c.bytes.size() / kCorpusPiece, c.source.c_str());
        if (c.bytes.empty()) {
            std::fprintf(stderr, "corpus class %s is empty\n", c.name.c_str());
            return EXIT_FAILURE;
        }
    }
    for (const CorpusClass& c : Corpus()) {
        benchmark::RegisterBenchmark(BenchName("PackChunk", c).c_str(), PackChunks, &c);
        benchmark::RegisterBenchmark(BenchName("zlib_1", c).c_str(), Deflate, &c, 1);
        benchmark::RegisterBenchmark(BenchName("zlib_6", c).c_str(), Deflate, &c, 6);
        benchmark::RegisterBenchmark(BenchName("LZ4_default", c).c_str(), Lz4, &c);
        benchmark::RegisterBenchmark(BenchName("UnpackChunk", c).c_str(), UnpackChunks, &c);
        benchmark::RegisterBenchmark(BenchName("Crc16Block", c).c_str(), Checksum, &c);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
