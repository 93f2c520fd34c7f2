// Drawing the memory map. Real layouts mix 70-byte headers with sections of many kilobytes, so
// a purely linear scale would hide the small pieces: every column uses a piecewise-linear scale
// that is linear inside each piece and gives every piece a minimum height. Bank boundaries and
// page groups are mapped through the same scale, so they stay correct relative to the sections.
#include "memory_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "names_sidecar.h"
#include "text_util.h"

namespace tool {

namespace {

// Lengths are in SVG user units. The bars run from y = 120 to y = 960. kMinPiece is the least
// height of a piece on the areas' stretched scale, while kMinDrawn only enlarges a drawn rectangle
// on the linear scale of banked memory.
constexpr double kWidth = 1500, kTop = 120, kBarHeight = 840, kMinPiece = 14, kMinDrawn = 4, kLabelGap = 13;
constexpr double kArea4X = 690, kArea8X = 1090;  // left edges of the two storage areas' bars

// Turns addresses into heights. breaks_ and ys_ run in parallel: break i stands at height ys_[i],
// and between two breaks the height grows linearly. Heights never decrease with the address, so
// the order of the pieces is kept.
class Scale {
public:
    // Finds the piece heights in rounds: pieces that would fall under the minimum are fixed at it,
    // and the others share what is left in proportion to length. Breaks 0, 18, 2018 over 840 with
    // minimum 14: the first piece would get 7.49 and is fixed at 14, and the second takes the
    // remaining 826.
    Scale(std::vector<uint64_t> breaks, double top, double height, double minPiece) {
        // Callers may pass breaks unsorted and repeated; a repeated break would make a piece of
        // length zero, and Y divides by the length.
        std::sort(breaks.begin(), breaks.end());
        breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
        if (breaks.size() < 2) breaks.push_back(breaks.empty() ? 1 : breaks.back() + 1);
        if (breaks.size() == 2 && breaks[0] == breaks[1]) breaks[1]++;
        breaks_ = breaks;
        size_t n = breaks.size() - 1;
        // The minimum may not exceed an equal share, or the fixed pieces alone would overflow the
        // height. With 100 pieces in 840 it drops from 14 to 8.4.
        minPiece = std::min(minPiece, height / double(n));
        std::vector<bool> small(n, false);
        std::vector<double> h(n);
        // Fixing one piece takes height from the others and may push another under the minimum,
        // hence the repetition. A fixed piece stays fixed, so each further round has fewer free
        // ones; 64 rounds is the limit.
        for (int round = 0; round < 64; ++round) {
            double rest = height, length = 0;
            for (size_t i = 0; i < n; ++i) {
                if (small[i]) rest -= minPiece;
                else length += double(breaks[i + 1] - breaks[i]);
            }
            // The length is zero once no free piece is left, and the factor is then not needed.
            double k = length > 0 ? rest / length : 0;
            bool changed = false;
            for (size_t i = 0; i < n; ++i) {
                if (small[i]) {
                    h[i] = minPiece;
                    continue;
                }
                h[i] = double(breaks[i + 1] - breaks[i]) * k;
                if (h[i] < minPiece) {
                    small[i] = true;
                    changed = true;
                }
            }
            if (!changed) break;
        }
        // Running sums turn the heights into positions; there is one more position than there are
        // pieces.
        ys_.push_back(top);
        for (size_t i = 0; i < n; ++i) ys_.push_back(ys_.back() + h[i]);
    }

    // Addresses outside the breaks are clamped to the ends. Inside, upper_bound finds the first
    // break above `a`, and the one before it starts the piece. With breaks 0, 18, 2018 at heights
    // 120, 134, 960, address 1018 lies halfway in the second piece: 134 + 0.5 * 826 = 547.
    double Y(uint64_t a) const {
        if (a <= breaks_.front()) return ys_.front();
        if (a >= breaks_.back()) return ys_.back();
        size_t i = size_t(std::upper_bound(breaks_.begin(), breaks_.end(), a) - breaks_.begin()) - 1;
        double part = double(a - breaks_[i]) / double(breaks_[i + 1] - breaks_[i]);
        return ys_[i] + part * (ys_[i + 1] - ys_[i]);
    }

private:
    std::vector<uint64_t> breaks_;
    std::vector<double> ys_;
};

// Covers text and attribute values in double quotes, the only quotes the drawing uses. Working
// character by character keeps the '&' of a replacement from being escaped again.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

std::string Num(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", v);
    return b;
}

// Collects the elements as text. SVG paints in document order, so what is added later covers what
// was added earlier, and the order of the calls decides what stays visible.
struct Svg {
    std::string body;

    // The tooltip is escaped here, but `attributes` is inserted as it stands: it must start with a
    // space, and the caller must have escaped any free text in it. The height is raised to at
    // least 1 so that an empty range still leaves a visible mark.
    void Rect(double x, double y, double w, double h, const std::string& fill, const std::string& cls,
              const std::string& attributes, const std::string& tooltip, const std::string& stroke = "#333333") {
        body += "<rect class=\"" + cls + "\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" width=\"" + Num(w) +
                "\" height=\"" + Num(std::max(h, 1.0)) + "\" fill=\"" + fill + "\" stroke=\"" + stroke +
                "\" stroke-width=\"0.6\"" + attributes + ">";
        if (!tooltip.empty()) body += "<title>" + Escape(tooltip) + "</title>";
        body += "</rect>\n";
    }
    // `text` is escaped, while `extra` goes in unchanged and needs its own leading space.
    void Text(double x, double y, const std::string& text, double size = 11, const std::string& extra = "",
              const std::string& cls = "label") {
        body += "<text class=\"" + cls + "\" x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" font-size=\"" + Num(size) + "\"" +
                extra + ">" + Escape(text) + "</text>\n";
    }
    void Line(double x1, double y1, double x2, double y2, const std::string& colour, double width = 0.6,
              const std::string& cls = "") {
        body += "<line" + (cls.empty() ? std::string() : " class=\"" + cls + "\"") + " x1=\"" + Num(x1) + "\" y1=\"" +
                Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\"" + Num(y2) + "\" stroke=\"" + colour +
                "\" stroke-width=\"" + Num(width) + "\"/>\n";
    }
};

// `want` is the height of the mark the label belongs to; `y` is where Spread finally puts the
// label. DrawLabels joins the two with a leader line.
struct Label {
    double want;
    std::string text;
    bool strong;
    double y = 0;
};

// Spreads the labels so that none overlaps the next, keeping each as near its mark as it can.
void Spread(std::vector<Label>& labels, double top, double bottom) {
    // The stable sort keeps labels with equal marks in the order they were added, so a section's
    // label stays above that of a segment with the same centre.
    std::stable_sort(labels.begin(), labels.end(), [](const Label& a, const Label& b) { return a.want < b.want; });
    // First pass, downwards: each label moves below its predecessor if it is too close. Marks at
    // 130, 132 and 133 become 130, 143 and 156.
    for (size_t i = 0; i < labels.size(); ++i)
        labels[i].y = std::max(labels[i].want, i ? labels[i - 1].y + kLabelGap : top);
    // Second pass, upwards from the last label: what was pushed past the bottom is pulled back,
    // and its predecessors give way by the same gap. When the labels need more room than there is,
    // the gap is kept and the first ones end above `top`.
    for (size_t i = labels.size(); i-- > 0;) {
        double limit = i + 1 < labels.size() ? labels[i + 1].y - kLabelGap : bottom;
        labels[i].y = std::min(labels[i].y, limit);
    }
}

// A label longer than its column is cut, so that it never runs into the next column; the whole
// text stays in the tooltip of the piece it names. Widths are the font's average advance.
std::string FitColumn(const std::string& text, double width, bool strong) {
    // An estimate of how many characters fit, with bold ones counted wider: 364 units hold 55 bold
    // or 62 plain ones. The comparison below counts bytes, so text with multi-byte characters may
    // be cut a little early.
    const size_t room = size_t(width / (strong ? 6.6 : 5.8));
    if (text.size() <= room || room < 2) return text;
    // One place is kept for the ellipsis. The step back below leaves the cut at the start of a
    // character, since half a UTF-8 sequence would make the file invalid.
    size_t cut = room - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    return text.substr(0, cut) + "\u2026";
}

// Spread reorders the labels and fills in their heights, so it must run before the loop. The lower
// limit lies 30 below the bar, which gives crowded labels some extra room.
void DrawLabels(Svg& svg, std::vector<Label>& labels, double fromX, double textX, double columnEnd) {
    Spread(labels, kTop + 4, kTop + kBarHeight + 30);
    for (const Label& l : labels) {
        svg.Line(fromX, l.want, textX - 4, l.y, l.strong ? "#555555" : "#aaaaaa", 0.5, "leader");
        // The baseline is set 4 below the end of the leader line, so that the line meets the text
        // near its middle.
        svg.Text(textX, l.y + 4, FitColumn(l.text, columnEnd - textX, l.strong), l.strong ? 11 : 10,
                 l.strong ? " font-weight=\"bold\"" : " fill=\"#444444\"");
    }
}

// Takes a half-open range and shows the last address that belongs to it: 0x100 to 0x200 ends at
// 0x1FF. An empty range has no last address, so subtracting one is avoided there.
std::string Range(uint64_t begin, uint64_t end) {
    return end > begin ? Hex(begin) + "-" + Hex(end - 1) : Hex(begin) + " (empty)";
}

// Starts with a space, so several results can be strung together and handed to Rect.
std::string Attr(const char* name, uint64_t value) { return std::string(" data-") + name + "=\"" + Hex(value) + "\""; }

// The one test for what is drawn in the banked memory column. The extent of the column, the lanes
// and the drawing loop must agree on it, or a section could be drawn without a lane of its own.
bool InBankedMemory(const ImageSection& s) { return s.origin == 4 && s.written && s.type >= 1 && s.type <= 8; }

// The page a window shows for a linear address: the first bank of its window-sized group.
uint64_t WindowPage(uint64_t address, const MapGeometry& g, bool codeWindow) {
    // Zero counts, as an incomplete set of target figures may have, are taken as 1 so that the
    // division below is defined.
    const uint64_t pages = std::max(codeWindow ? g.codePages : g.projectPages, 1u), bank = std::max(g.bankSize, 1u);
    // With 4 pages of 0x4000 bytes a group is 0x10000 long. An address 0x14000 above bankBase lies
    // in group 1, so the window shows it from page 4 on.
    return address < g.bankBase ? 0 : pages * ((address - g.bankBase) / (pages * bank));
}

// The load address of segment j: its section's address plus the segments before it there.
std::optional<uint64_t> SegmentAddress(int j, const std::vector<ObjectSegment>& segments, const ImagePair& images) {
    for (const ImageSection& s : images.sections) {
        // Only sections of origin 4 count, and j must lie in the section's inclusive segment
        // range; the first section that matches decides.
        if (s.origin != 4 || s.firstSegment < 0 || j < s.firstSegment || j > s.lastSegment) continue;
        uint64_t a = s.address;
        // Segments are taken to lie one after another without gaps, the same rule by which
        // DrawBankedMemory places them.
        for (int k = s.firstSegment; k < j && size_t(k) < segments.size(); ++k) a += segments[size_t(k)].size;
        return a;
    }
    return std::nullopt;
}

// "3 fix-ups: project window page 4 (data_a), code window page 8 (code_a)": where segment j's
// fix-up records point, through the window the target's type chooses (code for types 4 and 8).
std::string FixupText(const NamesSidecar& names, int j, const std::vector<ObjectSegment>& segments,
                      const ImagePair& images, const MapGeometry& g) {
    // An empty string means that there is nothing to tell, and the callers then leave the part out
    // of tooltip and label.
    if (size_t(j) >= names.segments.size() || names.segments[size_t(j)].fixups.empty()) return "";
    const auto& fixups = names.segments[size_t(j)].fixups;
    std::string text = std::to_string(fixups.size()) + " fix-up" + (fixups.size() == 1 ? "" : "s") + ":";
    for (size_t k = 0; k < fixups.size(); ++k) {
        const NamedFixup& f = fixups[k];
        // The index is checked first, since the target comes from the names file. A target outside
        // the object file counts as a project one, and has no page if no section holds it.
        const bool code = f.target < segments.size() && (segments[f.target].type == 4 || segments[f.target].type == 8);
        auto at = SegmentAddress(int(f.target), segments, images);
        text += std::string(k ? "," : "") + (code ? " code" : " project") + " window";
        // The page is that of the exact target, segment address plus offset, so a target deep in a
        // large segment may show a later page than the segment's start.
        if (at) text += " page " + std::to_string(WindowPage(*at + f.targetOffset, g, code));
        if (const std::string* n = names.NameOf(int(f.target))) text += " (" + *n + ")";
    }
    return text;
}

// Draws from back to front: the empty bar, the page strips, the sections with their segments, the
// bank lines and finally the labels. The lines come after the sections so that they stay visible
// across them.
void DrawBankedMemory(Svg& svg, const ImagePair& images, const std::optional<std::vector<ObjectSegment>>& segments,
                      const NamesSidecar* names, const MapGeometry& g) {
    // From left to right: bank labels end just left of 140, the two page strips follow, the bar
    // covers 186 to 296, and the labels start at 318 and must stop before the first storage area.
    const double stripCode = 140, stripProject = 162, stripWidth = 18, barX = 186, barW = 110, labelX = 318;
    uint64_t groupCode = uint64_t(std::max(g.codePages, 1u)) * std::max(g.bankSize, 1u);
    uint64_t groupProject = uint64_t(std::max(g.projectPages, 1u)) * std::max(g.bankSize, 1u);
    // One byte past the base, so that a map without banked sections still shows one page group
    // instead of an empty range.
    uint64_t end = g.bankBase + 1;
    std::vector<uint64_t> breaks{g.bankBase};
    for (const ImageSection& s : images.sections)
        if (InBankedMemory(s)) {
            breaks.push_back(s.address);
            breaks.push_back(uint64_t(s.address) + s.size);
            end = std::max(end, uint64_t(s.address) + s.size);
        }
    // Show memory up to the end of the page group that holds the last section's last byte.
    uint64_t group = std::max(groupCode, groupProject);
    // Rounds up to whole groups of the larger window. With groups of 0x10000 and a last section
    // ending 0x14001 above the base, two groups are shown, 0x20000 bytes.
    end = g.bankBase + ((end - g.bankBase + group - 1) / group) * group;
    breaks.push_back(end);
    // One linear scale, so that every bank is as tall as every other; small pieces are drawn at
    // least kMinDrawn high where they stand, without moving anything else.
    Scale scale({g.bankBase, end}, kTop, kBarHeight, 0);

    svg.Text(barX, kTop - 30, "Banked memory from " + Hex(g.bankBase), 14, " font-weight=\"bold\"");
    // A memoryTop of zero means that it is not known, and it is then left out.
    svg.Text(barX, kTop - 14, "shown up to " + Hex(end) + (g.memoryTop ? ", memory top " + Hex(g.memoryTop) : ""), 10);
    svg.Text(stripCode + 9, kTop - 4, "C", 9, " text-anchor=\"middle\"");
    svg.Text(stripProject + 9, kTop - 4, "P", 9, " text-anchor=\"middle\"");
    svg.Rect(barX, kTop, barW, kBarHeight, "#f4f4f4", "unused", "", "not occupied by a section", "#999999");

    // Page groups of both windows: the banks a window shows together from one page on.
    const std::pair<uint64_t, double> strips[] = {{groupCode, stripCode}, {groupProject, stripProject}};
    for (int w = 0; w < 2; ++w) {
        auto [size, x] = strips[w];
        int k = 0;
        // At most 256 rectangles are drawn per strip. With 1000 groups, 1000 / 256 + 1 = 4 groups
        // are joined, giving 250 rectangles. Since the size grows by a whole factor, each
        // rectangle still begins at a true group boundary. `size` is a copy, so the table above
        // keeps its value.
        if ((end - g.bankBase) / size > 256) size *= (end - g.bankBase) / size / 256 + 1;
        for (uint64_t a = g.bankBase; a < end; a += size, ++k) {
            // The last group may be cut off, because `end` is rounded to the larger window's
            // groups, which need not be a multiple of the smaller's.
            double y0 = scale.Y(a), y1 = scale.Y(std::min(a + size, end));
            std::string fill = w == 0 ? (k % 2 ? "#b9cbe6" : "#dde6f3") : (k % 2 ? "#cfbde0" : "#e9dff0");
            // Pages are numbered by bank from bankBase, so this is the number WindowPage gives for
            // the same address.
            uint64_t page = (a - g.bankBase) / std::max(g.bankSize, 1u);
            svg.Rect(x, y0, stripWidth, y1 - y0, fill, w == 0 ? "code-page-group" : "project-page-group",
                     Attr("page", page) + Attr("address", a),
                     std::string(w == 0 ? "code" : "project") + " window page " + std::to_string(page) + ": " +
                         Range(a, a + size), "#777777");
            // The page number is written upright along the strip, turned about its own centre, and
            // only where the group is tall enough to hold it.
            if (y1 - y0 > 34)
                svg.Text(x + 12, (y0 + y1) / 2, "page " + std::to_string(page), 9,
                         " text-anchor=\"middle\" transform=\"rotate(-90 " + Num(x + 12) + " " + Num((y0 + y1) / 2) + ")\"");
        }
    }

    // The lead section and the type-1 sections all begin at bankBase, so sections may share
    // addresses: each gets a lane of the bar in which it overlaps no other.
    std::vector<int> lane(images.sections.size(), 0);
    // laneEnd[k] is the end of the last section put into lane k. A section takes the first lane
    // that ends at or before its address, else a new one. Ranges 0-100, 0-50 and 100-200 get lanes
    // 0, 1 and 0.
    std::vector<uint64_t> laneEnd;
    for (size_t i = 0; i < images.sections.size(); ++i) {
        const ImageSection& s = images.sections[i];
        if (!InBankedMemory(s)) continue;
        size_t k = 0;
        while (k < laneEnd.size() && laneEnd[k] > s.address) ++k;
        if (k == laneEnd.size()) laneEnd.push_back(0);
        // An empty section counts as one byte long, so that two of them at the same address do not
        // share a lane.
        laneEnd[k] = uint64_t(s.address) + std::max<uint32_t>(s.size, 1);
        lane[i] = int(k);
    }
    // All lanes have equal width; with no section at all the divisor is still 1.
    const double laneW = barW / double(std::max<size_t>(laneEnd.size(), 1));

    // Sections, and their segments in the right half of their lane.
    std::vector<Label> labels;
    for (size_t i = 0; i < images.sections.size(); ++i) {
        const ImageSection& s = images.sections[i];
        if (!InBankedMemory(s)) continue;
        const double x = barX + lane[i] * laneW;
        double y0 = scale.Y(s.address), y1 = scale.Y(uint64_t(s.address) + s.size);
        std::string name = "section " + std::to_string(i) + " " + SectionTypeName(s.type, s.origin);
        // Only the drawn height is raised to the minimum; the data attributes and the tooltip
        // carry the real address and size.
        svg.Rect(x, y0, laneW, std::max(y1 - y0, kMinDrawn), SectionColour(s.type), "section",
                 " data-index=\"" + std::to_string(i) + "\" data-type=\"" + std::to_string(s.type) + "\"" +
                     Attr("address", s.address) + Attr("size", s.size),
                 name + ": " + Range(s.address, uint64_t(s.address) + s.size));
        labels.push_back({(y0 + y1) / 2, name + "  " + Range(s.address, uint64_t(s.address) + s.size) + "  " +
                                             std::to_string(s.size) + " bytes", true});
        // Segments are drawn only if the object file was read and the section's range lies inside
        // it. This keeps the indexing below within bounds when the object file does not match the
        // images.
        if (!segments || s.firstSegment < 0 || s.lastSegment < s.firstSegment ||
            size_t(s.lastSegment) >= segments->size())
            continue;
        uint64_t a = s.address;
        for (int j = s.firstSegment; j <= s.lastSegment; ++j) {
            const ObjectSegment& seg = (*segments)[size_t(j)];
            double sy0 = scale.Y(a), sy1 = scale.Y(a + seg.size);
            const std::string* name = names ? names->NameOf(j) : nullptr;
            const std::string title = "segment " + std::to_string(j) + (name ? " " + *name : "") + " (type " +
                                      std::to_string(seg.type) + ")";
            const std::string fixups = names ? FixupText(*names, j, *segments, images, g) : "";
            // A segment covers only the right half of its lane, so the section's own colour and
            // tooltip remain reachable on the left.
            svg.Rect(x + laneW / 2, sy0, laneW / 2, std::max(sy1 - sy0, kMinDrawn), SectionColour(seg.type), "segment",
                     " data-index=\"" + std::to_string(j) + "\"" + Attr("address", a) + Attr("size", seg.size) +
                         (name ? " data-name=\"" + Escape(*name) + "\"" : ""),
                     title + ": " + Range(a, a + seg.size) + (fixups.empty() ? "" : "; " + fixups), "#ffffff");
            // A lone segment without fix-ups gets no label, since it would only repeat the
            // section's; its tooltip is still there.
            if (s.lastSegment > s.firstSegment || !fixups.empty())
                labels.push_back({(sy0 + sy1) / 2,
                                  title + "  " + Hex(a) + "  " + std::to_string(seg.size) + " bytes" +
                                      (fixups.empty() ? "" : "  " + fixups),
                                  false});
            a += seg.size;
        }
    }

    // Bank boundaries, labelled where there is room.
    // A tiny bank size would mean thousands of lines: then every n-th boundary stands for n.
    double lastLabel = -100;
    uint64_t bank = std::max(g.bankSize, 1u);
    // With 1000 banks `every` is 1000 / 256 + 1 = 4, so lines stand for banks 0, 4, 8 and so on;
    // up to 255 banks each one has its line. k advances by the same step, which keeps the printed
    // bank numbers right.
    uint64_t every = std::max<uint64_t>(1, (end - g.bankBase) / bank / 256 + 1);
    // The end itself is included, which draws the closing edge of the last bank.
    for (uint64_t a = g.bankBase, k = 0; a <= end; a += bank * every, k += every) {
        double y = scale.Y(a);
        svg.Line(stripCode - 6, y, barX + barW, y, "#666666", 0.5, "bank-boundary");
        // Lines closer than 12 to the last label are drawn without text. lastLabel starts far
        // above the bar, so the first boundary gets one.
        if (y - lastLabel >= 12) {
            svg.Text(stripCode - 8, y + 3, "bank " + std::to_string(k) + " " + Hex(a), 9, " text-anchor=\"end\"",
                     "bank-label");
            lastLabel = y;
        }
    }
    DrawLabels(svg, labels, barX + barW, labelX, kArea4X - 8);
}

// Draws one storage area on the scale made from `sharedBreaks`; with `collect`, draws nothing and
// adds the area's piece boundaries to it instead (the first of the two passes).
void DrawArea(Svg& svg, const ImagePair& images, const MapGeometry& g, int area, double barX,
              const std::vector<uint64_t>& sharedBreaks, std::vector<uint64_t>* collect) {
    const double barW = 100, labelX = barX + 118;
    uint32_t areaEnd = area == 4 ? g.area4End : g.area8End;
    uint32_t records = area == 4 ? g.area4Records : g.area8Records;
    uint16_t mode = images.runTail.areaMode;
    bool holdsSections = false;
    // The area header takes the first 18 bytes, so an area counts as used at least that far, even
    // without sections.
    uint64_t used = 18;
    for (const ImageSection& s : images.sections)
        if (s.area == area) {
            holdsSections = true;
            used = std::max(used, uint64_t(s.areaOffset) + s.awsSize);
        }
    // The mode is tested as bits: 12 contains both 4 and 8. Mode 2 contains neither, and there the
    // sections found in the area decide.
    bool targeted = holdsSections || (mode & area) != 0;
    svg.Text(barX, kTop - 30, "Storage area " + std::to_string(area), 14, " font-weight=\"bold\"");
    // Only a profile can say that an area does not exist. Both passes leave here, so such an area
    // adds nothing to the shared scale.
    if (g.haveAreas && areaEnd == 0) {
        svg.Text(barX, kTop + 20, "no area " + std::to_string(area) + " on this device", 11);
        return;
    }
    // A known size is stretched if a section reaches past it, so that nothing falls off the bar.
    // Without a known size the used length is rounded up to 16: 100 becomes 112.
    uint64_t end = g.haveAreas ? std::max<uint64_t>(areaEnd, used) : (used + 15) / 16 * 16;

    // One stretch of the area as a half-open range. A piece with an empty label gets no text
    // beside the bar, and its tooltip shows the class name instead.
    struct Piece {
        uint64_t begin, end;
        std::string cls, fill, label, attrs;
    };
    std::vector<Piece> pieces;
    if (targeted) pieces.push_back({0, 18, "area-header", kAreaHeaderColour, "area header  18 bytes", ""});
    for (size_t i = 0; i < images.sections.size(); ++i) {
        const ImageSection& s = images.sections[i];
        if (s.area != area) continue;
        std::string name = "section " + std::to_string(i) + " " + SectionTypeName(s.type, s.origin);
        // The 70-byte header stands directly before the stored data: data at offset 88 has its
        // header at 18, right behind the area header. The test keeps the unsigned subtraction from
        // wrapping at smaller offsets.
        uint64_t h = s.areaOffset >= 70 ? s.areaOffset - 70 : 0;
        pieces.push_back({h, s.areaOffset, "section-header", kHeaderColour, "", " data-index=\"" + std::to_string(i) + "\""});
        pieces.push_back({s.areaOffset, uint64_t(s.areaOffset) + s.awsSize, "stored-section", SectionColour(s.type),
                          name + "  " + Hex(s.areaOffset) + "  " + std::to_string(s.awsSize) + " bytes",
                          " data-index=\"" + std::to_string(i) + "\" data-type=\"" + std::to_string(s.type) + "\"" +
                              Attr("offset", s.areaOffset) + Attr("size", s.awsSize)});
    }
    if (g.haveAreas && records > 0) {
        // The records sit at the very end of the area; if they are larger than the area, their
        // start is held at 0 instead of wrapping.
        uint64_t r0 = areaEnd > records ? areaEnd - records : 0;
        // Stored sections inside the records' room mean the records were deleted for them.
        bool released = false;
        for (const ImageSection& s : images.sections)
            if (s.area == area && uint64_t(s.areaOffset) + s.awsSize > r0) released = true;
        if (released)
            pieces.push_back({r0, areaEnd, "released-records", kFreeColour,
                              "data records deleted  " + Hex(r0) + "  " + std::to_string(records) + " bytes released",
                              Attr("offset", r0) + Attr("size", records) + " stroke-dasharray=\"4 3\""});
        else
            pieces.push_back({r0, areaEnd, "data-records", kRecordsColour,
                              "data records  " + Hex(r0) + "  " + std::to_string(records) + " bytes",
                              Attr("offset", r0) + Attr("size", records)});
    }
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.begin < b.begin; });
    // Released records are drawn under what replaced them.
    std::stable_partition(pieces.begin(), pieces.end(), [](const Piece& p) { return p.cls == "released-records"; });
    // Free space: every stretch that no piece covers.
    std::vector<Piece> free;
    uint64_t cursor = 0, freeTotal = 0;
    for (const Piece& p : pieces) {
        if (p.begin > cursor) free.push_back({cursor, p.begin, "free", kFreeColour, "", ""});
        cursor = std::max(cursor, p.end);
    }
    if (end > cursor) free.push_back({cursor, end, "free", kFreeColour, "", ""});
    for (Piece& f : free) {
        freeTotal += f.end - f.begin;
        f.attrs = Attr("offset", f.begin) + Attr("size", f.end - f.begin);
        // Gaps under 64 bytes get no label, which would crowd the column, but their range stays in
        // the tooltip.
        if (f.end - f.begin >= 64)
            f.label = "free  " + Hex(f.begin) + "  " + std::to_string(f.end - f.begin) + " bytes";
    }
    pieces.insert(pieces.end(), free.begin(), free.end());

    if (collect) {
        // The area's end is added as well as the piece edges, because the caption at the foot of
        // the bar is placed by it. Repeats do no harm, as Scale removes them.
        collect->push_back(end);
        for (const Piece& p : pieces) {
            collect->push_back(p.begin);
            collect->push_back(p.end);
        }
        return;
    }
    // Both areas share one scale (built from the pieces of both), so equal offsets stand at equal
    // heights and a larger area is drawn taller.
    Scale scale(sharedBreaks, kTop, kBarHeight, kMinPiece);
    svg.Text(barX, kTop - 14,
             (g.haveAreas ? "size " + Hex(areaEnd) : "size not known, shown to " + Hex(end)) + ", free " +
                 std::to_string(freeTotal) + " bytes" + (targeted ? "" : "; not used by this image"),
             10);
    std::vector<Label> labels;
    for (const Piece& p : pieces) {
        double y0 = scale.Y(p.begin), y1 = scale.Y(p.end);
        std::string tip = (p.label.empty() ? p.cls : p.label) + ": " + Range(p.begin, p.end);
        svg.Rect(barX, y0, barW, y1 - y0, p.fill, p.cls, p.attrs, tip, p.cls == "free" ? "#bbbbbb" : "#333333");
        if (!p.label.empty()) labels.push_back({(y0 + y1) / 2, p.label, p.cls != "free"});
    }
    // Offsets at the top and bottom of the bar.
    svg.Text(barX - 4, kTop + 4, "0x0", 9, " text-anchor=\"end\"");
    // In the smaller of the two areas this stands above the foot of the drawing, since the shared
    // scale runs to the end of the larger one.
    svg.Text(barX - 4, scale.Y(end) + 4, Hex(end), 9, " text-anchor=\"end\"");
    // Labels of area 4 must stop before the bar of area 8; those of area 8 may run almost to the
    // edge of the page.
    DrawLabels(svg, labels, barX + barW, labelX, area == 4 ? kArea8X - 8 : kWidth - 8);
}

}  // namespace

// Shared by sections, segments and the legend, so a colour changed here changes in all three.
// Types without a case of their own share the last colour; the legend asks for type 9 to show it
// for info blocks.
std::string SectionColour(uint8_t type) {
    switch (type) {
        case 1: return "#3d85c6";
        case 2: return "#6aa84f";
        case 3: return "#a4c2a5";
        case 4: return "#e69138";
        case 5: return "#cc4125";
        case 6:
        case 7:
        case 8: return "#e06666";
        default: return "#8e7cc3";
    }
}

// Returns the whole SVG as a string and writes no file. Without segments the sections are still
// drawn and a note says why their inner parts are missing; without names the segments show only
// number and type.
std::string RenderMemoryMap(const std::string& title, const ImagePair& images,
                            const std::optional<std::vector<ObjectSegment>>& segments, const NamesSidecar* names,
                            const MapGeometry& g) {
    Svg svg;
    // The 120 below the bars holds the legend, the line of info blocks and the note on missing
    // segments.
    const double height = kTop + kBarHeight + 120;
    svg.Text(20, 28, "Memory map of " + title, 18, " font-weight=\"bold\"", "title");
    svg.Text(20, 48,
             "bank size " + Hex(g.bankSize) + "; code window " + Hex(g.codeWindowBase) + " (" + Hex(g.codeWindowSize) +
                 " bytes) shows " + std::to_string(g.codePages) + " banks, project window " +
                 Hex(g.projectWindowBase) + " (" + Hex(g.projectWindowSize) + " bytes) shows " +
                 std::to_string(g.projectPages) + " banks; target figures from " + g.source +
                 "; area mode " + std::to_string(images.runTail.areaMode),
             11, "", "caption");
    svg.Text(20, 64, "Banked memory is drawn to one linear scale (small pieces at least " + std::to_string(int(kMinDrawn)) +
                         " px high); both storage areas share one scale, linear inside each piece, every piece at least " +
                         std::to_string(int(kMinPiece)) + " px, so small headers stay visible.",
             10, " fill=\"#555555\"", "caption");
    DrawBankedMemory(svg, images, segments, names, g);
    std::vector<uint64_t> areaBreaks{0};
    // The collecting passes still write headings, so they get a drawing that is thrown away;
    // otherwise the headings would appear twice.
    Svg unused;
    // Both areas must be collected before either is drawn. If area 4 were drawn first, its scale
    // would lack the edges of area 8, and equal offsets would no longer stand at equal heights.
    DrawArea(unused, images, g, 4, kArea4X, {}, &areaBreaks);
    DrawArea(unused, images, g, 8, kArea8X, {}, &areaBreaks);
    DrawArea(svg, images, g, 4, kArea4X, areaBreaks, nullptr);
    DrawArea(svg, images, g, 8, kArea8X, areaBreaks, nullptr);

    // Legend and the info blocks, which have no bytes in banked memory.
    double y = kTop + kBarHeight + 48;
    const std::pair<const char*, std::string> legend[] = {
        {"lead (5)", SectionColour(5)}, {"type 1", SectionColour(1)},   {"type 2", SectionColour(2)},
        {"type 3", SectionColour(3)},   {"type 4", SectionColour(4)},   {"info block", SectionColour(9)},
        {"section header", kHeaderColour}, {"area header", kAreaHeaderColour}, {"data records", kRecordsColour},
        {"free", kFreeColour}};
    double x = 20;
    for (const auto& [name, colour] : legend) {
        svg.Rect(x, y - 10, 12, 12, colour, "legend", "", "");
        svg.Text(x + 16, y, name, 11);
        // Steps by an estimated text width: an entry of four letters such as "free" moves the next
        // one 30 + 28 = 58 to the right.
        x += 30 + 7.0 * double(std::string(name).size());
    }
    svg.Text(x + 10, y, "C / P: page groups of the code / project window; lines: bank boundaries", 11);
    y += 22;
    std::string info;
    for (size_t i = 0; i < images.sections.size(); ++i) {
        const ImageSection& s = images.sections[i];
        // Sections of origin 4 are skipped here; the others are not drawn in the banked memory
        // column, so this line of text is where their address and size are given.
        if (s.origin == 4) continue;
        info += (info.empty() ? "" : "; ") + SectionTypeName(s.type, s.origin) + " describes " + std::to_string(s.size) +
                " bytes at " + Hex(s.address) + ", " + std::to_string(s.awsSize) + " stored";
    }
    if (!info.empty()) svg.Text(20, y, "Info blocks (no bytes in the images): " + info, 11, "", "info-blocks");
    if (!segments) svg.Text(20, y + 18, "Segments are not shown: the object file was not found or not readable.", 11);

    // The white background is written ahead of the collected body, because anything painted after
    // the body would hide it.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           Num(kWidth) + "\" height=\"" + Num(height) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(height) +
           "\" font-family=\"DejaVu Sans, Arial, sans-serif\">\n<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n" +
           svg.body + "</svg>\n";
}

}  // namespace tool
