// The memory map of `locator inspect --map`: an SVG picture of banked memory (sections and
// their segments at their load addresses, bank boundaries, the windows' page groups) and of the
// two storage areas (area header, section headers, stored sections, free space, data records).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_check.h"

namespace tool {

// What the images do not say about the target: from a profile, or the host's defaults.
struct MapGeometry {
    uint32_t bankBase = 0x100000;
    uint32_t bankSize = 0x4000;
    uint32_t codePages = 4, projectPages = 4;
    uint32_t codeWindowBase = 0xD0000, codeWindowSize = 0x10000;
    uint32_t projectWindowBase = 0xC0000, projectWindowSize = 0x10000;
    bool haveAreas = false;  // the four area figures below are known
    uint32_t area4End = 0, area8End = 0, area4Records = 0, area8Records = 0;
    uint32_t memoryTop = 0;  // 0 when not known
    std::string source;      // where the figures come from, for the picture's caption
};

// Colours of the map, shared with the tests that look at the rendered picture.
std::string SectionColour(uint8_t type);
constexpr const char* kHeaderColour = "#8a8a8a";
constexpr const char* kAreaHeaderColour = "#4a4a4a";
constexpr const char* kRecordsColour = "#c0504d";
constexpr const char* kFreeColour = "#ffffff";

struct NamesSidecar;
// `names` (may be null) gives the segments their names and their fix-ups' windows.
std::string RenderMemoryMap(const std::string& title, const ImagePair& images,
                            const std::optional<std::vector<ObjectSegment>>& segments, const NamesSidecar* names,
                            const MapGeometry& geometry);

}  // namespace tool
