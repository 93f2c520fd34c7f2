// Writing and reading the names sidecar. It is outside input when read back, like every file:
// a regular file of bounded size, every field checked, anything odd makes it count as absent.
#include "names_sidecar.h"

#include "input_file.h"

namespace tool {

using nlohmann::json;

// Turns a project's segments into JSON text and back, then joins the loaded names to the sections
// of an image. The join is by position alone: a section holds a range of segment indexes, and
// NameOf looks up each one. That is why the writer stores the segment count beside the list, and
// the reader demands that the two agree with each other and, when it is given one, with the object
// file's count.
std::string SidecarPath(const std::string& base) { return base + ".names.json"; }

std::vector<uint8_t> MakeNamesSidecar(const fudbuild::Project& project) {
    nlohmann::ordered_json j;
    j["segmentCount"] = project.segments.size();
    j["segments"] = nlohmann::ordered_json::array();
    for (const fudbuild::Segment& s : project.segments) {
        nlohmann::ordered_json fixups = nlohmann::ordered_json::array();
        // A record without items has no first offset, so 0 is written; the item count of 0 beside
        // it tells this apart from a real offset of 0.
        for (const fudbuild::Fixup& f : s.fixups)
            fixups.push_back({{"target", f.targetSegment},
                              {"targetOffset", f.items.empty() ? 0 : f.items[0].targetOffset},
                              {"items", f.items.size()}});
        j["segments"].push_back({{"name", s.name}, {"type", s.type}, {"fixups", fixups}});
    }
    std::string text = j.dump(1) + "\n";
    return {text.begin(), text.end()};
}

bool LoadNamesSidecar(const std::string& base, long segmentCount, NamesSidecar* names, std::string* why) {
    const std::string path = SidecarPath(base);
    if (!PathExists(path)) {
        *why = path + ": not there";
        return false;
    }
    std::vector<uint8_t> text;
    if (!ReadWholeFile(path, "names sidecar", kLargestSidecar, &text, why)) return false;
    // With exceptions turned off, broken JSON yields a discarded value, which is not an object and
    // so fails the first check below.
    json doc = json::parse(text.begin(), text.end(), nullptr, false);
    auto bad = [&](const std::string& what) {
        *why = path + ": " + what;
        return false;
    };
    if (!doc.is_object() || !doc.contains("segments") || !doc["segments"].is_array() || !doc.contains("segmentCount") ||
        !doc["segmentCount"].is_number_unsigned())
        return bad("not a names sidecar");
    const json& list = doc["segments"];
    if (doc["segmentCount"].get<uint64_t>() != list.size()) return bad("its segment count disagrees with its list");
    if (segmentCount >= 0 && list.size() != size_t(segmentCount))
        return bad("names " + std::to_string(list.size()) + " segments, the object file has " + std::to_string(segmentCount));
    // Entries gather in a local, so a bad one halfway through leaves *names as the caller had it.
    NamesSidecar out;
    for (const json& s : list) {
        // Each contains must stay ahead of its [], because looking up a missing key in a const
        // json object is undefined.
        if (!s.is_object() || !s.contains("name") || !s["name"].is_string() || !s.contains("type") ||
            !s["type"].is_number_unsigned() || !s.contains("fixups") || !s["fixups"].is_array())
            return bad("a segment entry is malformed");
        NamedSegment seg;
        seg.name = s["name"].get<std::string>();
        seg.type = uint8_t(s["type"].get<uint64_t>());
        for (const json& f : s["fixups"]) {
            // The target is checked against the whole list and not the entries read so far, so a
            // fix-up may point forward. With 3 segments, targets 0 to 2 pass and 3 fails.
            if (!f.is_object() || !f.contains("target") || !f["target"].is_number_unsigned() ||
                f["target"].get<uint64_t>() >= list.size() || !f.contains("targetOffset") ||
                !f["targetOffset"].is_number_unsigned() || !f.contains("items") || !f["items"].is_number_unsigned())
                return bad("a fix-up entry is malformed");
            seg.fixups.push_back({uint32_t(f["target"].get<uint64_t>()), uint32_t(f["targetOffset"].get<uint64_t>()),
                                  uint32_t(f["items"].get<uint64_t>())});
        }
        out.segments.push_back(std::move(seg));
    }
    *names = std::move(out);
    return true;
}

std::string SegmentNames(const ImageSection& s, const NamesSidecar& names) {
    std::string list;
    if (s.firstSegment < 0) return list;
    // Both ends are inclusive: segments 2 to 4 give three names. An index the sidecar does not
    // cover is skipped, without a stray comma.
    for (int j = s.firstSegment; j <= s.lastSegment; ++j)
        if (const std::string* n = names.NameOf(j)) list += (list.empty() ? "" : ", ") + *n;
    return list;
}

void PrintSegmentNames(std::FILE* out, const std::vector<ImageSection>& sections, const NamesSidecar& names) {
    std::fprintf(out, "segment names (from the names sidecar):\n");
    // The printed number is the section's index in the vector, so it jumps where a section has no
    // names.
    for (size_t i = 0; i < sections.size(); ++i) {
        std::string list = SegmentNames(sections[i], names);
        if (!list.empty()) std::fprintf(out, "  %-3zu %s\n", i, list.c_str());
    }
}

void AddSegmentNames(nlohmann::ordered_json* section, const ImageSection& s, const NamesSidecar& names) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    if (s.firstSegment >= 0)
        for (int j = s.firstSegment; j <= s.lastSegment; ++j)
            if (const std::string* n = names.NameOf(j)) list.push_back(*n);
    // Without names the key is left out, not written as an empty array.
    if (!list.empty()) (*section)["segmentNames"] = list;
}

}  // namespace tool
