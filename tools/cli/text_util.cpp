// Numbers, hex and files for the locator command; every failure is one line that names its cause.
#include "text_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tool {

// Turns command and profile text into values and formats numbers for output. ParseInteger and
// Unescape return nothing on failure and set *error only then, with wording that leaves out the
// name of the field so a caller can put it in front. Bytes builds on Hex, and no function keeps
// state between calls.
std::optional<int64_t> ParseInteger(const std::string& text, int64_t min, int64_t max, std::string* error) {
    size_t begin = text.find_first_not_of(" \t");
    size_t end = text.find_last_not_of(" \t\r");
    if (begin == std::string::npos) {
        *error = "is empty, expected a number";
        return std::nullopt;
    }
    std::string body = text.substr(begin, end - begin + 1);
    bool negative = false;
    size_t pos = 0;
    if (body[0] == '-' || body[0] == '+') {
        negative = body[0] == '-';
        pos = 1;
    }
    int base = 10;
    // The prefix is looked for after the sign, so "-0x10" is -16. A leading zero alone does not
    // mean octal: "010" is 10.
    if (body.size() > pos + 1 && body[pos] == '0' && (body[pos + 1] == 'x' || body[pos + 1] == 'X')) {
        base = 16;
        pos += 2;
    }
    // Catches a lone sign and a bare "0x", which have no digits left.
    if (pos >= body.size()) {
        *error = "\"" + body + "\" is not a number";
        return std::nullopt;
    }
    // Accumulate in unsigned 64 bits with an explicit overflow guard: the largest magnitude any
    // field needs is 2^32, far below the limit.
    uint64_t magnitude = 0;
    for (size_t i = pos; i < body.size(); ++i) {
        char c = body[i];
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else {
            *error = "\"" + body + "\" is not a " + (base == 16 ? "hexadecimal" : "decimal") + " number";
            return std::nullopt;
        }
        // Tested before multiplying: from at most 2^40, one more hex digit gives less than 2^45,
        // so neither this step nor the later negation can overflow.
        if (magnitude > (uint64_t(1) << 40)) {
            *error = "\"" + body + "\" is out of range";
            return std::nullopt;
        }
        magnitude = magnitude * uint64_t(base) + uint64_t(digit);
    }
    int64_t value = negative ? -int64_t(magnitude) : int64_t(magnitude);
    if (value < min || value > max) {
        *error = "\"" + body + "\" is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")";
        return std::nullopt;
    }
    return value;
}

// digits is a minimum width, not a limit: Hex(0x1A2, 4) gives "0x01A2", while longer values keep
// all their digits.
std::string Hex(uint64_t value, int digits) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return buffer;
}

std::optional<std::string> Unescape(const std::string& text, std::string* error) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            *error = "ends in a lone backslash (write \\\\ for a backslash)";
            return std::nullopt;
        }
        // Advancing i here consumes the escaped character, so two backslashes followed by n become
        // one backslash and a plain n, not a newline.
        char next = text[++i];
        if (next == 'n') out += '\n';
        else if (next == '\\') out += '\\';
        else {
            *error = std::string("has the unknown escape \\") + next + " (only \\n and \\\\ are known)";
            return std::nullopt;
        }
    }
    return out;
}

std::string Bytes(uint64_t count) { return std::to_string(count) + " bytes (" + Hex(count) + ")"; }

}  // namespace tool
