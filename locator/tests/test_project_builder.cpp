// The project builder against hand-laid bytes: every region of an object file in place, each kind
// of damage touching only what it names, and the atomic write leaving no stray file behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "host_fixture.h"
#include "project_builder.h"

namespace {

using fudbuild::BuildObjectFile;
using fudbuild::Damage;
using fudbuild::Project;

// Two segments with their own attributes, group and type; the first has a fix-up with one item,
// the second one without items and without a page number.
Project TwoSegments() {
    Project p;
    fudbuild::Segment a;
    a.attributes = 0xA5;
    a.group = 1;
    a.type = 2;
    a.bytes = {0x01, 0x02, 0x03};
    a.fixups.push_back({0x10, 2, 1, {{0, 4}}, {}});
    fudbuild::Segment b;
    b.group = 3;
    b.type = 10;
    b.bytes = {0x09, 0x08};
    b.fixups.push_back({5, -1, 0, {}, {}});
    p.segments = {a, b};
    p.trailerWord3 = 0xCAFEBABE;
    p.block[0] = 0x77;
    p.block[127] = 0x88;
    return p;
}

std::vector<uint8_t> ExpectedTwoSegments() {
    std::vector<uint8_t> e = {
        // segment bytes, offset 0
        0x01, 0x02, 0x03, 0x09, 0x08,
        // fix-up table, offset 5: segment 0's record (16 + 8 bytes)
        0x10, 0, 0, 0,  2, 0, 0, 0,  1, 0,  0, 0,  1, 0, 0, 0,  0, 0, 0, 0,  4, 0, 0, 0,
        // segment 1's record (16 bytes), page offset -1
        5, 0, 0, 0,  0xFF, 0xFF, 0xFF, 0xFF,  0, 0,  0, 0,  0, 0, 0, 0,
        // segment table, offset 45: attr, group, type, reserved, file offset, size, fix-up offset, size
        0xA5, 1, 2, 0,  0, 0, 0, 0,  3, 0, 0, 0,  0, 0, 0, 0,  24, 0, 0, 0,
        0x00, 3, 10, 0,  3, 0, 0, 0,  2, 0, 0, 0,  24, 0, 0, 0,  16, 0, 0, 0,
    };
    // the 128-byte block, offset 85
    std::vector<uint8_t> block(128, 0);
    block[0] = 0x77;
    block[127] = 0x88;
    e.insert(e.end(), block.begin(), block.end());
    // trailer, offset 213: count, data size, table offset, word 3, "OLSD"
    const std::vector<uint8_t> trailer = {2, 0, 0, 0,  5, 0, 0, 0,  45, 0, 0, 0,  0xBE, 0xBA, 0xFE, 0xCA,
                                          'O', 'L', 'S', 'D'};
    e.insert(e.end(), trailer.begin(), trailer.end());
    return e;
}

TEST(ProjectBuilder, LaysOutEveryRegionByteForByte) {
    const std::vector<uint8_t> file = BuildObjectFile(TwoSegments());
    const std::vector<uint8_t> expected = ExpectedTwoSegments();
    ASSERT_EQ(file.size(), 233u);  // 45 + 20 * 2 + 148
    EXPECT_EQ(file, expected);
}

TEST(ProjectBuilder, EmptyProjectIsBlockAndTrailer) {
    const std::vector<uint8_t> file = BuildObjectFile(Project{});
    ASSERT_EQ(file.size(), 148u);
    for (size_t i = 0; i < 128 + 12; ++i) EXPECT_EQ(file[i], 0) << i;
    EXPECT_EQ(std::vector<uint8_t>(file.end() - 4, file.end()), (std::vector<uint8_t>{'O', 'L', 'S', 'D'}));
}

TEST(ProjectBuilder, ItemCountOverrideWritesTheGivenCountOnly) {
    Project p = TwoSegments();
    p.segments[0].fixups[0].itemCount = 7;
    std::vector<uint8_t> file = BuildObjectFile(p);
    std::vector<uint8_t> expected = ExpectedTwoSegments();
    expected[5 + 12] = 7;
    EXPECT_EQ(file, expected);
}

// Each kind of damage, as the bytes it must change in the good file; nothing else may move.
struct DamageCase {
    const char* name;
    Damage damage;
    std::vector<std::pair<size_t, uint8_t>> changes;
};

TEST(ProjectBuilder, EachDamageChangesOnlyItsBytes) {
    const std::vector<uint8_t> good = ExpectedTwoSegments();
    const size_t trailer = 213, table = 45;
    std::vector<DamageCase> cases;
    {
        DamageCase c{"bad magic", {}, {{trailer + 16, 'o'}, {trailer + 17, 'l'}, {trailer + 18, 's'}, {trailer + 19, 'd'}}};
        c.damage.badMagic = true;
        cases.push_back(c);
    }
    {
        DamageCase c{"swapped file offsets", {}, {{table + 4, 3}, {table + 20 + 4, 0}}};
        c.damage.swapFirstTwoFileOffsets = true;
        cases.push_back(c);
    }
    {
        DamageCase c{"second fix-up offset moved", {}, {{table + 20 + 12, 25}}};
        c.damage.fixupOffsetDelta = 1;
        cases.push_back(c);
    }
    {
        DamageCase c{"first fix-up size shrunk", {}, {{table + 16, 16}}};
        c.damage.fixupSizeDelta = -8;
        cases.push_back(c);
    }
    {
        DamageCase c{"trailer words", {}, {{trailer, 0xFF}, {trailer + 1, 0xFF}, {trailer + 4, 6}, {trailer + 8, 44}}};
        c.damage.segmentCount = 0xFFFF;
        c.damage.segmentDataSize = 6;
        c.damage.segmentTableOffset = 44;
        cases.push_back(c);
    }
    for (const DamageCase& c : cases) {
        std::vector<uint8_t> expected = good;
        for (auto [at, value] : c.changes) expected[at] = value;
        EXPECT_EQ(BuildObjectFile(TwoSegments(), c.damage), expected) << c.name;
    }
}

TEST(ProjectBuilder, ExtraBytesGoBetweenBlockAndTrailer) {
    Damage d;
    d.extraBytesBeforeTrailer = 1;
    const std::vector<uint8_t> file = BuildObjectFile(TwoSegments(), d);
    std::vector<uint8_t> expected = ExpectedTwoSegments();
    expected.insert(expected.begin() + 213, uint8_t(0));
    EXPECT_EQ(file, expected);
}

TEST(ProjectBuilder, TruncateCutsTheFinishedFile) {
    Damage d;
    d.truncateTo = 19;
    const std::vector<uint8_t> good = ExpectedTwoSegments();
    EXPECT_EQ(BuildObjectFile(TwoSegments(), d), std::vector<uint8_t>(good.begin(), good.begin() + 19));
    d.truncateTo = 10000;  // longer than the file: nothing to cut
    EXPECT_EQ(BuildObjectFile(TwoSegments(), d), good);
}

TEST(ProjectBuilder, DamageNeedingTwoSegmentsIsRefusedForOne) {
    Project p = TwoSegments();
    p.segments.pop_back();
    Damage d;
    d.swapFirstTwoFileOffsets = true;
    EXPECT_THROW(BuildObjectFile(p, d), std::invalid_argument);
    d = {};
    d.fixupOffsetDelta = 4;
    EXPECT_THROW(BuildObjectFile(p, d), std::invalid_argument);
    d = {};
    d.fixupSizeDelta = 4;
    EXPECT_NO_THROW(BuildObjectFile(p, d));
    EXPECT_THROW(BuildObjectFile(Project{}, d), std::invalid_argument);
}

TEST(ProjectBuilder, WriteFileAtomicallyReplacesAndLeavesNoTemporary) {
    TempDir dir;
    const std::string path = dir.file("P.FUD");
    std::string error;
    ASSERT_TRUE(fudbuild::WriteFileAtomically(path, {1, 2, 3}, &error)) << error;
    ASSERT_TRUE(fudbuild::WriteFileAtomically(path, {4, 5}, &error)) << error;
    EXPECT_EQ(ReadFileBytes(path), (std::vector<uint8_t>{4, 5}));
    size_t entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(ProjectBuilder, WriteFileAtomicallyReportsAMissingFolder) {
    TempDir dir;
    std::string error;
    EXPECT_FALSE(fudbuild::WriteFileAtomically(dir.file("absent/P.FUD"), {1}, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(FileExists(dir.file("absent")));
}

}  // namespace
