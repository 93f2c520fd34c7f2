// Small helpers shared by the subcommands of the locator command: numbers as people write them
// in profiles and descriptions (decimal or 0x-hex), and hex formatting.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tool {

// Parses a whole text as a decimal or 0x-prefixed hexadecimal integer within [min, max].
// Surrounding blanks are allowed; anything else is an error, described in *error.
std::optional<int64_t> ParseInteger(const std::string& text, int64_t min, int64_t max, std::string* error);

// "0x" followed by at least `digits` upper-case hex digits.
std::string Hex(uint64_t value, int digits = 1);

// Turns the escapes \n and \\ of a command-line text into a newline and a backslash; any other
// backslash sequence is an error.
std::optional<std::string> Unescape(const std::string& text, std::string* error);

// Byte counts for people: "1234 bytes (0x4D2)".
std::string Bytes(uint64_t count);

}  // namespace tool
