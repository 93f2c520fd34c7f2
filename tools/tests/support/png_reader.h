// A small PNG reader for the tests that look at a rendered memory map: 8-bit RGB or RGBA,
// not interlaced, which is what rsvg-convert writes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;  // width * height * 4
    // "#rrggbb" of the pixel at (x, y).
    std::string Colour(uint32_t x, uint32_t y) const;
};

// False with *error when the file is no PNG of that kind.
bool ReadPng(const std::string& path, Picture* picture, std::string* error);
