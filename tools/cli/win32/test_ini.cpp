// The Windows profile reader must read a profile exactly as Debian's inih does on Linux: the
// same pairs in the same order, and the same line reported as the first bad one.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ini.h"

namespace {
struct Parsed {
    std::vector<std::string> pairs;  // "section|name|value"
    int result = 0;
};

int Collect(void* user, const char* section, const char* name, const char* value) {
    auto* parsed = static_cast<std::vector<std::string>*>(user);
    parsed->push_back(std::string(section) + "|" + name + "|" + value);
    return std::string(name) != "refuse";  // a handler that says no marks its line
}

Parsed Parse(const std::string& text) {
    auto path = std::filesystem::temp_directory_path() / "locator-ini-test.ini";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    Parsed parsed;
    FILE* file = std::fopen(path.string().c_str(), "r");
    EXPECT_NE(file, nullptr);
    if (file) {
        parsed.result = ini_parse_file(file, Collect, &parsed.pairs);
        std::fclose(file);
    }
    std::filesystem::remove(path);
    return parsed;
}

struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> pairs;
    int result;
};

TEST(ProfileReader, ReadsAsInihDoes) {
    const Case cases[] = {
        {"pairs, trimmed, both separators", "[memory]\n  a = 1  \nb:2\nc=\n",
         {"memory|a|1", "memory|b|2", "memory|c|"}, 0},
        {"comment lines and inline comments after a blank", "; top\n# also\n[m]\nx = 0x10   ; hex\ny = a;b\n",
         {"m|x|0x10", "m|y|a;b"}, 0},
        {"pairs before any section", "k = v\n[s]\nk = w\n", {"|k|v", "s|k|w"}, 0},
        {"an indented line continues the value", "[q]\nemsInfo = 1\n  2 3\n", {"q|emsInfo|1", "q|emsInfo|2 3"}, 0},
        {"CR LF line ends and a byte order mark", "\xEF\xBB\xBF[m]\r\na = 1\r\n", {"m|a|1"}, 0},
        {"the first bad line is reported, later pairs still come", "[m]\nnot a pair\na = 1\n[broken\nb = 2\n",
         {"m|a|1", "m|b|2"}, 2},
        {"a handler that refuses marks its line", "[m]\na = 1\nrefuse = 1\nb = 2\n",
         {"m|a|1", "m|refuse|1", "m|b|2"}, 3},
        {"a section name ends at its bracket", "[ memory ] ; note\nz = 9\n", {" memory |z|9"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Parsed parsed = Parse(c.text);
        EXPECT_EQ(parsed.pairs, c.pairs);
        EXPECT_EQ(parsed.result, c.result);
        // The command reads a profile whole and parses it from memory: the same rules.
        Parsed fromText;
        fromText.result = ini_parse_string(c.text, Collect, &fromText.pairs);
        EXPECT_EQ(fromText.pairs, c.pairs);
        EXPECT_EQ(fromText.result, c.result);
    }
}

TEST(ProfileReader, AMissingFileIsMinusOne) {
    EXPECT_EQ(ini_parse("no-such-folder/no-such.ini", Collect, nullptr), -1);
}
}  // namespace
