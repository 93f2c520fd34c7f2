// Reading and checking the two download images <base>.RUN and <base>.AWS as a consumer of them
// would: tails, section tables, byte ranges, both CRCs and every chunk. The first inconsistency
// stops the check with one line that names the file, the section and what is wrong.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_format.h"

namespace tool {

// An object file's offsets are 32-bit.
constexpr uint64_t kLargestObjectFile = 0xFFFFFFFFull;

// The 12-byte tail at the very end of each image.
using ImageTail = FileTail;

// One 42-byte section record, decoded field by field (StoreSectionRecord and LoadSectionRecord
// of the format header take it), and what the checker found out about it.
struct ImageSection {
    uint32_t fileOffset = 0;
    uint32_t runOffset = 0;
    uint32_t awsOffset = 0;
    uint32_t size = 0;
    uint32_t awsSize = 0;
    uint32_t address = 0;
    uint16_t rawCrc = 0;
    uint16_t awsCrc = 0;
    uint8_t type = 0;
    uint8_t encoding = 0;
    uint8_t origin = 0;
    uint8_t reserved = 0;
    int16_t firstSegment = 0;
    int16_t lastSegment = 0;
    uint32_t areaOffset = 0;
    uint16_t area = 0;

    // What the checker found for a section with bytes in both images.
    bool written = false;
    uint32_t packedChunks = 0;
    uint32_t storedChunks = 0;
};

// Where a section's place in its storage area ends: after its stored bytes, or after its section
// header alone for a section opened by a type-9 or type-10 segment, whose header place is given
// before its bytes are written.
uint64_t PlaceEnd(const ImageSection& s);

// A short name of a section type, for tables and maps.
std::string SectionTypeName(uint8_t type, uint8_t origin);

struct ImagePair {
    std::string runPath, awsPath;
    uint64_t runLength = 0, awsLength = 0;
    ImageTail runTail{}, awsTail{};
    std::vector<ImageSection> sections;  // from the RUN table; the AWS table is checked equal
};

enum class CheckOutcome { Good, Unreadable, Inconsistent };

// Reads <base>.RUN and <base>.AWS and checks everything a reader can check, reading the tails,
// the tables and then one section (one chunk) at a time. On Good, *pair holds the lengths, the
// tails and the decoded table; otherwise *error is one line.
CheckOutcome LoadAndCheckImages(const std::string& base, ImagePair* pair, std::string* error);

// Only the tail and the table of one image, without any of the cross-checks: what `run` shows
// after a successful call. False with a reason when the file holds no readable table.
bool ReadSectionTable(const std::string& path, ImageTail* tail, std::vector<ImageSection>* sections,
                      std::string* error);

// The segment table of <base>.FUD, when the file is there and well formed: sizes and types per
// segment, so that a map can show the segments inside their sections.
struct ObjectSegment {
    uint32_t size = 0;
    uint8_t type = 0;
    uint8_t group = 0;
};
std::optional<std::vector<ObjectSegment>> ReadObjectSegments(const std::string& path, std::string* why);

}  // namespace tool
