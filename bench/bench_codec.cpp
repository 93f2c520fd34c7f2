// The chunk coder, its strict decoder and the CRC-16 side by side with zlib (deflate level 1,
// inflate) and LZ4 (default compressor, safe decoder) on the same 16 KiB pieces, and beside
// the coder and decoder of the previous release ("before") and the coder as it stood at the
// start of the latest round of speed work ("start") and as the current round found it ("round"),
// compiled in under other names.
//
// Default run: for every corpus class, rounds in which every codec makes one pass over all the
// pieces, the order rotating from round to round so that a disturbance weighs on each codec
// alike; speed ratios are taken within each round, and their medians and spreads are printed
// as a table. Every value a pass computes is folded into a sum printed at the end, so that no
// pass can be optimised away. Given any --benchmark_ option, the same passes run as Google
// Benchmark cases instead. Pin the process to one core (taskset -c N).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "byte_order.h"
#include "chunk_coder.h"
#include "chunk_decoder.h"
#include "codec_corpus.h"
#include "crc16.h"

// The previous release's coder and decoder (bench/baseline), renamed when compiled.
uint32_t BaselinePackChunk(const uint8_t* source, uint16_t length, uint8_t* output);
bool BaselineUnpackChunk(const uint8_t* bytes, size_t length, std::vector<uint8_t>& output, size_t& chunkSize,
                         std::string& error);
// The coder at the start of the current round of speed work (bench/baseline), renamed likewise.
uint32_t StartPackChunk(const uint8_t* source, uint16_t length, uint8_t* output);
// The coder as the current round found it on main (bench/baseline), renamed likewise.
uint32_t RoundPackChunk(const uint8_t* source, uint16_t length, uint8_t* output);

namespace {

// Every result of every pass ends up here and is printed.
uint64_t resultSum = 0;

inline void Keep(uint64_t value) { resultSum = resultSum * 31 + value; }

// A class with its pieces, each piece also packed by every coder ahead of the decoder passes.
struct Material {
    std::string name;
    std::string source;
    std::vector<const uint8_t*> pieces;
    std::vector<uint32_t> lengths;
    size_t bytes = 0;
    std::vector<std::vector<uint8_t>> chunks, deflated, lz4;
};

// The pieces in which the image writer handed the example's segments to the coder: the chunks
// of the example's compressed image up to its section table, decoded one by one.
bool ReadExampleImage(const char* path, CorpusClass& example, std::vector<uint32_t>& lengths, std::string& problem) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.eof() && !in) return problem = std::string("cannot read ") + path, false;
    if (image.size() < 12) return problem = std::string(path) + " is too short for an image", false;
    const uint32_t tableOffset = LoadU32(image.data() + image.size() - 12);
    if (tableOffset > image.size() - 12) return problem = std::string(path) + " has a table offset past its end", false;
    example = {"example image", std::string("the segments of ") + path + ", as the image writer packed them", {}};
    for (size_t at = 0; at < tableOffset;) {
        const size_t before = example.bytes.size();
        size_t used = 0;
        if (!UnpackChunk(image.data() + at, tableOffset - at, example.bytes, used, problem)) return false;
        if (example.bytes.size() > before) lengths.push_back(uint32_t(example.bytes.size() - before));
        at += used;
    }
    if (lengths.empty()) return problem = std::string(path) + " holds no chunk", false;
    return true;
}

Material Prepare(const CorpusClass& c, const std::vector<uint32_t>& lengths) {
    Material m{c.name, c.source, {}, lengths, c.bytes.size(), {}, {}, {}};
    size_t at = 0;
    std::vector<uint8_t> chunk(kChunkHeaderSize + kChunkPieceLimit);
    z_stream z{};
    deflateInit(&z, 1);
    for (uint32_t length : lengths) {
        const uint8_t* piece = c.bytes.data() + at;
        m.pieces.push_back(piece);
        at += length;
        const uint32_t n = PackChunk(piece, uint16_t(length), chunk.data());
        m.chunks.emplace_back(chunk.begin(), chunk.begin() + n);
        std::vector<uint8_t> out(deflateBound(&z, length));
        deflateReset(&z);
        z.next_in = const_cast<Bytef*>(piece);
        z.avail_in = length;
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        deflate(&z, Z_FINISH);
        out.resize(z.total_out);
        m.deflated.push_back(std::move(out));
        std::vector<uint8_t> block(static_cast<size_t>(LZ4_compressBound(int(length))));
        block.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(piece), reinterpret_cast<char*>(block.data()),
                                                 int(length), int(block.size()))));
        m.lz4.push_back(std::move(block));
    }
    deflateEnd(&z);
    return m;
}

// One pass of a codec over all pieces of a class; returns the bytes it produced.
using Pass = std::function<size_t(const Material&)>;

struct Codec {
    const char* name;
    Pass pass;
};

size_t PackPass(const Material& m, uint32_t (*pack)(const uint8_t*, uint16_t, uint8_t*)) {
    static uint8_t out[kChunkHeaderSize + kChunkPieceLimit];
    size_t total = 0;
    for (size_t i = 0; i < m.pieces.size(); ++i) {
        const uint32_t n = pack(m.pieces[i], uint16_t(m.lengths[i]), out);
        total += n;
        Keep(n + out[n - 1]);
    }
    return total;
}

size_t UnpackPass(const Material& m, bool (*unpack)(const uint8_t*, size_t, std::vector<uint8_t>&, size_t&, std::string&)) {
    static std::vector<uint8_t> out(kChunkPieceLimit);
    std::string error;
    size_t total = 0;
    for (const std::vector<uint8_t>& chunk : m.chunks) {
        out.clear();
        size_t used = 0;
        if (!unpack(chunk.data(), chunk.size(), out, used, error)) {
            std::fprintf(stderr, "%s: a chunk does not decode: %s\n", m.name.c_str(), error.c_str());
            std::exit(EXIT_FAILURE);
        }
        total += out.size();
        Keep(out.size() + out.back());
    }
    return total;
}

size_t DeflatePass(const Material& m) {
    static z_stream z = [] {
        z_stream s{};
        deflateInit(&s, 1);
        return s;
    }();
    static std::vector<uint8_t> out(deflateBound(&z, kChunkPieceLimit));
    size_t total = 0;
    for (size_t i = 0; i < m.pieces.size(); ++i) {
        deflateReset(&z);
        z.next_in = const_cast<Bytef*>(m.pieces[i]);
        z.avail_in = m.lengths[i];
        z.next_out = out.data();
        z.avail_out = uInt(out.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::exit(EXIT_FAILURE);
        total += z.total_out;
        Keep(z.total_out + out[z.total_out - 1]);
    }
    return total;
}

size_t InflatePass(const Material& m) {
    static z_stream z = [] {
        z_stream s{};
        inflateInit(&s);
        return s;
    }();
    static uint8_t out[kChunkPieceLimit];
    size_t total = 0;
    for (size_t i = 0; i < m.deflated.size(); ++i) {
        inflateReset(&z);
        z.next_in = const_cast<Bytef*>(m.deflated[i].data());
        z.avail_in = uInt(m.deflated[i].size());
        z.next_out = out;
        z.avail_out = sizeof out;
        if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != m.lengths[i]) std::exit(EXIT_FAILURE);
        total += z.total_out;
        Keep(z.total_out + out[z.total_out - 1]);
    }
    return total;
}

size_t Lz4Pass(const Material& m) {
    static char out[LZ4_COMPRESSBOUND(kChunkPieceLimit)];
    size_t total = 0;
    for (size_t i = 0; i < m.pieces.size(); ++i) {
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(m.pieces[i]), out, int(m.lengths[i]), int(sizeof out));
        total += size_t(n);
        Keep(uint64_t(n) + uint8_t(out[n - 1]));
    }
    return total;
}

size_t Lz4DecodePass(const Material& m) {
    static char out[kChunkPieceLimit];
    size_t total = 0;
    for (size_t i = 0; i < m.lz4.size(); ++i) {
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(m.lz4[i].data()), out, int(m.lz4[i].size()),
                                          int(sizeof out));
        if (n != int(m.lengths[i])) std::exit(EXIT_FAILURE);
        total += size_t(n);
        Keep(uint64_t(n) + uint8_t(out[n - 1]));
    }
    return total;
}

size_t CrcPass(const Material& m) {
    uint16_t value = 0xFFFF;  // each piece continues the value of the one before
    for (size_t i = 0; i < m.pieces.size(); ++i) value = Crc16Block(m.pieces[i], m.lengths[i], value);
    Keep(value);
    return m.bytes;
}

const std::vector<Codec>& Codecs() {
    static const std::vector<Codec> codecs = {
        {"PackChunk", [](const Material& m) { return PackPass(m, PackChunk); }},
        {"PackChunk before", [](const Material& m) { return PackPass(m, BaselinePackChunk); }},
        {"PackChunk start", [](const Material& m) { return PackPass(m, StartPackChunk); }},
        {"PackChunk round", [](const Material& m) { return PackPass(m, RoundPackChunk); }},
        {"zlib -1", DeflatePass},
        {"LZ4", Lz4Pass},
        {"UnpackChunk", [](const Material& m) { return UnpackPass(m, UnpackChunk); }},
        {"UnpackChunk before", [](const Material& m) { return UnpackPass(m, BaselineUnpackChunk); }},
        {"inflate", InflatePass},
        {"LZ4 decoder", Lz4DecodePass},
        {"Crc16Block", CrcPass},
    };
    return codecs;
}

// The ratios of the table: how many times faster the first codec is than the second.
struct Ratio {
    const char* label;
    const char* faster;
    const char* slower;
};
const Ratio kRatios[] = {
    {"PackChunk / zlib -1", "PackChunk", "zlib -1"},
    {"PackChunk / LZ4", "PackChunk", "LZ4"},
    {"PackChunk / before", "PackChunk", "PackChunk before"},
    {"PackChunk / start", "PackChunk", "PackChunk start"},
    {"PackChunk / round", "PackChunk", "PackChunk round"},
    {"UnpackChunk / inflate", "UnpackChunk", "inflate"},
    {"UnpackChunk / LZ4 decoder", "UnpackChunk", "LZ4 decoder"},
    {"UnpackChunk / before", "UnpackChunk", "UnpackChunk before"},
};

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The codecs of a side-by-side run: all of them, or those named in --codecs=a,b,... (a quicker
// run while working on one codec). A ratio is printed only when both its codecs ran.
std::vector<Codec> ChosenCodecs(const std::string& names) {
    if (names.empty()) return Codecs();
    std::vector<std::string> wanted;
    for (size_t at = 0; at <= names.size();) {
        const size_t comma = std::min(names.find(',', at), names.size());
        wanted.push_back(names.substr(at, comma - at));
        at = comma + 1;
    }
    std::vector<Codec> chosen;
    for (const Codec& codec : Codecs())
        if (std::find(wanted.begin(), wanted.end(), codec.name) != wanted.end()) chosen.push_back(codec);
    return chosen;
}

int ChosenIndex(const std::vector<Codec>& codecs, const char* name) {
    for (size_t i = 0; i < codecs.size(); ++i)
        if (std::strcmp(codecs[i].name, name) == 0) return int(i);
    return -1;
}

int SideBySide(const std::vector<Material>& classes, int rounds, const std::vector<Codec>& codecs) {
    if (codecs.empty()) {
        std::fprintf(stderr, "--codecs names no codec\n");
        return EXIT_FAILURE;
    }
    std::vector<Ratio> ratioSet;
    for (const Ratio& r : kRatios)
        if (ChosenIndex(codecs, r.faster) >= 0 && ChosenIndex(codecs, r.slower) >= 0) ratioSet.push_back(r);
    std::printf("%d rounds per class; each round runs every codec once over the class, the order rotating.\n\n", rounds);
    std::printf("Speed in MB/s of input (median over rounds) and output in %% of the input:\n\n");
    std::printf("| Class |");
    for (const Codec& codec : codecs) std::printf(" %s |", codec.name);
    std::printf(" size PackChunk | size zlib -1 | size LZ4 |\n|---|");
    for (size_t i = 0; i < codecs.size() + 3; ++i) std::printf("---|");
    std::printf("\n");
    std::vector<std::vector<std::vector<double>>> ratios(classes.size());  // [class][ratio][round]
    for (size_t k = 0; k < classes.size(); ++k) {
        const Material& m = classes[k];
        std::vector<std::vector<double>> seconds(codecs.size());
        std::vector<size_t> produced(codecs.size());
        for (int round = 0; round < rounds; ++round)
            for (size_t step = 0; step < codecs.size(); ++step) {
                const size_t i = (step + size_t(round)) % codecs.size();
                const auto start = std::chrono::steady_clock::now();
                produced[i] = codecs[i].pass(m);
                seconds[i].push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            }
        std::printf("| %s |", m.name.c_str());
        for (size_t i = 0; i < codecs.size(); ++i) std::printf(" %.1f |", double(m.bytes) / 1e6 / Median(seconds[i]));
        const auto percent = [&](const char* name) {
            const int i = ChosenIndex(codecs, name);
            return i < 0 ? 0.0 : 100.0 * double(produced[size_t(i)]) / double(m.bytes);
        };
        std::printf(" %.2f %% | %.2f %% | %.2f %% |\n", percent("PackChunk"), percent("zlib -1"), percent("LZ4"));
        ratios[k].resize(ratioSet.size());
        for (size_t r = 0; r < ratioSet.size(); ++r)
            for (int round = 0; round < rounds; ++round)
                ratios[k][r].push_back(seconds[size_t(ChosenIndex(codecs, ratioSet[r].slower))][size_t(round)] /
                                       seconds[size_t(ChosenIndex(codecs, ratioSet[r].faster))][size_t(round)]);
    }
    std::printf("\nSpeed ratios taken within each round: median (lowest to highest round):\n\n| Class |");
    for (const Ratio& r : ratioSet) std::printf(" %s |", r.label);
    std::printf("\n|---|");
    for (size_t r = 0; r < ratioSet.size(); ++r) std::printf("---|");
    std::printf("\n");
    for (size_t k = 0; k < classes.size(); ++k) {
        std::printf("| %s |", classes[k].name.c_str());
        for (size_t r = 0; r < ratioSet.size(); ++r) {
            const std::vector<double>& v = ratios[k][r];
            std::printf(" %.2f (%.2f–%.2f) |", Median(v), *std::min_element(v.begin(), v.end()),
                        *std::max_element(v.begin(), v.end()));
        }
        std::printf("\n");
    }
    std::printf("\nresult sum %016llx\n", static_cast<unsigned long long>(resultSum));
    return EXIT_SUCCESS;
}

void RunPass(benchmark::State& state, const Codec* codec, const Material* m) {
    size_t produced = 0;
    for (auto _ : state) produced = codec->pass(*m);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(m->bytes));
    state.counters["output_pct"] = 100.0 * double(produced) / double(m->bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<CorpusClass> corpus = BuildCodecCorpus(size_t(1) << 20);
    std::vector<Material> classes;
    for (const CorpusClass& c : corpus) {
        if (c.bytes.empty()) {
            std::fprintf(stderr, "corpus class %s is empty\n", c.name.c_str());
            return EXIT_FAILURE;
        }
        classes.push_back(Prepare(c, std::vector<uint32_t>(c.bytes.size() / kCorpusPiece, uint32_t(kCorpusPiece))));
    }
    CorpusClass example;
    std::vector<uint32_t> exampleLengths;
    std::string problem;
    if (!ReadExampleImage(LOCATOR_EXAMPLE_IMAGE, example, exampleLengths, problem)) {
        std::fprintf(stderr, "the example's image: %s\n", problem.c_str());
        return EXIT_FAILURE;
    }
    corpus.push_back(example);
    classes.push_back(Prepare(corpus.back(), exampleLengths));
    for (const Material& m : classes)
        std::fprintf(stderr, "corpus %-15s %8zu bytes in %3zu pieces: %s\n", m.name.c_str(), m.bytes, m.pieces.size(),
                     m.source.c_str());

    bool google = false;
    int rounds = 15;
    std::string codecNames;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_", 12) == 0) google = true;
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        if (std::strncmp(argv[i], "--codecs=", 9) == 0) codecNames = argv[i] + 9;
    }
    if (!google) return SideBySide(classes, rounds, ChosenCodecs(codecNames));

    for (const Material& m : classes)
        for (const Codec& codec : Codecs()) {
            std::string name = std::string(codec.name) + "/" + m.name;
            std::replace(name.begin(), name.end(), ' ', '_');
            benchmark::RegisterBenchmark(name.c_str(), RunPass, &codec, &m);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fprintf(stderr, "result sum %016llx\n", static_cast<unsigned long long>(resultSum));
    return EXIT_SUCCESS;
}
