// The memory map, rendered by a real SVG renderer (rsvg-convert) and looked at: every section
// and segment where its address puts it, in its colour, the bank boundaries and page groups of
// both windows, and both storage areas with header, section headers, free space and records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <regex>

#include "image_maker.h"
#include "memory_map.h"
#include "png_reader.h"
#include "tool_runner.h"

namespace {

struct Shape {
    std::map<std::string, std::string> attr;
    double x() const { return std::stod(attr.at("x")); }
    double y() const { return std::stod(attr.at("y")); }
    double w() const { return std::stod(attr.at("width")); }
    double h() const { return std::stod(attr.at("height")); }
    uint64_t Number(const std::string& name) const { return std::stoull(attr.at(name), nullptr, 16); }
};

// The rects and lines of a class, with their attributes.
std::vector<Shape> Shapes(const std::string& svg, const std::string& element, const std::string& cls) {
    std::vector<Shape> out;
    std::regex tag("<" + element + " class=\"" + cls + "\"([^>]*)>");
    std::regex attr("([a-z0-9-]+)=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tag); it != std::sregex_iterator(); ++it) {
        Shape s;
        std::string body = (*it)[1];
        for (auto a = std::sregex_iterator(body.begin(), body.end(), attr); a != std::sregex_iterator(); ++a)
            s.attr[(*a)[1]] = (*a)[2];
        out.push_back(s);
    }
    return out;
}

class MemoryMap : public ::testing::Test {
protected:
    void SetUp() override {
        MakeImages(base, Layout(), 12, 0x0102);
        MakeObjectFileFor(base, Layout());
        WriteText(profile, R"(
[memory]
memoryTop = 0x180000
area4End = 0x40000
area8End = 0x8000
area4Records = 0x8000
area8Records = 0x1000
area4Align = 0x200
area8Align = 0x100
sectionLimit = 1
areaSelect = 12
[queries]
emsInfo = 0x4000 2 4
)");
        ToolResult r = RunLocator({"inspect", base, "--map", svgPath, "--profile", profile});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("memory map: " + svgPath), std::string::npos);
        svg = ReadText(svgPath);
        std::string command = "rsvg-convert -o '" + pngPath + "' '" + svgPath + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << "rsvg-convert failed";
        std::string why;
        ASSERT_TRUE(ReadPng(pngPath, &picture, &why)) << why;
    }
    // The colour at the middle of a shape's left quarter, where no segment or label covers it.
    std::string ColourIn(const Shape& s) const {
        return picture.Colour(uint32_t(s.x() + s.w() / 4), uint32_t(s.y() + s.h() / 2));
    }

    ScratchDir dir;
    std::string base = dir.file("img"), profile = dir.file("t.ini"), svgPath = dir.file("map.svg"),
                pngPath = dir.file("map.png");
    std::string svg;
    Picture picture;
};

TEST_F(MemoryMap, RendersAtItsDeclaredSize) {
    EXPECT_EQ(picture.width, 1500u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, std::regex("height=\"([0-9.]+)\"")));
    EXPECT_EQ(picture.height, uint32_t(std::stod(m[1])));
}

TEST_F(MemoryMap, ShowsEveryLoadedSectionAtItsAddressInItsColour) {
    auto sections = Shapes(svg, "rect", "section");
    // Banked memory shows the sections built from segments: lead, type 1, two type 2, type 4.
    ASSERT_EQ(sections.size(), 5u);
    const std::pair<uint64_t, uint8_t> expected[] = {
        {0x100000, 5}, {0x100000, 1}, {0x108000, 2}, {0x118000, 2}, {0x128000, 4}};
    for (size_t i = 0; i < sections.size(); ++i) {
        EXPECT_EQ(sections[i].Number("data-address"), expected[i].first);
        EXPECT_EQ(ColourIn(sections[i]), tool::SectionColour(expected[i].second)) << "section " << i;
    }
    // Higher addresses lie further down; the lead and type-1 sections share their start and
    // stand side by side.
    EXPECT_DOUBLE_EQ(sections[0].y(), sections[1].y());
    EXPECT_LE(sections[0].x() + sections[0].w(), sections[1].x() + 0.01);
    EXPECT_LT(sections[1].y(), sections[2].y());
    EXPECT_LT(sections[2].y() + sections[2].h(), sections[3].y() + 0.01);
    EXPECT_LT(sections[3].y(), sections[4].y());
    for (const char* label : {"section 2 lead", "section 3 type 1", "section 6 type 4", "0x128000-0x1347FF"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
}

TEST_F(MemoryMap, ShowsTheSegmentsEndToEndInsideTheirSections) {
    auto segments = Shapes(svg, "rect", "segment");
    ASSERT_EQ(segments.size(), 13u);
    // The code group: segments 10 to 12 from 0x128000, 0x9000 + 0x2000 + 0x1800 bytes.
    EXPECT_EQ(segments[10].Number("data-address"), 0x128000u);
    EXPECT_EQ(segments[11].Number("data-address"), 0x131000u);
    EXPECT_EQ(segments[12].Number("data-address"), 0x133000u);
    EXPECT_NEAR(segments[10].y() + segments[10].h(), segments[11].y(), 0.02);
    for (const char* label : {"segment 11 (type 4)  0x131000  8192 bytes", "segment 1 (type 7)"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
}

TEST_F(MemoryMap, ShowsBankBoundariesAndThePageGroupsOfBothWindows) {
    // Memory up to the end of the 64 KiB group that holds 0x134FFF: 0x100000 to 0x140000.
    EXPECT_EQ(Shapes(svg, "line", "bank-boundary").size(), 0x40000u / 0x4000 + 1);
    auto code = Shapes(svg, "rect", "code-page-group");
    auto project = Shapes(svg, "rect", "project-page-group");
    ASSERT_EQ(code.size(), 4u);      // 4 banks = 64 KiB per group
    ASSERT_EQ(project.size(), 8u);   // the profile's project window shows 2 banks
    EXPECT_EQ(code[2].Number("data-page"), 8u);
    EXPECT_EQ(project[3].Number("data-page"), 6u);
    EXPECT_EQ(project[3].Number("data-address"), 0x118000u);
    // Neighbouring groups are told apart by their shade.
    EXPECT_NE(ColourIn(code[0]), ColourIn(code[1]));
    EXPECT_NE(svg.find("bank 4 0x110000"), std::string::npos);
}

TEST_F(MemoryMap, ShowsBothStorageAreasPieceByPiece) {
    auto headers = Shapes(svg, "rect", "area-header");
    ASSERT_EQ(headers.size(), 2u);  // area mode 12 uses both areas
    EXPECT_EQ(ColourIn(headers[0]), tool::kAreaHeaderColour);
    auto stored = Shapes(svg, "rect", "stored-section");
    EXPECT_EQ(stored.size(), 7u);  // every section of the layout has a storage place
    EXPECT_EQ(Shapes(svg, "rect", "section-header").size(), 7u);
    for (const Shape& s : stored)
        EXPECT_EQ(ColourIn(s), tool::SectionColour(uint8_t(std::stoi(s.attr.at("data-type")))));
    auto records = Shapes(svg, "rect", "data-records");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].Number("data-offset"), 0x40000u - 0x8000);
    EXPECT_EQ(ColourIn(records[0]), tool::kRecordsColour);
    // Area 4 holds the two type-2 sections and ends in free space before its records.
    auto free = Shapes(svg, "rect", "free");
    ASSERT_FALSE(free.empty());
    bool freeBeforeRecords = false;
    for (const Shape& f : free)
        freeBeforeRecords |= f.Number("data-offset") + f.Number("data-size") == 0x40000u - 0x8000;
    EXPECT_TRUE(freeBeforeRecords);
    for (const char* label : {"area header  18 bytes", "data records  0x38000  32768 bytes", "Storage area 8"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
}

TEST(MemoryMapCommand, WithoutProfileOrObjectFileItSaysWhatItCannotShow) {
    ScratchDir dir;
    MakeImages(dir.file("img"), Layout(), 12, 0);
    ToolResult r = RunLocator({"inspect", dir.file("img"), "--map", dir.file("m.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string svg = ReadText(dir.file("m.svg"));
    EXPECT_NE(svg.find("the host's defaults"), std::string::npos);
    EXPECT_NE(svg.find("Segments are not shown"), std::string::npos);
    EXPECT_NE(svg.find("size not known"), std::string::npos);
    EXPECT_TRUE(Shapes(svg, "rect", "data-records").empty());
}

TEST(MemoryMapCommand, ADamagedImageWritesNoMap) {
    ScratchDir dir;
    MakeImages(dir.file("img"), Layout(), 12, 0);
    auto b = ReadBytes(dir.file("img.AWS"));
    b[8] ^= 0xFF;
    WriteBytes(dir.file("img.AWS"), b);
    WriteText(dir.file("m.svg"), "old");
    EXPECT_EQ(RunLocator({"inspect", dir.file("img"), "--map", dir.file("m.svg")}).status, 1);
    EXPECT_EQ(ReadText(dir.file("m.svg")), "old");
}

}  // namespace
