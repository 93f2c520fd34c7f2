// The names sidecar `<base>.names.json` that make-fud writes beside the object file: the name the
// description gave each segment and its fix-up records (target segment, the offset the first
// item points at, the number of items). The object file has no room for names; run, inspect and
// the memory map show them where the sidecar is present and matches the object file.
#pragma once
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "image_check.h"
#include "project_builder.h"

namespace tool {

struct NamedFixup {
    uint32_t target = 0;        // index of the target segment
    uint32_t targetOffset = 0;  // where the record's first item points inside it
    uint32_t items = 0;
};

struct NamedSegment {
    std::string name;
    uint8_t type = 0;
    std::vector<NamedFixup> fixups;
};

struct NamesSidecar {
    std::vector<NamedSegment> segments;
    const std::string* NameOf(int index) const {
        return index >= 0 && size_t(index) < segments.size() ? &segments[size_t(index)].name : nullptr;
    }
};

constexpr uint64_t kLargestSidecar = 64u << 20;

std::string SidecarPath(const std::string& base);
// The sidecar of a project, for writing beside its object file.
std::vector<uint8_t> MakeNamesSidecar(const fudbuild::Project& project);
// Reads <base>.names.json. False with *why when it is absent, unreadable, malformed or does not
// match the segment count of the object file (`segmentCount`, when known: not negative).
bool LoadNamesSidecar(const std::string& base, long segmentCount, NamesSidecar* names, std::string* why);

// "main, data_a" for the segments of a section, or "" when it has none.
std::string SegmentNames(const ImageSection& s, const NamesSidecar& names);
void PrintSegmentNames(std::FILE* out, const std::vector<ImageSection>& sections, const NamesSidecar& names);
void AddSegmentNames(nlohmann::ordered_json* section, const ImageSection& s, const NamesSidecar& names);

}  // namespace tool
