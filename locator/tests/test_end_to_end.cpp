// Whole locate runs on object files made by the project builder, checked the way a reader of the
// images would check them: tails and tables, every section's ranges, both checksums, every chunk
// decoded back to the raw bytes, every fix-up resolved to the byte it names, the storage places
// and the result words; and the runs that fail, retry or are cut short by a failing operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "byte_order.h"
#include "chunk_coder.h"
#include "chunk_decoder.h"
#include "crc16.h"
#include "errors.h"
#include "host_fixture.h"
#include "image_writer.h"
#include "locate_run.h"
#include "project_builder.h"
#include "quorin_control.h"

namespace {

using fudbuild::Fixup;

// The host's default target services: banks of 16 KiB, four of them per window.
constexpr uint32_t kBankBase = 0x100000;
constexpr uint32_t kBankSize = 0x4000;
constexpr uint32_t kProjectWindowBase = 0xC0000;
constexpr uint32_t kCodeWindowBase = 0xD0000;
constexpr uint32_t kWindowSize = 0x10000;

std::vector<uint8_t> MixedBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = (i / 3000) % 2 ? uint8_t(random()) : uint8_t("MOV AX,BX; "[i % 11] + (i / 700) % 5);
    return bytes;
}

fudbuild::Segment Seg(uint8_t type, size_t size, uint32_t seed, std::vector<Fixup> fixups = {}) {
    return {"", 0, uint8_t(seed % 4), type, MixedBytes(size, seed), std::move(fixups)};
}

// Lead of 0x300 + 0x200 bytes, a type-1 section of exactly one piece, a type-2 run whose first
// segment needs a second, one-byte chunk and whose type-3 follower is empty, a type-4 (code
// window) section, and a second type-5 section that is listed but never written.
fudbuild::Project RichProject() {
    fudbuild::Project p;
    p.segments = {
        Seg(5, 0x300, 1, {{0x10, 0x10, 1, {{0x20, 0x08}, {0x24, 0x09}}, {}}}),
        // The lead is relocated before the other sections have addresses: it points only into
        // itself.
        Seg(6, 0x200, 2, {{0x40, -1, 0, {{0x00, 0x100}}, {}}}),
        Seg(1, 16384, 3, {{0x100, 0x30, 5, {{0x40, 0x10}, {0x3FFC, 0x7FF}}, {}}, {0x8, -1, 3, {{0x50, 0x4000}}, {}}}),
        Seg(2, 16385, 4, {{0x20, 0x3FFF, 2, {{0x10, 0x3000}}, {}}, {0x4, 0x3FF0, 0, {{0x3F00, 0x2FF}}, {}}}),
        Seg(3, 0, 5),
        Seg(4, 0x800, 6, {{0x10, 0x7F0, 1, {{0x7FC, 0x1F0}}, {}}, {0x200, -1, 3, {{0x0, 0x0}}, {}}}),
        Seg(5, 0x40, 7),
    };
    return p;
}

struct Place {
    uint32_t runOffset;
    uint32_t address;
};

class EndToEndTest : public LocatorTest {
protected:
    TempDir dir;

    // Everything a reader can recompute from the images, the project and the store entries.
    void CheckImages(const LocateSetup& setup, const LocateOutcome& out) {
        ASSERT_TRUE(out.runExists && out.awsExists);
        ImageTable run = ReadImageTable(out.run);
        ImageTable aws = ReadImageTable(out.aws);
        ASSERT_TRUE(run.ok) << run.problem;
        ASSERT_TRUE(aws.ok) << aws.problem;
        const uint32_t count = run.tail.sectionCount;
        ASSERT_EQ(+aws.tail.sectionCount, count);
        EXPECT_EQ(+run.tail.areaMode, +setup.areaMode);
        EXPECT_EQ(+aws.tail.areaMode, +setup.areaMode);
        EXPECT_EQ(+run.tail.fwInfoWord, setup.fwInfo->word);
        EXPECT_EQ(+aws.tail.fwInfoWord, setup.fwInfo->word);
        EXPECT_EQ(+run.tail.info3, 0);
        EXPECT_EQ(+aws.tail.info3, 0);
        EXPECT_TRUE(std::equal(out.run.begin() + run.tail.tableOffset, out.run.end() - kFileTailBytes,
                               out.aws.begin() + aws.tail.tableOffset))
            << "the two tables differ";
        const std::vector<SectionRecord>& records = run.records;

        // Info blocks first, as the store described them; no bytes in either image.
        ASSERT_GE(count, 2u);
        for (auto [slot, type, block] : {std::tuple{0, 11, *setup.bpInfo}, std::tuple{1, 9, *setup.fwInfo}}) {
            const SectionRecord& r = records[slot];
            EXPECT_EQ(+r.type, type);
            EXPECT_EQ(+r.origin, 2);
            EXPECT_EQ(+r.runOffset, 0u);
            EXPECT_EQ(+r.awsOffset, 0u);
            EXPECT_EQ(+r.size, block.rawSize);
            EXPECT_EQ(+r.awsSize, block.storedSize);
            EXPECT_EQ(+r.rawCrc, +block.rawCrc);
            EXPECT_EQ(+r.awsCrc, block.storedCrc);
            EXPECT_EQ(+r.address, +block.address);
            EXPECT_EQ(+r.firstSegment, -1);
        }

        // Written sections: the lead (the first type 5) first, then every other segment section
        // in table order; together they tile both images up to their tables.
        std::vector<int> written;
        int lead = -1;
        for (uint32_t i = 0; i < count; ++i)
            if (records[i].type == 5 && records[i].origin == 4) {
                lead = int(i);
                break;
            }
        if (lead >= 0) written.push_back(lead);
        for (uint32_t i = 0; i < count; ++i)
            if (records[i].origin == 4 && records[i].type != 5) written.push_back(int(i));
        uint32_t runAt = 0, awsAt = 0;
        std::map<int, Place> places;  // segment index -> where it lies in RUN and in memory
        for (int i : written) {
            const SectionRecord& r = records[i];
            SCOPED_TRACE("section " + std::to_string(i));
            EXPECT_EQ(+r.runOffset, runAt);
            EXPECT_EQ(+r.awsOffset, awsAt);
            EXPECT_EQ(+r.encoding, 3);
            ASSERT_LE(uint64_t(r.runOffset) + r.size, +run.tail.tableOffset);
            ASSERT_LE(uint64_t(r.awsOffset) + r.awsSize, +aws.tail.tableOffset);
            const uint8_t* raw = out.run.data() + r.runOffset;
            const uint8_t* chunks = out.aws.data() + r.awsOffset;
            EXPECT_EQ(Crc16Block(raw, r.size, 0xFFFF), +r.rawCrc);
            EXPECT_EQ(Crc16Block(chunks, r.awsSize, 0), +r.awsCrc);
            std::vector<uint8_t> decoded;
            std::string error;
            ASSERT_TRUE(UnpackChunkStream(chunks, r.awsSize, decoded, error)) << error;
            EXPECT_TRUE(decoded == std::vector<uint8_t>(raw, raw + r.size)) << "chunks do not decode to the RUN bytes";
            uint32_t offset = 0;
            for (int j = r.firstSegment; j <= r.lastSegment; ++j) {
                places[j] = {r.runOffset + offset, r.address + offset};
                offset += uint32_t(setup.project.segments[j].bytes.size());
            }
            EXPECT_EQ(offset, +r.size);
            runAt += r.size;
            awsAt += r.awsSize;
        }
        EXPECT_EQ(+run.tail.tableOffset, runAt);
        EXPECT_EQ(+aws.tail.tableOffset, awsAt);
        // A type-5 section other than the lead is listed without bytes.
        for (uint32_t i = 0; i < count; ++i)
            if (records[i].type == 5 && int(i) != lead) {
                EXPECT_EQ(+records[i].runOffset, 0u);
                EXPECT_EQ(+records[i].awsOffset, 0u);
                EXPECT_EQ(+records[i].awsSize, 0u);
            }

        CheckFixups(setup.project, out.run, places);
        CheckStoragePlaces(setup, records);
    }

    // Every written segment holds its object-file bytes except where a fix-up stores a page
    // number or a pointer; every pointer, read through its window with the page beside it,
    // names exactly the byte its item names.
    void CheckFixups(const fudbuild::Project& project, const std::vector<uint8_t>& run,
                     const std::map<int, Place>& places) {
        for (auto [j, place] : places) {
            const fudbuild::Segment& s = project.segments[j];
            SCOPED_TRACE("segment " + std::to_string(j));
            std::vector<uint8_t> expected = s.bytes;
            std::vector<bool> patched(s.bytes.size(), false);
            const uint8_t* bytes = run.data() + place.runOffset;
            for (const Fixup& f : s.fixups) {
                const fudbuild::Segment& target = project.segments[f.targetSegment];
                bool code = target.type == 4 || target.type == 8;
                uint32_t base = code ? kCodeWindowBase : kProjectWindowBase;
                ASSERT_TRUE(places.count(f.targetSegment));
                int64_t page = -1;
                if (f.pageOffset != -1) {
                    page = LoadU16(bytes + f.pageOffset);
                    patched[f.pageOffset] = patched[f.pageOffset + 1] = true;
                }
                for (const fudbuild::FixupItem& item : f.items) {
                    uint32_t pointer = LoadU32(bytes + item.patchOffset);
                    for (int k = 0; k < 4; ++k) patched[item.patchOffset + k] = true;
                    uint32_t offset = pointer & 0xFFFF;
                    uint32_t inWindow = (pointer >> 16) * 16 + offset - base;
                    EXPECT_LT(offset, 16u) << "not normalised";
                    EXPECT_LT(inWindow, kWindowSize) << "outside its window";
                    uint32_t linear = places.at(f.targetSegment).address + item.targetOffset;
                    uint32_t bankStart = linear - kBankBase - inWindow;
                    EXPECT_EQ(bankStart % kBankSize, 0u) << "the window does not start at a bank";
                    if (page < 0) page = bankStart / kBankSize;
                    EXPECT_EQ(bankStart / kBankSize, page) << "items of one record under different pages";
                }
            }
            for (size_t k = 0; k < expected.size(); ++k)
                if (!patched[k] && bytes[k] != expected[k]) {
                    ADD_FAILURE() << "byte " << k << " changed without a fix-up";
                    break;
                }
        }
    }

    // Each stored section lies after its 70-byte header, inside its area, without overlaps.
    void CheckStoragePlaces(const LocateSetup& setup, const std::vector<SectionRecord>& records) {
        std::map<int, std::vector<std::pair<uint32_t, uint32_t>>> used;
        for (const SectionRecord& r : records) {
            if (r.area == 0) continue;  // never stored: a second type-5 section
            ASSERT_TRUE(r.area == 4 || r.area == 8);
            if (setup.areaMode != kBothAreas) {
                EXPECT_EQ(+r.area, +setup.areaMode);
            }
            EXPECT_GE(+r.areaOffset, kAreaHeaderBytes + kSectionHeaderBytes);
            uint32_t size = r.area == 4 ? AreaSize(setup, 4) : AreaSize(setup, 8);
            EXPECT_LE(uint64_t(r.areaOffset) + r.awsSize, size);
            used[r.area].push_back({r.areaOffset - kSectionHeaderBytes, r.areaOffset + r.awsSize});
        }
        for (auto& [area, spans] : used) {
            std::sort(spans.begin(), spans.end());
            for (size_t k = 1; k < spans.size(); ++k) EXPECT_LE(spans[k - 1].second, spans[k].first) << "area " << area;
        }
    }

    static uint32_t AreaSize(const LocateSetup& setup, int area) {
        uint32_t end = area == 4 ? setup.target.area4End : setup.target.area8End;
        uint32_t records = area == 4 ? setup.target.area4Records : setup.target.area8Records;
        uint32_t reserve = area == 4 ? (setup.area4Reserve ? setup.area4Reserve + 0x10000 : 0)
                                     : (setup.area8Reserve ? setup.area8Reserve + 0x20000 : 0);
        uint32_t taken = std::max(records, reserve);
        return end > taken ? end - taken : 0;
    }

    // The result words as a reader recomputes them from the table.
    static LocatorResult ExpectedResult(const LocateSetup& setup, const std::vector<SectionRecord>& records,
                                        uint32_t area4Size, uint32_t area8Size) {
        const SectionRecord* last = nullptr;
        for (int type : {5, 10, 9}) {
            for (const SectionRecord& r : records)
                if (r.type == type) {
                    last = &r;
                    break;
                }
            if (last) break;
        }
        uint32_t align = last->area == 4 ? setup.target.area4Align : setup.target.area8Align;
        uint32_t end = last->areaOffset + last->awsSize;
        uint32_t headerBytes = (end + align - 1) / align * align;
        uint32_t sectionBytes = 0;
        for (const SectionRecord& r : records)
            if (r.type == 1 || r.type == 2 || r.type == 4) sectionBytes += r.awsSize + 70;
        uint32_t capacity = setup.areaMode == 4 ? area4Size : setup.areaMode == 8 ? area8Size : area4Size + area8Size - 18;
        return {int32_t(headerBytes), int32_t(sectionBytes), int32_t(capacity - headerBytes - sectionBytes)};
    }

    static std::vector<std::pair<uint16_t, uint16_t>> ChunkShapes(const std::vector<uint8_t>& aws, uint32_t at,
                                                                  uint32_t size) {
        std::vector<std::pair<uint16_t, uint16_t>> shapes;  // (tag, bytes of the chunk)
        for (uint32_t end = at + size; at < end;) {
            ChunkHeader h = LoadChunkHeader(aws.data() + at);
            shapes.push_back({h.tag, uint16_t(kChunkHeaderSize + h.payloadLength)});
            at += kChunkHeaderSize + h.payloadLength;
        }
        return shapes;
    }
};

TEST_F(EndToEndTest, RichProjectInEachTargetArea) {
    for (uint8_t areaMode : {4, 8, 12}) {
        SCOPED_TRACE("area mode " + std::to_string(areaMode));
        LocateSetup setup;
        setup.project = RichProject();
        setup.areaMode = areaMode;
        LocateOutcome out = LocateRun(setup, dir.path());
        ASSERT_EQ(out.result, 0);
        EXPECT_TRUE(out.messages.empty());
        EXPECT_TRUE(out.dialogs.empty());
        EXPECT_EQ(out.filesLeft, 0);
        EXPECT_EQ(out.blocksLeft, 0);
        CheckImages(setup, out);
        if (HasFailure()) return;

        std::vector<SectionRecord> records = ReadImageTable(out.run).records;
        ASSERT_EQ(records.size(), 7u);
        std::vector<int> types;
        for (const SectionRecord& r : records) types.push_back(r.type);
        EXPECT_EQ(types, (std::vector<int>{11, 9, 5, 5, 1, 2, 4}));

        // The lead: at bankBase, its two segments end to end, first in both images.
        const SectionRecord& lead = records[2];
        EXPECT_EQ(+lead.address, kBankBase);
        EXPECT_EQ(+lead.size, 0x500u);
        EXPECT_EQ(+lead.runOffset, 0u);
        EXPECT_EQ(+lead.awsOffset, 0u);
        // The second type-5 section keeps address 0 and gets no storage place.
        EXPECT_EQ(+records[3].address, 0u);
        EXPECT_EQ(+records[3].area, 0);

        // 16384 bytes are one chunk; 16385 are two, the second a stored byte in 7 bytes; the
        // empty follower adds none.
        auto one = ChunkShapes(out.aws, records[4].awsOffset, records[4].awsSize);
        ASSERT_EQ(one.size(), 1u);
        auto two = ChunkShapes(out.aws, records[5].awsOffset, records[5].awsSize);
        ASSERT_EQ(two.size(), 2u);
        EXPECT_EQ(two[1], (std::pair<uint16_t, uint16_t>{kChunkTagStored, 7}));
        EXPECT_EQ(+records[5].size, 16385u);

        LocatorResult expected = ExpectedResult(setup, records, 0x80000, 0x40000);
        EXPECT_EQ(out.record.headerBytes, expected.headerBytes);
        EXPECT_EQ(out.record.sectionBytes, expected.sectionBytes);
        EXPECT_EQ(out.record.freeBytes, expected.freeBytes);
    }
}

TEST_F(EndToEndTest, TheSameProjectGivesTheSameImages) {
    LocateSetup setup;
    setup.project = RichProject();
    // Many records at equal target addresses: their order must not depend on the sort.
    for (uint32_t k = 0; k < 300; ++k)
        setup.project.segments[2].fixups.push_back({0x10, -1, uint16_t(k % 2 ? 3 : 5), {{0x1000 + 4 * k, 0x10}}, {}});
    LocateOutcome first = LocateRun(setup, dir.path());
    LocateOutcome second = LocateRun(setup, dir.path());
    ASSERT_EQ(first.result, 0);
    ASSERT_EQ(second.result, 0);
    EXPECT_TRUE(first.run == second.run);
    EXPECT_TRUE(first.aws == second.aws);
    CheckImages(setup, first);
}

TEST_F(EndToEndTest, AnOverflowOffersTheDialogAndTheRetryPassWritesTheImages) {
    // The device's data records leave area 4 too small; the caller's reserve is much smaller.
    LocateSetup setup;
    setup.project = RichProject();
    setup.target.area4Records = 0x7E000;
    setup.area4Reserve = 0x1000;  // 0x11000 with the run's own addition
    setup.dialogAnswers = {4};
    LocateOutcome out = LocateRun(setup, dir.path());
    ASSERT_EQ(out.result, 0);
    EXPECT_EQ(out.dialogs, std::vector<int32_t>{4});
    EXPECT_TRUE(out.messages.empty());
    // The images are those of the retry pass, placed in the enlarged area.
    setup.target.area4Records = 0;  // what the retry pass used instead: the reserve
    CheckImages(setup, out);
    std::vector<SectionRecord> records = ReadImageTable(out.run).records;
    LocatorResult expected = ExpectedResult(setup, records, 0x80000 - 0x11000, 0x40000);
    EXPECT_EQ(out.record.freeBytes, expected.freeBytes);
    EXPECT_EQ(out.record.headerBytes, expected.headerBytes);

    // Declined: message 6007 for the first entry of the pass, result 4, the record untouched,
    // and the images of the run before left as they were.
    const std::vector<uint8_t> earlierRun = out.run, earlierAws = out.aws;
    setup.target.area4Records = 0x7E000;
    setup.dialogAnswers = {0};
    out = LocateRun(setup, dir.path());
    EXPECT_EQ(out.result, 4);
    EXPECT_EQ(out.dialogs, std::vector<int32_t>{4});
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0].number, 6007);
    EXPECT_EQ(out.messages[0].packed, PackError(43, 47));
    EXPECT_EQ(out.record.headerBytes, kUntouched);
    EXPECT_EQ(out.record.freeBytes, kUntouched);
    EXPECT_EQ(out.run, earlierRun) << "a failed run puts no image in place";
    EXPECT_EQ(out.aws, earlierAws);
    EXPECT_EQ(out.filesLeft, 0);
    EXPECT_EQ(out.blocksLeft, 0);
}

// The images are written under temporary names: a pass that fails after creating them puts
// nothing in place and leaves no temporary behind.
TEST_F(EndToEndTest, AFailureAfterTheImagesWereCreatedLeavesNoImageAndNoTemporary) {
    LocateSetup setup;
    setup.project = RichProject();
    setup.fault = PlatformFault{PlatformOp::Write, 2, false};  // the lead's first chunk
    LocateOutcome out = LocateRun(setup, dir.path());
    EXPECT_TRUE(out.faultFired);
    EXPECT_EQ(out.result, 1);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0].number, 6004);
    EXPECT_EQ(out.messages[0].packed, PackError(2, 1));
    EXPECT_EQ(out.record.sectionBytes, kUntouched);
    EXPECT_FALSE(out.runExists || out.awsExists);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    EXPECT_EQ(out.filesLeft, 0);
    EXPECT_EQ(out.blocksLeft, 0);
}

TEST_F(EndToEndTest, FailingPassesQueueTheirWholeChains) {
    struct Case {
        const char* what;
        std::function<void(LocateSetup&)> change;
        std::vector<Pair> queue;
    };
    auto withoutLead = [](LocateSetup& s) {
        s.project.segments = {Seg(1, 0x2000, 11, {{0x10, -1, 1, {{0x10, 0x10}}, {}}}), Seg(2, 0x5000, 12)};
    };
    const std::vector<Case> cases = {
        {"a chunk write of the sections",
         [&](LocateSetup& s) {
             withoutLead(s);
             s.fault = PlatformFault{PlatformOp::Write, 2, false};
         },
         {{2, 1}, {53, 23}, {52, 97}, {9, 43}, {8, 36}}},
        {"a chunk write of the lead", [](LocateSetup& s) { s.fault = PlatformFault{PlatformOp::Write, 2, true}; },
         {{2, 1}, {53, 23}, {52, 97}, {24, 43}, {6, 32}, {5, 26}}},
        {"a lead fix-up naming a segment outside the table",
         [](LocateSetup& s) { s.project.segments[0].fixups[0].targetSegment = 40; },
         {{26, 85}, {48, 53}, {6, 28}, {5, 26}}},
        {"a later fix-up naming a segment outside the table",
         [](LocateSetup& s) { s.project.segments[2].fixups[1].targetSegment = 40; },
         {{26, 85}, {49, 53}, {5, 34}}},
        {"a page number outside its segment",
         [](LocateSetup& s) { s.project.segments[5].fixups[0].pageOffset = 0x7FF; },
         {{42, 86}, {9, 41}, {8, 36}}},
        {"a pointer place near 4 GiB", [](LocateSetup& s) { s.project.segments[5].fixups[1].items[0].patchOffset = 0xFFFFFFFE; },
         {{42, 88}, {9, 41}, {8, 36}}},
        {"a target offset at the target's end", [](LocateSetup& s) { s.project.segments[1].fixups[0].items[0].targetOffset = 0x300; },
         {{42, 87}, {24, 41}, {6, 32}, {5, 26}}},
        {"a record whose items run past the fix-up table",
         [](LocateSetup& s) { s.project.segments[5].fixups[1].itemCount = 9; },
         {{25, 75}, {5, 20}}},
        {"the RUN file cannot be created", [](LocateSetup& s) { s.fault = PlatformFault{PlatformOp::Create, 1, false}; },
         {{36, 79}, {5, 17}}},
        {"the AWS file cannot be created", [](LocateSetup& s) { s.fault = PlatformFault{PlatformOp::Create, 2, false}; },
         {{37, 79}, {5, 19}}},
        {"a window group of no bytes", [](LocateSetup&) { QuorinSetAnswer(QUORIN_EMS_INFO, {1, {0x4000, 4, 0}}); },
         {{30, 96}, {5, 30}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LocateSetup setup;
        setup.project = RichProject();
        setup.onePassQueue = true;
        c.change(setup);
        LocateOutcome out = LocateRun(setup, dir.path());
        EXPECT_EQ(out.result, 1);
        EXPECT_EQ(out.queue, c.queue);
        EXPECT_EQ(out.filesLeft, 0);
        EXPECT_EQ(out.blocksLeft, 0);
        QuorinReset();
    }
}

TEST_F(EndToEndTest, MoreRecordsThanEntryNumbersCanCountAreRefused) {
    for (uint32_t records : {0xFFFFu, 0x10000u}) {
        SCOPED_TRACE(records);
        LocateSetup setup;
        setup.project.segments = {Seg(1, 0x100, 21), Seg(2, 0x100, 22)};
        setup.project.segments[0].fixups.assign(records, Fixup{0x4, -1, 1, {}, {}});
        setup.project.segments[0].fixups[0].items = {{0x10, 0x20}};
        LocateOutcome out = LocateRun(setup, dir.path());
        if (records == 0xFFFF) {
            EXPECT_EQ(out.result, 0);
            CheckImages(setup, out);
        } else {
            EXPECT_EQ(out.result, 1);
            ASSERT_EQ(out.messages.size(), 1u);
            EXPECT_EQ(out.messages[0].packed, PackError(25, 95));
            EXPECT_EQ(out.messages[0].number, 6000);
        }
    }
}

}  // namespace
