// Writes the seed corpora of the fuzz targets: small object files that reach every stage of a
// locate run, pieces for the chunk coder, and discovery requests with the service's two files.
// Usage: fuzz_make_seeds <corpus folder>
#include <cstdio>
#include <string>
#include <utility>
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

    // Every shape the project builder makes. The fuzz target takes the area mode from the low byte
    // of the trailer's unused word (4, 8, 12, 2 by its value modulo 4), so each shape also comes
    // placed over both areas and in area 8.
    std::vector<std::pair<std::string, Project>> shapes;

    // A lead section with fix-ups of its own, into its parts and into the code, with page changes.
    Project leadFixups;
    leadFixups.segments = {Seg(5, 0x400, 2), Seg(6, 0x180, 3), Seg(7, 0x100, 4), Seg(8, 0x80, 5),
                           Seg(1, 0x800, 6), Seg(2, 0x4400, 7), Seg(3, 0x40, 8)};
    leadFixups.segments[0].fixups = {{0x20, 0x10, 1, {{0x20, 0x08}, {0x40, 0x10}}, {}},
                                     {0x100, 0x30, 4, {{0x60, 0x100}}, {}},
                                     {0x10, -1, 3, {{0x80, 0x4}}, {}}};
    leadFixups.segments[1].fixups = {{0x8, 0x4, 0, {{0x10, 0x2}}, {}}};
    leadFixups.segments[4].fixups = {{0x40, 0x0, 5, {{0x8, 0x4000}}, {}}, {0x4, -1, 0, {{0x20, 0x3F0}}, {}}};
    shapes.push_back({"lead-fixups", leadFixups});

    // Sections opened by type-9 and type-10 segments, beside the info blocks of the store.
    Project infoTypes;
    infoTypes.segments = {Seg(1, 0x300, 11), Seg(9, 0x120, 12), Seg(10, 0x90, 13), Seg(2, 0x200, 14),
                          Seg(10, 0x40, 15)};
    infoTypes.segments[0].fixups = {{0x10, 0x8, 2, {{0x10, 0x20}}, {}}};
    infoTypes.segments[3].fixups = {{0x8, -1, 1, {{0x4, 0x10}}, {}}};
    shapes.push_back({"info-types", infoTypes});

    // Many fix-up records: the relocation table's sorts and page assignment over 3000 entries.
    Project many;
    many.segments = {Seg(1, 0x2000, 16), Seg(2, 0x2000, 17), Seg(4, 0x1800, 18), Seg(2, 0x1000, 19)};
    for (uint32_t r = 0; r < 3000; ++r) {
        Segment& owner = many.segments[r % 4];
        uint32_t place = (r * 12) % (uint32_t(owner.bytes.size()) - 8);
        uint16_t target = uint16_t((r * 7) % 4);
        uint32_t offset = (r * 131) % uint32_t(many.segments[target].bytes.size());
        int32_t page = r % 3 == 0 ? -1 : int32_t((place + 4) % (uint32_t(owner.bytes.size()) - 2));
        owner.fixups.push_back({0x10 + r % 0x100, page, target, {{place, offset}}, {}});
    }
    shapes.push_back({"many-records", many});

    // Groups and bank joins: segments of several groups, some larger than one chunk piece.
    Project groups;
    groups.segments = {Seg(1, 0x600, 20), Seg(2, 0x4001, 21), Seg(2, 0x3000, 22), Seg(3, 0x10, 23),
                       Seg(4, 0x8000, 24), Seg(2, 0x0, 25), Seg(4, 0x700, 26)};
    for (size_t i = 0; i < groups.segments.size(); ++i) groups.segments[i].group = uint8_t(i % 4);
    groups.segments[0].fixups = {{0x8, 0x2, 4, {{0x8, 0x7FF0}}, {}}};
    shapes.push_back({"groups", groups});

    // Overflows: more stored bytes than area 8 holds (random bytes do not pack), and more
    // sections than the device accepts.
    Project overflow;
    std::vector<uint8_t> noise(0x42000);
    uint32_t state = 12345;
    for (auto& b : noise) b = uint8_t((state = state * 1103515245 + 12345) >> 16);
    Segment big = Seg(1, 0);
    big.bytes = noise;
    big.fixups = {{0x10, 0x20, 0, {{0x40, 0x10}}, {}}};
    overflow.segments = {big};
    shapes.push_back({"area-overflow", overflow});
    Project sections;
    for (int i = 0; i < 40; ++i) sections.segments.push_back(Seg(i == 0 ? 1 : uint8_t(2 + i % 3), 0x30 + i, uint8_t(i)));
    sections.segments[0].fixups = {{0x4, -1, 39, {{0x4, 0x10}}, {}}};
    shapes.push_back({"many-sections", sections});

    const char* modes[] = {"area4", "area8", "both", "named"};
    for (auto& [name, project] : shapes) {
        for (uint32_t mode = 0; mode < 4; ++mode) {
            // The overflow is one only for area 8, the smallest area; the other modes add nothing.
            if (name == "area-overflow" && mode != 1) continue;
            project.trailerWord3 = mode;
            ok &= Save(root + "/locate/" + name + "-" + modes[mode] + ".fud", BuildObjectFile(project));
        }
    }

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
