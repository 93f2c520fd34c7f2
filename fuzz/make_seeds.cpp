// Writes the seed corpora of the fuzz targets: small object files that reach every stage of a
// locate run, and pieces for the chunk coder. Usage: fuzz_make_seeds <corpus folder>
#include <cstdio>
#include <string>
#include <vector>

#include "chunk_coder.h"
#include "project_builder.h"

using namespace fudbuild;

namespace {
std::vector<uint8_t> Fill(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + (i % 7) * 3 + (i / 64));
    return bytes;
}

Segment Seg(uint8_t type, size_t size, uint8_t seed = 1) {
    Segment s;
    s.type = type;
    s.bytes = Fill(size, seed);
    return s;
}

bool Save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::string error;
    if (!WriteFileAtomically(path, bytes, &error)) {
        std::fprintf(stderr, "fuzz_make_seeds: %s\n", error.c_str());
        return false;
    }
    return true;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
        return 2;
    }
    std::string root = argv[1];
    bool ok = true;

    Project plain;
    plain.segments = {Seg(1, 300)};
    ok &= Save(root + "/locate/plain.fud", BuildObjectFile(plain));

    Project fixups;
    fixups.segments = {Seg(1, 0x400), Seg(4, 0x200, 9), Seg(2, 0x100, 5)};
    fixups.segments[0].fixups = {{0x10, 0x20, 1, {{0x40, 0x10}, {0x80, 0x18}}, {}},
                                 {0x8, -1, 2, {{0x100, 0x4}}, {}}};
    fixups.segments[2].fixups = {{0x4, 0x0, 0, {{0x10, 0x0}}, {}}};
    ok &= Save(root + "/locate/fixups.fud", BuildObjectFile(fixups));

    Project lead;
    lead.segments = {Seg(5, 0x300), Seg(6, 0x200, 3), Seg(1, 0x500), Seg(2, 0x4001, 4), Seg(3, 0x80), Seg(4, 0x90)};
    lead.segments[1].fixups = {{0x10, 0x4, 2, {{0x8, 0x0}}, {}}};
    ok &= Save(root + "/locate/lead.fud", BuildObjectFile(lead));

    Damage badMagic;
    badMagic.badMagic = true;
    ok &= Save(root + "/locate/bad-magic.fud", BuildObjectFile(plain, badMagic));

    // Chunk corpus: the first byte picks the mode (even: pack and decode, odd: decode as is).
    std::vector<uint8_t> piece = Fill(3000, 7);
    std::vector<uint8_t> pack = {0};
    pack.insert(pack.end(), piece.begin(), piece.end());
    ok &= Save(root + "/chunks/pack.bin", pack);
    std::vector<uint8_t> chunk(16639);
    uint32_t n = PackChunk(piece.data(), uint16_t(piece.size()), chunk.data());
    std::vector<uint8_t> decode = {1};
    decode.insert(decode.end(), chunk.begin(), chunk.begin() + n);
    ok &= Save(root + "/chunks/decode.bin", decode);
    return ok ? 0 : 1;
}
