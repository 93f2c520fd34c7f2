// Reading the make-fud description with nlohmann-json. The description is checked as a whole
// before anything is built: every field is known, every number in range, every fix-up points
// inside its segments, so the object file that comes out is one the locator accepts.
#include "fud_description.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <set>

#include "input_file.h"
#include "text_util.h"

namespace tool {

namespace {

using nlohmann::json;

// Thrown inside the reader only; LoadFudDescription turns it into the one-line error.
struct DescriptionError {
    std::string field, what;
};

// Because this does not return, the checks below work as plain guards, and Number needs no return
// after its last Fail.
[[noreturn]] void Fail(const std::string& field, const std::string& what) { throw DescriptionError{field, what}; }

// Refuses a misspelt field instead of ignoring it. It also settles that the value is an object, so
// a caller may look up members afterwards.
void OnlyKeys(const json& object, const std::string& field, std::initializer_list<const char*> known) {
    if (!object.is_object()) Fail(field, "must be an object");
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool ok = false;
        for (const char* k : known) ok = ok || it.key() == k;
        if (!ok) {
            std::string list;
            for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
            Fail(field, "has no field \"" + it.key() + "\" (known: " + list + ")");
        }
    }
}

// A number as an integer or as a text in decimal or 0x-hex, within [min, max].
int64_t Number(const json& value, const std::string& field, int64_t min, int64_t max) {
    std::string why;
    if (value.is_number_integer()) {
        // A JSON number above INT64_MAX would turn negative as an int64_t. It is capped instead,
        // and since each max passed in this file is far smaller, the range test then refuses it.
        int64_t v = value.is_number_unsigned() && value.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX
                                                                                             : value.get<int64_t>();
        if (v < min || v > max)
            Fail(field, std::to_string(v) + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
        return v;
    }
    if (value.is_string()) {
        auto v = ParseInteger(value.get<std::string>(), min, max, &why);
        if (!v) Fail(field, why);
        return *v;
    }
    // Numbers with a fraction end up here, even 16.0, which the JSON reader stores as floating
    // point.
    Fail(field, "must be a number (an integer, or a text such as \"0x4000\")");
}

// Separators are dropped before the digits are paired: "DE AD:be-ef" gives four bytes, and "A B"
// the single byte AB. A 0x prefix is refused, as x is not a hex digit; an empty text gives no
// bytes.
std::vector<uint8_t> HexBytes(const json& value, const std::string& field) {
    if (!value.is_string()) Fail(field, "must be a text of hex digits");
    std::string digits;
    for (char c : value.get<std::string>()) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == '-') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) Fail(field, std::string("holds '") + c + "', not a hex digit");
        digits += c;
    }
    if (digits.size() % 2) Fail(field, "has an odd number of hex digits");
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < digits.size(); i += 2) bytes.push_back(uint8_t(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

constexpr int64_t kLargestSegment = 0x7FFFFFFF;
// All segment bytes of a project must leave room in the object file's 32-bit offsets for the
// segment table of the most segments and the block and trailer behind it.
constexpr uint64_t kLargestProject = 0xFFFFFFFFull - 148 - 20ull * 0xFFFF;

// Appends one piece to a segment. `before` counts the bytes of the segments before this one, so
// a project too large for an object file is refused before its bytes are made.
void AppendPiece(const json& piece, const std::string& field, const std::string& folder, uint64_t before,
                 std::vector<uint8_t>* out) {
    // Tests what the segment already holds plus `more`, and the same with the earlier segments
    // added. Reaching either limit exactly is allowed.
    auto checkRoom = [&](uint64_t more) {
        if (out->size() + more > uint64_t(kLargestSegment)) Fail(field, "makes the segment larger than 2 GiB");
        if (before + out->size() + more > kLargestProject)
            Fail(field, "makes the segments larger than an object file can hold (its offsets are 32-bit)");
    };
    if (!piece.is_object()) Fail(field, "must be an object with one of hex, text, file or fill");
    int kinds = int(piece.contains("hex")) + int(piece.contains("text")) + int(piece.contains("file")) +
                int(piece.contains("fill"));
    if (kinds != 1) Fail(field, "must have exactly one of hex, text, file or fill");
    std::vector<uint8_t> bytes;
    if (piece.contains("hex")) {
        OnlyKeys(piece, field, {"hex"});
        bytes = HexBytes(piece["hex"], field + ".hex");
    } else if (piece.contains("text")) {
        OnlyKeys(piece, field, {"text"});
        if (!piece["text"].is_string()) Fail(field + ".text", "must be a text");
        std::string text = piece["text"].get<std::string>();
        // The text goes in as its UTF-8 bytes with no NUL behind it; a description that wants one
        // adds a piece such as hex "00".
        bytes.assign(text.begin(), text.end());
    } else if (piece.contains("file")) {
        OnlyKeys(piece, field, {"file"});
        if (!piece["file"].is_string() || piece["file"].get<std::string>().empty())
            Fail(field + ".file", "must be a file name");
        std::string name = piece["file"].get<std::string>();
        // Relative names are looked up beside the description, not in the working directory.
        // name[0] exists because an empty name was refused above.
        std::string full = name[0] == '/' ? name : folder + name;
        // The piece may take only the room the segment and the object file still have.
        uint64_t room = std::min<uint64_t>(uint64_t(kLargestSegment) - out->size(), kLargestProject - before - out->size());
        std::string why;
        // Neither difference in `room` can wrap, because checkRoom has kept the segment and the
        // project within both limits after every earlier piece.
        if (!ReadWholeFile(full, "piece of this segment", room, &bytes, &why)) Fail(field + ".file", why);
    } else {
        OnlyKeys(piece, field, {"fill", "size"});
        if (!piece.contains("size")) Fail(field + ".size", "is missing (a fill needs the number of bytes)");
        int64_t size = Number(piece["size"], field + ".size", 0, kLargestSegment);
        // Has to come before the resize, or up to 2 GiB could be allocated for a piece that is
        // then refused.
        checkRoom(uint64_t(size));
        std::vector<uint8_t> pattern;
        // The form of the value decides its meaning: the text "10" is a hex pattern and gives the
        // byte 0x10, the number 10 gives 0x0A, and the text "0x10" is read as the number 16. A
        // number must fit one byte; a pattern may be longer.
        if (piece["fill"].is_string() && piece["fill"].get<std::string>().rfind("0x", 0) != 0) {
            pattern = HexBytes(piece["fill"], field + ".fill");
            if (pattern.empty()) Fail(field + ".fill", "is an empty pattern");
        } else {
            pattern.push_back(uint8_t(Number(piece["fill"], field + ".fill", 0, 255)));
        }
        // This finishes a one-byte pattern. A longer one is then laid from the start of the piece,
        // the last repeat cut short: A1 B2 C3 over 5 bytes gives A1 B2 C3 A1 B2.
        bytes.resize(size_t(size), pattern[0]);
        if (pattern.size() > 1)
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern[i % pattern.size()];
    }
    checkRoom(bytes.size());
    out->insert(out->end(), bytes.begin(), bytes.end());
}

// Works in three passes: the fill sizes, the segments, then the fix-ups. project.segments keeps
// the order of the description, so an index into one is valid for the other, which the fix-up pass
// relies on.
fudbuild::Project Read(const json& doc, const std::string& folder) {
    OnlyKeys(doc, "the description", {"comment", "trailerWord3", "segments"});
    fudbuild::Project project;
    if (doc.contains("trailerWord3")) project.trailerWord3 = uint32_t(Number(doc["trailerWord3"], "trailerWord3", 0, 0xFFFFFFFF));
    if (!doc.contains("segments")) Fail("segments", "is missing");
    const json& segments = doc["segments"];
    if (!segments.is_array()) Fail("segments", "must be an array");
    // Keeps each segment index at 65534 or below, within the uint16_t that a fix-up's target is
    // stored as.
    if (segments.size() > 0xFFFF) Fail("segments", "holds more than 65535 segments");

    // Fills are the one way to ask for many bytes in few characters: add up their sizes first, so
    // a project too large for an object file is refused before any of its bytes are made.
    uint64_t fillBytes = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        // This pass steps over malformed pieces without a word; the segment pass meets them again
        // and reports them with their field.
        const json* bytes = segments[i].is_object() && segments[i].contains("bytes") ? &segments[i]["bytes"] : nullptr;
        if (!bytes) continue;
        auto pieces = bytes->is_array() ? *bytes : json::array({*bytes});
        for (size_t k = 0; k < pieces.size(); ++k) {
            const json& piece = pieces[k];
            if (!piece.is_object() || !piece.contains("fill") || !piece.contains("size")) continue;
            std::string field = "segments[" + std::to_string(i) + "].bytes" +
                                (bytes->is_array() ? "[" + std::to_string(k) + "]" : std::string()) + ".size";
            fillBytes += uint64_t(Number(piece["size"], field, 0, kLargestSegment));
            if (fillBytes > kLargestProject)
                Fail(field, "makes the segments larger than an object file can hold (its offsets are 32-bit)");
        }
    }

    std::map<std::string, size_t> byName;
    uint64_t projectBytes = 0;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string field = "segments[" + std::to_string(i) + "]";
        const json& s = segments[i];
        OnlyKeys(s, field, {"comment", "name", "type", "group", "attributes", "bytes", "fixups"});
        fudbuild::Segment seg;
        if (!s.contains("name") || !s["name"].is_string() || s["name"].get<std::string>().empty())
            Fail(field + ".name", "must be a non-empty text");
        seg.name = s["name"].get<std::string>();
        // emplace leaves an existing entry alone, so byName still holds the index of the first
        // segment with that name for the message.
        if (!byName.emplace(seg.name, i).second)
            Fail(field + ".name", "\"" + seg.name + "\" is already the name of segments[" + std::to_string(byName[seg.name]) + "]");
        if (!s.contains("type")) Fail(field + ".type", "is missing");
        seg.type = uint8_t(Number(s["type"], field + ".type", 0, 10));
        if (s.contains("group")) seg.group = uint8_t(Number(s["group"], field + ".group", 0, 3));
        if (s.contains("attributes")) seg.attributes = uint8_t(Number(s["attributes"], field + ".attributes", 0, 255));
        if (!s.contains("bytes")) Fail(field + ".bytes", "is missing");
        const json& bytes = s["bytes"];
        if (bytes.is_array()) {
            for (size_t k = 0; k < bytes.size(); ++k)
                AppendPiece(bytes[k], field + ".bytes[" + std::to_string(k) + "]", folder, projectBytes, &seg.bytes);
        } else {
            AppendPiece(bytes, field + ".bytes", folder, projectBytes, &seg.bytes);
        }
        // Added after the pieces, because AppendPiece counts the current segment's own bytes
        // itself, and before the move below takes them out of seg.
        projectBytes += seg.bytes.size();
        project.segments.push_back(std::move(seg));
    }

    // Fix-ups second, once every segment's name and size is known.
    for (size_t i = 0; i < segments.size(); ++i) {
        const json& s = segments[i];
        if (!s.contains("fixups")) continue;
        std::string field = "segments[" + std::to_string(i) + "].fixups";
        if (!s["fixups"].is_array()) Fail(field, "must be an array");
        // The reference stays valid because project.segments no longer grows in this pass.
        fudbuild::Segment& seg = project.segments[i];
        for (size_t f = 0; f < s["fixups"].size(); ++f) {
            std::string ff = field + "[" + std::to_string(f) + "]";
            const json& fx = s["fixups"][f];
            OnlyKeys(fx, ff, {"comment", "target", "span", "pageOffset", "items"});
            if (!fx.contains("target") || !fx["target"].is_string()) Fail(ff + ".target", "must name a segment");
            std::string target = fx["target"].get<std::string>();
            auto found = byName.find(target);
            if (found == byName.end()) Fail(ff + ".target", "no segment is named \"" + target + "\"");
            const fudbuild::Segment& to = project.segments[found->second];
            fudbuild::Fixup fixup;
            fixup.targetSegment = uint16_t(found->second);
            if (fx.contains("pageOffset") && !fx["pageOffset"].is_null()) {
                fixup.pageOffset = int32_t(Number(fx["pageOffset"], ff + ".pageOffset", 0, 0x7FFFFFFF));
                // In a 100-byte segment the last offset allowed is 98.
                if (uint64_t(fixup.pageOffset) + 2 > seg.bytes.size())
                    Fail(ff + ".pageOffset", std::to_string(fixup.pageOffset) + " leaves no room for the 2-byte page inside the " +
                                                 std::to_string(seg.bytes.size()) + "-byte segment");
            }
            if (!fx.contains("items") || !fx["items"].is_array()) Fail(ff + ".items", "must be an array of {patch, target}");
            uint32_t lowest = 0, highest = 0;
            for (size_t k = 0; k < fx["items"].size(); ++k) {
                std::string fi = ff + ".items[" + std::to_string(k) + "]";
                const json& item = fx["items"][k];
                OnlyKeys(item, fi, {"patch", "target"});
                if (!item.contains("patch") || !item.contains("target")) Fail(fi, "needs both patch and target");
                fudbuild::FixupItem it;
                it.patchOffset = uint32_t(Number(item["patch"], fi + ".patch", 0, 0xFFFFFFFF));
                it.targetOffset = uint32_t(Number(item["target"], fi + ".target", 0, 0xFFFFFFFF));
                // In a 100-byte segment the last patch allowed is 96. The sum is formed in 64
                // bits, since a patch near 0xFFFFFFFF would otherwise wrap to a small number and
                // pass.
                if (uint64_t(it.patchOffset) + 4 > seg.bytes.size())
                    Fail(fi + ".patch", std::to_string(it.patchOffset) + " leaves no room for the 4-byte pointer inside the " +
                                            std::to_string(seg.bytes.size()) + "-byte segment");
                // An empty target segment therefore accepts no item at all.
                if (it.targetOffset >= to.bytes.size())
                    Fail(fi + ".target", std::to_string(it.targetOffset) + " is not inside \"" + target + "\" (" +
                                             std::to_string(to.bytes.size()) + " bytes)");
                // lowest is set once, from the first item, and the default span runs from there
                // through the highest target. Targets 16, 40 and 24 give 40 - 16 + 1 = 25; without
                // items the default is 0.
                if (k == 0) lowest = highest = it.targetOffset;
                highest = std::max(highest, it.targetOffset);
                fixup.items.push_back(it);
            }
            // The span reaches from the first item's target; by default it covers every item.
            if (fx.contains("span")) fixup.span = uint32_t(Number(fx["span"], ff + ".span", 0, 0xFFFFFFFF));
            else fixup.span = fixup.items.empty() ? 0 : (highest >= lowest ? highest - lowest + 1 : 1);
            seg.fixups.push_back(std::move(fixup));
        }
    }
    return project;
}

// The JSON reader keeps the last of two equal keys without a word; a description that names a
// field twice is refused instead, as a profile is. The path of the first repeated key is kept.
class DuplicateKeys {
public:
    // The parser calls this for each event as it reads. frames_ mirrors the objects and arrays
    // that are open, innermost last. Returning true keeps each value, so the watching does not
    // change the parsed document.
    bool operator()(int, json::parse_event_t event, json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // An object or array is itself an element of the array around it, so it is counted
                // before its own frame is pushed; afterwards the count would go to the new frame.
                CountElement();
                frames_.push_back({event == json::parse_event_t::array_start, -1, {}, {}});
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case json::parse_event_t::key:
                if (!frames_.empty() && parsed.is_string()) {
                    Frame& f = frames_.back();
                    f.key = parsed.get<std::string>();
                    // Each object has its own set, so equal keys in different objects are no
                    // repeat. The path is built at once, while the frames still point at the
                    // repeated key, and a later repeat does not replace it.
                    if (!f.keys.insert(f.key).second && first_.empty()) first_ = Path();
                }
                break;
            case json::parse_event_t::value:
                CountElement();
                break;
        }
        return true;
    }
    const std::string& First() const { return first_; }

private:
    struct Frame {
        bool array;
        // Starts at -1, so the first element counted becomes 0.
        long index;
        std::string key;
        std::set<std::string> keys;
    };
    void CountElement() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().index;
    }
    // Goes from the outermost frame inwards. A second "name" in the third segment gives
    // segments[2].name, the same form as the field texts in Read.
    std::string Path() const {
        std::string path;
        // Appended piece by piece: g++ 12 at -O3 warns falsely about "[" + std::string.
        for (const Frame& f : frames_) {
            if (f.array) {
                path += '[';
                path += std::to_string(f.index);
                path += ']';
            } else {
                if (!path.empty()) path += '.';
                path += f.key;
            }
        }
        return path;
    }
    std::vector<Frame> frames_;
    std::string first_;
};

}  // namespace

// Reads, parses, refuses repeated keys, then builds. *project is assigned once Read has returned,
// so a refused description leaves it as it was.
bool LoadFudDescription(const std::string& path, fudbuild::Project* project, std::string* error) {
    std::vector<uint8_t> text;
    if (!ReadWholeFile(path, "description", kLargestDescription, &text, error)) return false;
    DuplicateKeys duplicates;
    // std::ref is needed because the parser takes its callback as a std::function, which would
    // otherwise hold a copy and keep the repeated key to itself. The false turns exceptions off,
    // so bad text comes back as a discarded value.
    json doc = json::parse(text.begin(), text.end(), std::ref(duplicates), false);
    if (doc.is_discarded()) {
        // Parse again with exceptions only to learn where it broke.
        try {
            json again = json::parse(text.begin(), text.end());
            *error = path + ": not valid JSON" + std::string(again.is_null() ? "" : "");
            return false;
        } catch (const json::parse_error& e) {
            std::string what = e.what();
            // The library's text begins with an identifier in square brackets; the message starts
            // behind it.
            size_t cut = what.find("] ");
            *error = path + ": not valid JSON: " + (cut == std::string::npos ? what : what.substr(cut + 2));
            return false;
        }
        *error = path + ": not valid JSON";
        return false;
    }
    // Tested before Read, which could not notice: doc has already lost the earlier of the two
    // values.
    if (!duplicates.First().empty()) {
        *error = path + ": " + duplicates.First() + ": is given twice";
        return false;
    }
    size_t slash = path.find_last_of('/');
    // Keeps the trailing slash, so AppendPiece can put a file name straight behind it: "in/a.json"
    // gives "in/", and a bare "a.json" gives "".
    std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    try {
        *project = Read(doc, folder);
    } catch (const DescriptionError& e) {
        *error = path + ": " + e.field + ": " + e.what;
        return false;
    }
    return true;
}

}  // namespace tool
