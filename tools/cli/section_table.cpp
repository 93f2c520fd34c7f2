// The section table as a person reads it: one line per record, addresses and sizes in hex.
#include "section_table.h"

#include "text_util.h"

namespace tool {

// Renders section records either as a fixed-width text table with hex numbers or as JSON objects
// with plain numbers. Both forms get the type name from SectionTypeName and let withChunks decide
// whether packing results appear. The functions only read their arguments and share no state: the
// table goes straight to the stream, while JSON is returned to the caller.
void PrintSectionTable(std::FILE* out, const std::vector<ImageSection>& sections, bool withChunks) {
    // These widths must match the row format below. The last title is one string: "segments" plus
    // two blanks is 10 characters, the same as the row's 9-wide segment column and its blank.
    std::fprintf(out, "  %-3s %-14s %-10s %-10s %-10s %-4s %-10s %-10s %-10s %-6s %-6s %s\n", "#", "type", "address",
                 "size", "awsSize", "area", "areaOffset", "runOffset", "awsOffset", "rawCrc", "awsCrc",
                 withChunks ? "segments  chunks" : "segments");
    for (size_t i = 0; i < sections.size(); ++i) {
        const ImageSection& s = sections[i];
        // A negative firstSegment shows as "-"; segments 3 and 5 show as "3..5".
        std::string segs = s.firstSegment < 0 ? "-" : std::to_string(s.firstSegment) + ".." + std::to_string(s.lastSegment);
        std::string chunks;
        if (withChunks && s.written)
            chunks = std::to_string(s.packedChunks) + " DP " + std::to_string(s.storedChunks) + " DU";
        else if (withChunks)
            chunks = "not written";
        // The c_str() pointers refer to temporaries that live until this statement ends, so the
        // strings must be built inside the call. Area 0 prints "-" for both area and areaOffset.
        std::fprintf(out, "  %-3zu %-14s %-10s %-10s %-10s %-4s %-10s %-10s %-10s %-6s %-6s %-9s %s\n", i,
                     (std::to_string(s.type) + " " + SectionTypeName(s.type, s.origin)).c_str(),
                     Hex(s.address, 6).c_str(), Hex(s.size).c_str(), Hex(s.awsSize).c_str(),
                     s.area ? std::to_string(s.area).c_str() : "-", s.area ? Hex(s.areaOffset).c_str() : "-",
                     Hex(s.runOffset).c_str(), Hex(s.awsOffset).c_str(), Hex(s.rawCrc, 4).c_str(),
                     Hex(s.awsCrc, 4).c_str(), segs.c_str(), chunks.c_str());
    }
}

nlohmann::ordered_json SectionJson(const ImageSection& s, size_t index, bool withChunks) {
    // Unlike the text table, area 0 and negative segments stay as raw numbers here.
    nlohmann::ordered_json j = {
        {"index", index},         {"type", s.type},           {"name", SectionTypeName(s.type, s.origin)},
        {"origin", s.origin},     {"encoding", s.encoding},   {"address", s.address},
        {"size", s.size},         {"awsSize", s.awsSize},     {"area", s.area},
        {"areaOffset", s.areaOffset}, {"runOffset", s.runOffset}, {"awsOffset", s.awsOffset},
        {"fileOffset", s.fileOffset}, {"rawCrc", s.rawCrc},     {"awsCrc", s.awsCrc},
        {"firstSegment", s.firstSegment}, {"lastSegment", s.lastSegment},
    };
    // Without withChunks these keys are absent, not zero or null.
    if (withChunks) {
        j["written"] = s.written;
        j["packedChunks"] = s.packedChunks;
        j["storedChunks"] = s.storedChunks;
    }
    return j;
}

nlohmann::ordered_json TailJson(const ImageTail& t) {
    return {{"tableOffset", t.tableOffset}, {"sectionCount", t.sectionCount}, {"areaMode", t.areaMode},
            {"fwInfoWord", t.fwInfoWord},   {"info3", t.info3}};
}

}  // namespace tool
