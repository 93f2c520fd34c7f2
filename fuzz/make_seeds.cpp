// Writes the seed corpora of the fuzz targets: small object files that reach every stage of a
// locate run, pieces for the chunk coder, and discovery requests with the service's two files.
// Usage: fuzz_make_seeds <corpus folder>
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

// A discovery input: switches, then datagram, Login.ini and access list split by FF FF.
std::vector<uint8_t> Discovery(uint8_t switches, const std::string& datagram, const std::string& login,
                               const std::u16string& acl) {
    std::vector<uint8_t> bytes = {switches};
    bytes.insert(bytes.end(), datagram.begin(), datagram.end());
    bytes.push_back(0xFF);
    bytes.push_back(0xFF);
    bytes.insert(bytes.end(), login.begin(), login.end());
    bytes.push_back(0xFF);
    bytes.push_back(0xFF);
    for (char16_t c : acl) {
        bytes.push_back(uint8_t(c));
        bytes.push_back(uint8_t(c >> 8));
    }
    return bytes;
}

// A target input: the 36-byte block, four query answers, area mode, reserves, dialog answer.
struct TargetSeed {
    uint32_t words[7];
    int16_t sectionLimit, areaSelect;
    uint32_t answers[4][3];
    uint8_t areaMode;
    uint32_t reserve4, reserve8;
    uint8_t dialog;
};

std::vector<uint8_t> Target(const TargetSeed& t) {
    std::vector<uint8_t> bytes;
    auto word = [&](uint32_t v) {
        for (int b = 0; b < 4; ++b) bytes.push_back(uint8_t(v >> (8 * b)));
    };
    for (uint32_t w : t.words) word(w);
    for (uint16_t h : {uint16_t(0), uint16_t(t.sectionLimit), uint16_t(0), uint16_t(t.areaSelect)}) {
        bytes.push_back(uint8_t(h));
        bytes.push_back(uint8_t(h >> 8));
    }
    for (const auto& a : t.answers) {
        bytes.push_back(1);
        for (uint32_t v : a) word(v);
    }
    bytes.push_back(t.areaMode);
    word(t.reserve4);
    word(t.reserve8);
    bytes.push_back(t.dialog);
    return bytes;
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

    // Discovery corpus. Switches: adapter in bits 0-1 (1 wired, 2 wireless), 4 Login.ini, 8 list.
    const std::string login = "[AGENT-OPTIONS]\r\nEthernet = TRUE\r\nWireless=FALSE\r\n";
    const std::u16string acl = u"\uFEFFLISTED-PC\r\nHOSTA\r\nZ\u00FCrich-PC\r\n";
    ok &= Save(root + "/discovery/answered.bin", Discovery(1 | 4 | 8, "0,7,TAG,LISTED-PC", login, acl));
    ok &= Save(root + "/discovery/wireless-off.bin", Discovery(2 | 4 | 8, "0,7,TAG,HOSTA", login, acl));
    ok &= Save(root + "/discovery/no-adapter.bin", Discovery(8, "0,12,T, HOSTA\r\n", "", acl));
    ok &= Save(root + "/discovery/other-kind.bin", Discovery(1 | 8, "3,1,TAG,LISTED-PC", "", acl));
    ok &= Save(root + "/discovery/long-name.bin",
               Discovery(1 | 4 | 8, "0,1,TAG,ABCDEFGHIJKLMNOPQRSTUVWXY", "[agent-options]\nethernet=true\n", acl));
    ok &= Save(root + "/discovery/empty-fields.bin", Discovery(1 | 8, ",,,", "", acl));
    ok &= Save(root + "/discovery/no-list.bin", Discovery(1 | 4, "0,7,TAG,LISTED-PC", login, u""));
    ok &= Save(root + "/discovery/oversized.bin",
               Discovery(1 | 8, "0,7,TAG,LISTED-PC" + std::string(600, ' '), "", acl));
    ok &= Save(root + "/discovery/non-ascii.bin", Discovery(3 | 8, "0,9,TAG,Z\xC3\xBCrich-PC", "", acl));

    // Target corpus: the tests' default device, the example's, and one that overflows area 4 until
    // its records are deleted.
    const uint32_t queries[4][3] = {{0, 0, 0}, {0x4000, 4, 4}, {0xC000, 0xCFFF, 0}, {0xD000, 0xDFFF, 0}};
    TargetSeed plainTarget{{0x200000, 0x80000, 0x40000, 0, 0, 16, 16}, 2, 4, {}, 4, 0, 0, 0};
    TargetSeed example{{0x180000, 0x40000, 0x6000, 0x8000, 0x1000, 0x200, 0x100}, 1, 12, {}, 2, 0, 0, 0};
    TargetSeed retry{{0x200000, 0x80000, 0x40000, 0x7C000, 0x3F000, 64, 32}, 2, 12, {}, 12, 0x100, 0, 12};
    for (TargetSeed* t : {&plainTarget, &example, &retry})
        for (int q = 0; q < 4; ++q)
            for (int v = 0; v < 3; ++v) t->answers[q][v] = queries[q][v];
    ok &= Save(root + "/target/plain.bin", Target(plainTarget));
    ok &= Save(root + "/target/example.bin", Target(example));
    ok &= Save(root + "/target/retry.bin", Target(retry));
    return ok ? 0 : 1;
}
