// The project builder: lays out an object file region by region (segment bytes, fix-up table,
// segment table, the 128-byte block, the trailer), then applies the requested damage. Every number
// is stored byte by byte, little-endian, so the files look the same on any host.
#include "project_builder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>
#include <tuple>

namespace fudbuild {
namespace {

static_assert(std::tuple_size_v<decltype(Project::block)> == 128, "the block before the trailer is 128 bytes");

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(v >> shift));
}

void SetU32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// Every offset of the format is a 32-bit word; a description that does not fit cannot be written.
uint32_t Narrow(size_t value, const char* what) {
    if (value > std::numeric_limits<uint32_t>::max())
        throw std::length_error(std::string("object file too large: ") + what);
    return uint32_t(value);
}

void PutFixup(std::vector<uint8_t>& out, const Fixup& fixup) {
    PutU32(out, fixup.span);
    PutU32(out, uint32_t(fixup.pageOffset));
    PutU16(out, fixup.targetSegment);
    PutU16(out, 0);  // reserved
    PutU32(out, fixup.itemCount.value_or(Narrow(fixup.items.size(), "item count")));
    for (const FixupItem& item : fixup.items) {
        PutU32(out, item.patchOffset);
        PutU32(out, item.targetOffset);
    }
}

struct SegmentPlace {
    uint32_t fileOffset = 0;
    uint32_t size = 0;
    uint32_t fixupOffset = 0;
    uint32_t fixupSize = 0;
};

uint32_t Shifted(uint32_t value, int64_t delta) { return uint32_t(int64_t(value) + delta); }

}  // namespace

std::vector<uint8_t> BuildObjectFile(const Project& project, const Damage& damage) {
    const size_t count = project.segments.size();
    if ((damage.swapFirstTwoFileOffsets || damage.fixupOffsetDelta != 0) && count < 2)
        throw std::invalid_argument("the requested damage needs at least two segments");
    if (damage.fixupSizeDelta != 0 && count < 1)
        throw std::invalid_argument("the requested damage needs a segment");

    std::vector<uint8_t> file;
    std::vector<SegmentPlace> places(count);

    // Segment bytes back to back from offset 0, in table order.
    for (size_t i = 0; i < count; ++i) {
        const Segment& segment = project.segments[i];
        places[i].fileOffset = Narrow(file.size(), "segment data");
        places[i].size = Narrow(segment.bytes.size(), "segment size");
        file.insert(file.end(), segment.bytes.begin(), segment.bytes.end());
    }
    const uint32_t segmentDataSize = Narrow(file.size(), "segment data");

    // The fix-up table: each segment's records back to back, offsets counted from the table start.
    for (size_t i = 0; i < count; ++i) {
        const size_t start = file.size();
        places[i].fixupOffset = Narrow(start - segmentDataSize, "fix-up table");
        for (const Fixup& fixup : project.segments[i].fixups) PutFixup(file, fixup);
        places[i].fixupSize = Narrow(file.size() - start, "fix-up table");
    }
    const uint32_t segmentTableOffset = Narrow(file.size(), "fix-up table");

    if (damage.swapFirstTwoFileOffsets) std::swap(places[0].fileOffset, places[1].fileOffset);
    if (damage.fixupOffsetDelta != 0) places[1].fixupOffset = Shifted(places[1].fixupOffset, damage.fixupOffsetDelta);
    if (damage.fixupSizeDelta != 0) places[0].fixupSize = Shifted(places[0].fixupSize, damage.fixupSizeDelta);

    for (size_t i = 0; i < count; ++i) {
        const Segment& segment = project.segments[i];
        file.push_back(segment.attributes);
        file.push_back(segment.group);
        file.push_back(segment.type);
        file.push_back(0);  // reserved
        PutU32(file, places[i].fileOffset);
        PutU32(file, places[i].size);
        PutU32(file, places[i].fixupOffset);
        PutU32(file, places[i].fixupSize);
    }

    file.insert(file.end(), project.block.begin(), project.block.end());
    file.insert(file.end(), damage.extraBytesBeforeTrailer, uint8_t(0));

    PutU32(file, damage.segmentCount.value_or(Narrow(count, "segment count")));
    PutU32(file, damage.segmentDataSize.value_or(segmentDataSize));
    PutU32(file, damage.segmentTableOffset.value_or(segmentTableOffset));
    PutU32(file, project.trailerWord3);
    PutU32(file, kTrailerMagic);
    if (damage.badMagic) SetU32(file, file.size() - 4, kTrailerMagic ^ 0x20202020);  // "olsd"
    Narrow(file.size(), "file size");

    if (damage.truncateTo && *damage.truncateTo < file.size()) file.resize(*damage.truncateTo);
    return file;
}

bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
    auto fail = [&](const std::string& what) {
        if (error) *error = what;
        return false;
    };
    // A name of our own beside the target, so the rename stays inside one file system.
    std::random_device random;
    const std::string temp = path + ".tmp" + std::to_string(random() & 0xFFFFFF);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return fail("cannot create " + temp);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        if (!out) {
            std::remove(temp.c_str());
            return fail("cannot write " + temp);
        }
    }
    std::error_code code;
    std::filesystem::rename(temp, path, code);
    if (code) {
        std::remove(temp.c_str());
        return fail("cannot replace " + path + ": " + code.message());
    }
    return true;
}

}  // namespace fudbuild
