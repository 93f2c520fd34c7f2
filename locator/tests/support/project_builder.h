// Builds object files (<base>.FUD) from a compact description: segment bytes, fix-up table,
// segment table, the 128-byte block and the trailer, byte by byte in little-endian order. It can
// also build deliberately broken files. The tests and the make-fud command share it.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fudbuild {

struct FixupItem {
    uint32_t patchOffset;   // where the far pointer goes in the segment being fixed
    uint32_t targetOffset;  // the byte it points to in the target segment
};

struct Fixup {
    uint32_t span = 0;            // length of the target range the pointers reach
    int32_t pageOffset = -1;      // where the 16-bit page number goes; -1: none
    uint16_t targetSegment = 0;   // index of the target segment
    std::vector<FixupItem> items;
    std::optional<uint32_t> itemCount;  // written instead of items.size(), to build broken records
};

struct Segment {
    std::string name;  // for descriptions that name segments; not written
    uint8_t attributes = 0;
    uint8_t group = 0;
    uint8_t type = 1;
    std::vector<uint8_t> bytes;
    std::vector<Fixup> fixups;
};

struct Project {
    std::vector<Segment> segments;
    uint32_t trailerWord3 = 0;
    std::array<uint8_t, 128> block{};  // the block before the trailer, not read by the locator
};

// Ways to break a file on purpose; the default breaks nothing.
struct Damage {
    bool badMagic = false;
    uint32_t extraBytesBeforeTrailer = 0;
    bool swapFirstTwoFileOffsets = false;      // the two records' file offsets trade places
    int64_t fixupOffsetDelta = 0;              // added to the second segment's fix-up offset
    int64_t fixupSizeDelta = 0;                // added to the first segment's fix-up size
    std::optional<uint32_t> segmentCount;      // trailer words written instead of the true ones
    std::optional<uint32_t> segmentDataSize;
    std::optional<uint32_t> segmentTableOffset;
    std::optional<size_t> truncateTo;          // cut the finished file to this many bytes
};

constexpr uint32_t kTrailerMagic = 0x44534C4F;  // "OLSD" in file order

std::vector<uint8_t> BuildObjectFile(const Project& project, const Damage& damage = {});

// Writes bytes to path through a temporary file in the same folder and a rename, so a failure
// never leaves a half-written file in place of a good one. False with a message on failure.
bool WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error);

}  // namespace fudbuild
