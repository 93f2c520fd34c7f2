// The image maker of the tests: the same layout the image writer produces, in a few lines.
#include "image_maker.h"

#include <algorithm>

#include "chunk_coder.h"
#include "crc16.h"
#include "project_builder.h"
#include "tool_runner.h"

// Builds both images in memory and writes them at the end. Sections of origin 4 first get their
// bytes, sizes and CRCs, then every section with area 4 or 8 gets a storage place, and finally the
// records and the tail are appended. This order matters, because places depend on the packed sizes
// and the records must hold the finished numbers. `sections` is taken by value, so the caller's
// records stay as they were.
void MakeImages(const std::string& base, std::vector<MadeSection> sections, uint16_t areaMode, uint16_t fwInfoWord) {
    std::vector<uint8_t> run, aws;
    std::vector<size_t> order;
    // Only the first type-5 section of origin 4 is taken. A further one gets no bytes, and its
    // offsets, sizes and CRCs stay as the caller set them, but its record still enters the table.
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].record.origin == 4 && sections[i].record.type == 5) {
            order.push_back(i);
            break;
        }
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].record.origin == 4 && sections[i].record.type != 5) order.push_back(i);
    for (size_t i : order) {
        tool::ImageSection& r = sections[i].record;
        r.runOffset = uint32_t(run.size());
        r.awsOffset = uint32_t(aws.size());
        r.size = 0;
        r.awsSize = 0;
        // The two CRCs start from different values, 0xFFFF for the raw bytes and 0 for the packed
        // ones. Each then runs on across all segments of the section.
        r.rawCrc = 0xFFFF;
        r.awsCrc = 0;
        r.encoding = 3;
        for (const auto& seg : sections[i].segments) {
            run.insert(run.end(), seg.begin(), seg.end());
            r.size += uint32_t(seg.size());
            r.rawCrc = Crc16Block(seg.data(), uint32_t(seg.size()), r.rawCrc);
            // Chunks are cut within one segment and never span two, so a short segment still takes
            // a chunk of its own and an empty one takes none.
            for (size_t at = 0; at < seg.size(); at += kChunkPieceLimit) {
                uint16_t piece = uint16_t(std::min<size_t>(kChunkPieceLimit, seg.size() - at));
                // The buffer has six bytes more than the piece; only the `n` bytes PackChunk
                // reports are counted, checksummed and stored.
                std::vector<uint8_t> chunk(6 + piece);
                uint32_t n = PackChunk(seg.data() + at, piece, chunk.data());
                r.awsCrc = Crc16Block(chunk.data(), n, r.awsCrc);
                aws.insert(aws.end(), chunk.begin(), chunk.begin() + n);
                r.awsSize += n;
            }
        }
    }
    // Storage places: each area packed from its 18-byte header on, 16-byte aligned.
    uint32_t cursor[2] = {18, 18};
    // Places follow table order, not the order of writing, and include info blocks. The first in
    // an area rounds 18 up to 32 and lands at 32 + 70 = 102. With 454 packed bytes it ends at 556,
    // so the next one rounds to 560 and lands at 630.
    for (MadeSection& s : sections) {
        tool::ImageSection& r = s.record;
        if (r.area != 4 && r.area != 8) continue;
        uint32_t& c = cursor[r.area == 8];
        c = (c + 15) / 16 * 16;
        r.areaOffset = c + 70;
        c = r.areaOffset + r.awsSize;
    }
    // Both files get the same records, which carry both offsets; the tails differ only in where
    // the table starts.
    for (std::vector<uint8_t>* image : {&run, &aws}) {
        uint32_t table = uint32_t(image->size());
        for (const MadeSection& s : sections) {
            uint8_t record[kSectionRecordBytes];
            StoreSectionRecord(record, s.record);
            image->insert(image->end(), record, record + kSectionRecordBytes);
        }
        uint8_t tail[kFileTailBytes];
        StoreFileTail(tail, FileTail{table, uint16_t(sections.size()), areaMode, fwInfoWord, 0});
        image->insert(image->end(), tail, tail + kFileTailBytes);
    }
    WriteBytes(base + ".RUN", run);
    WriteBytes(base + ".AWS", aws);
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed, bool incompressible) {
    std::vector<uint8_t> b(size);
    // Setting the low bit keeps the state nonzero, since shifts and xors would leave zero at zero
    // forever. Seeds 6 and 7 therefore give the same random bytes.
    uint32_t x = seed | 1;
    for (size_t i = 0; i < size; ++i) {
        if (incompressible) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b[i] = uint8_t(x);
        } else {
            // The seed shifts each letter, so seed 1 repeats "MPDBUPS." and different small seeds
            // give different texts.
            b[i] = uint8_t("LOCATOR-"[i % 8] + seed);
        }
    }
    return b;
}

// Origin 2 keeps MakeImages from writing bytes or recomputing these fields, so the given sizes and
// fixed CRCs reach the table unchanged.
MadeSection Info(uint8_t type, uint32_t size, uint32_t stored, uint32_t address) {
    MadeSection s;
    s.record.type = type;
    s.record.origin = 2;
    s.record.encoding = 3;
    s.record.size = size;
    s.record.awsSize = stored;
    s.record.address = address;
    s.record.firstSegment = -1;
    s.record.area = 8;
    s.record.rawCrc = 0x1234;
    s.record.awsCrc = 0x5678;
    return s;
}

MadeSection Loaded(uint8_t type, uint32_t address, int16_t first, std::vector<std::vector<uint8_t>> segments,
                   uint16_t area) {
    MadeSection s;
    s.record.type = type;
    s.record.origin = 4;
    s.record.address = address;
    s.record.firstSegment = first;
    // The last index is inclusive: first 5 with three segments gives 7. The count has to be read
    // before `segments` is moved away below.
    s.record.lastSegment = int16_t(first + int(segments.size()) - 1);
    s.record.area = area;
    s.segments = std::move(segments);
    return s;
}

// A layout like the example's: info blocks, a lead with three parts, a type-1 section of two
// chunks, two type-2 groups and a code group of three chunks, in both storage areas.
std::vector<MadeSection> Layout() {
    // The first-segment indexes run on without gaps (0-3, 4, 5-7, 8-9, 10-12), matching the order
    // in which MakeObjectFileFor emits segments. Adding or removing a segment means renumbering
    // the sections after it.
    return {
        Info(11, 0x400, 0x1C6, 0xF8000),
        Info(9, 0x2000, 0xA40, 0xE0000),
        Loaded(5, 0x100000, 0, {Pattern(0x300, 1, false), Pattern(0x40, 2, false), Pattern(0x80, 3, false), Pattern(0x20, 4, false)}, 8),
        Loaded(1, 0x100000, 4, {Pattern(0x6000, 5, false)}, 8),
        Loaded(2, 0x108000, 5, {Pattern(0x6000, 6, true), Pattern(0x2000, 7, false), Pattern(0x2000, 8, false)}, 4),
        Loaded(2, 0x118000, 8, {Pattern(0x8000, 9, false), Pattern(0x2000, 10, false)}, 4),
        Loaded(4, 0x128000, 10, {Pattern(0x9000, 11, false), Pattern(0x2000, 12, true), Pattern(0x1800, 13, false)}, 8),
    };
}


void MakeObjectFileFor(const std::string& base, const std::vector<MadeSection>& sections) {
    fudbuild::Project project;
    for (const MadeSection& s : sections)
        for (size_t k = 0; k < s.segments.size(); ++k) {
            fudbuild::Segment seg;
            // A section's first segment keeps the section's type. Later parts of a lead cycle
            // through 7, 8, 6 for k = 1, 2, 3, while other sections repeat their own type.
            seg.type = k == 0 ? s.record.type : (s.record.type == 5 ? uint8_t(6 + k % 3) : s.record.type);
            seg.bytes = s.segments[k];
            project.segments.push_back(seg);
        }
    WriteBytes(base + ".FUD", fudbuild::BuildObjectFile(project));
}
