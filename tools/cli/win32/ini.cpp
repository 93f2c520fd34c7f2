// The profile reader behind ini.h on Windows: one line at a time, the same rules as Debian's
// inih (";" and "#" start a comment line, ";" after a blank starts an inline comment, "=" or ":"
// separates, names and values are trimmed, an indented line continues the previous value).
#include "ini.h"

#include <cctype>
#include <cstring>
#include <string>

namespace {
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string Trim(const std::string& text) {
    size_t first = 0, last = text.size();
    while (first < last && IsSpace(text[first])) ++first;
    while (last > first && IsSpace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// The position of the first of `chars` (none: only comments end the scan), or of an inline
// comment: a ";" that follows a blank.
size_t FindCharsOrComment(const std::string& text, size_t from, const char* chars) {
    bool afterSpace = false;
    for (size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (chars && std::strchr(chars, c)) return i;
        if (afterSpace && c == ';') return i;
        afterSpace = IsSpace(c);
    }
    return text.size();
}

// The next line of a file or of a text, without its newline; false at the end.
struct LineSource {
    FILE* file = nullptr;
    const char* text = nullptr;

    int Next() {
        if (file) return std::fgetc(file);
        if (!*text) return EOF;
        return static_cast<unsigned char>(*text++);
    }
    bool ReadLine(std::string* line) {
        line->clear();
        int c;
        while ((c = Next()) != EOF) {
            if (c == '\n') return true;
            line->push_back(char(c));
        }
        return !line->empty();
    }
};

int Parse(LineSource source, ini_handler handler, void* user) {
    std::string raw, section, previousName;
    int lineNumber = 0, error = 0;
    while (source.ReadLine(&raw)) {
        ++lineNumber;
        if (lineNumber == 1 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
        std::string line = Trim(raw);
        bool ok = true;
        if (line.empty() || line[0] == ';' || line[0] == '#') {
            // a blank line or a comment line
        } else if (!previousName.empty() && !raw.empty() && IsSpace(raw[0])) {
            std::string value = Trim(line.substr(0, FindCharsOrComment(line, 0, nullptr)));
            ok = handler(user, section.c_str(), previousName.c_str(), value.c_str()) != 0;
        } else if (line[0] == '[') {
            size_t end = FindCharsOrComment(line, 1, "]");
            if (end < line.size() && line[end] == ']') {
                section = line.substr(1, end - 1);
                previousName.clear();
            } else {
                ok = false;
            }
        } else {
            size_t separator = FindCharsOrComment(line, 0, "=:");
            if (separator < line.size() && (line[separator] == '=' || line[separator] == ':')) {
                std::string name = Trim(line.substr(0, separator));
                size_t valueEnd = FindCharsOrComment(line, separator + 1, nullptr);
                std::string value = Trim(line.substr(separator + 1, valueEnd - separator - 1));
                previousName = name;
                ok = handler(user, section.c_str(), name.c_str(), value.c_str()) != 0;
            } else {
                ok = false;
            }
        }
        if (!ok && error == 0) error = lineNumber;
    }
    return error;
}
}  // namespace

int ini_parse_file(FILE* file, ini_handler handler, void* user) {
    LineSource source;
    source.file = file;
    return Parse(source, handler, user);
}

int ini_parse_string(const char* text, ini_handler handler, void* user) {
    LineSource source;
    source.text = text;
    return Parse(source, handler, user);
}

int ini_parse(const char* filename, ini_handler handler, void* user) {
    FILE* file = std::fopen(filename, "r");
    if (!file) return -1;
    int error = ini_parse_file(file, handler, user);
    std::fclose(file);
    return error;
}
