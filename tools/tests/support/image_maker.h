// Writes a pair of download images from a compact description, with the chunk coder and the
// CRC of the library: for the checker's cases that a locate run cannot be asked to produce
// (a second lead section, records that break one rule at a time).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "image_check.h"

struct MadeSection {
    tool::ImageSection record;                  // offsets, sizes and CRCs are filled in
    std::vector<std::vector<uint8_t>> segments;  // written when the section is
};

// Lays the written sections out as the locator does (the first type 5 first, then table order),
// fills runOffset, awsOffset, size, awsSize, rawCrc, awsCrc and encoding, gives every section
// with an area (4 or 8) a place packed from the area header on, and writes both files.
void MakeImages(const std::string& base, std::vector<MadeSection> sections, uint16_t areaMode, uint16_t fwInfoWord);

// Bytes of a size: a repeated text (packs well) or pseudo-random (does not).
std::vector<uint8_t> Pattern(size_t size, uint32_t seed, bool incompressible);
// An info block (origin 2) and a section built from segments (origin 4).
MadeSection Info(uint8_t type, uint32_t size, uint32_t stored, uint32_t address);
MadeSection Loaded(uint8_t type, uint32_t address, int16_t first, std::vector<std::vector<uint8_t>> segments,
                   uint16_t area);
// A layout like the example's: info blocks, a lead with three parts, a type-1 section of two
// chunks, two type-2 groups and a code group, in both storage areas (area mode 12).
std::vector<MadeSection> Layout();
// The object file whose segments are the sections' segments in order (the lead's parts as
// types 6, 7 and 8), so that inspect can show the segments inside their sections.
void MakeObjectFileFor(const std::string& base, const std::vector<MadeSection>& sections);
