// PNG: signature, chunks (length, type, data, CRC), IHDR, the IDAT stream inflated with zlib,
// and the five per-row filters undone.
#include "png_reader.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "tool_runner.h"

namespace {

// Decodes a PNG file into a flat RGBA buffer and gives single pixels as hex text. ReadPng walks
// the chunks once, taking size and format from IHDR and joining the IDAT pieces, and inflates them
// only after the walk, since one zlib stream may be split over several chunks. It then undoes the
// row filters from top to bottom, because a row can depend on the one above it. Colour reads the
// buffer that a true return leaves behind.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Picks the neighbour (a left, b above, c above left) nearest to a + b - c, with ties going to a,
// then b. For 10, 20, 15 the estimate is 15 and the distances are 5, 5, 0, so c wins.
int Paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

std::string Picture::Colour(uint32_t x, uint32_t y) const {
    if (x >= width || y >= height) return "outside";
    const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
    char b[8];
    std::snprintf(b, sizeof b, "#%02x%02x%02x", p[0], p[1], p[2]);
    return b;
}

bool ReadPng(const std::string& path, Picture* pic, std::string* error) {
    std::vector<uint8_t> f = ReadBytes(path);
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (f.size() < 8 || !std::equal(kSignature, kSignature + 8, f.begin())) {
        *error = "no PNG signature";
        return false;
    }
    std::vector<uint8_t> idat;
    int colourType = -1, depth = 0, interlace = 0;
    for (size_t at = 8; at + 12 <= f.size();) {
        uint32_t length = Be32(&f[at]);
        std::string type(f.begin() + long(at) + 4, f.begin() + long(at) + 8);
        // The 12 counts the length, type and CRC fields. This check must come before data is used.
        if (at + 12 + length > f.size()) {
            *error = "chunk " + type + " runs past the file";
            return false;
        }
        const uint8_t* data = &f[at + 8];
        if (type == "IHDR") {
            pic->width = Be32(data);
            pic->height = Be32(data + 4);
            depth = data[8];
            colourType = data[9];
            interlace = data[12];
        } else if (type == "IDAT") {
            idat.insert(idat.end(), data, data + length);
        } else if (type == "IEND") {
            break;
        }
        at += 12 + length;
    }
    // A file without IHDR fails here too, as depth is still 0.
    if (depth != 8 || (colourType != 2 && colourType != 6) || interlace != 0) {
        *error = "not an 8-bit RGB(A) picture without interlace";
        return false;
    }
    const uint32_t channels = colourType == 6 ? 4 : 3, stride = pic->width * channels;
    // A row is one filter byte plus its pixels: an RGB width of 2 gives 7 bytes.
    std::vector<uint8_t> raw(size_t(stride + 1) * pic->height);
    uLongf rawLength = uLongf(raw.size());
    if (uncompress(raw.data(), &rawLength, idat.data(), uLong(idat.size())) != Z_OK || rawLength != raw.size()) {
        *error = "the image data does not inflate to its size";
        return false;
    }
    std::vector<uint8_t> cur(stride), prev(stride, 0);
    pic->rgba.assign(size_t(pic->width) * pic->height * 4, 0);
    for (uint32_t y = 0; y < pic->height; ++y) {
        const uint8_t* row = &raw[size_t(y) * (stride + 1)];
        uint8_t filter = row[0];
        for (uint32_t i = 0; i < stride; ++i) {
            int a = i >= channels ? cur[i - channels] : 0, b = prev[i], c = i >= channels ? prev[i - channels] : 0;
            int x = row[1 + i];
            switch (filter) {
                case 0: break;
                case 1: x += a; break;
                case 2: x += b; break;
                case 3: x += (a + b) / 2; break;
                case 4: x += Paeth(a, b, c); break;
                default: *error = "unknown row filter"; return false;
            }
            // Filters add modulo 256, so 200 + 100 is stored as 44.
            cur[i] = uint8_t(x);
        }
        for (uint32_t px = 0; px < pic->width; ++px) {
            uint8_t* out = &pic->rgba[(size_t(y) * pic->width + px) * 4];
            for (uint32_t ch = 0; ch < channels; ++ch) out[ch] = cur[px * channels + ch];
            if (channels == 3) out[3] = 255;
        }
        // The finished row becomes the one above; the buffer swapped in is overwritten by the next
        // row.
        prev.swap(cur);
    }
    return true;
}
