// Corpus classes for the codec benchmarks: machine code from the .text sections of the system's
// ELF binaries, text from its licence and copyright files, tables of small integers, zero runs
// with islands of data, random bytes, and random noise over two letters (the search's worst case).
#include "codec_corpus.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

namespace {

namespace fs = std::filesystem;

// Builds a little-endian value by starting at the highest byte and shifting down to `at`: the
// bytes 34 12 with size 2 give 0x12, then 0x1234. It does no bounds check, so the caller must know
// that `size` bytes exist there; more than 8 would not fit the result.
uint64_t Load(const CorpusBytes& b, size_t at, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | b[at + size_t(i)];
    return value;
}

// Yields an empty vector when the size cannot be read or the file cannot be opened, which callers
// treat as "skip this file".
CorpusBytes ReadFile(const fs::path& path, size_t limit) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (ec || !in) return {};
    CorpusBytes bytes(std::min<size_t>(size, limit));
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    // A read that ends early would otherwise leave zero bytes at the tail that were never in the
    // file.
    bytes.resize(size_t(in.gcount()));
    return bytes;
}

// The .text section of a 64-bit little-endian ELF file, or nothing.
CorpusBytes ElfText(const fs::path& path) {
    // A file over 64 MiB is cut here; if its section table lies beyond the cut, the range check
    // below rejects it.
    CorpusBytes file = ReadFile(path, 64u << 20);
    // The 64-byte minimum covers the last header field read below, two bytes at 0x3E. Byte 4
    // selects the 64-bit class and byte 5 little-endian order, the only layout these offsets fit.
    if (file.size() < 64 || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F' || file[4] != 2 ||
        file[5] != 1)
        return {};
    const uint64_t sectionTable = Load(file, 0x28, 8);
    const uint64_t entrySize = Load(file, 0x3A, 2), count = Load(file, 0x3C, 2), names = Load(file, 0x3E, 2);
    // An entry of at least 64 bytes keeps the reads at 0x18 and 0x20 within their own section
    // header. `names >= count` also rejects a file with no sections.
    if (entrySize < 64 || names >= count || sectionTable + count * entrySize > file.size()) return {};
    auto header = [&](uint64_t i) { return size_t(sectionTable + i * entrySize); };
    const uint64_t namesAt = Load(file, header(names) + 0x18, 8), namesSize = Load(file, header(names) + 0x20, 8);
    if (namesAt + namesSize > file.size()) return {};
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t nameAt = Load(file, header(i), 4);
        if (nameAt + 6 > namesSize) continue;
        // Six bytes are compared so that the terminating zero counts: ".text" matches but
        // ".text.hot" does not. The explicit length is needed, or the string would end before that
        // zero.
        if (std::string(reinterpret_cast<const char*>(&file[namesAt + nameAt]), 6) != std::string(".text\0", 6)) continue;
        const uint64_t at = Load(file, header(i) + 0x18, 8), size = Load(file, header(i) + 0x20, 8);
        if (at + size > file.size()) return {};
        return CorpusBytes(file.begin() + long(at), file.begin() + long(at + size));
    }
    return {};
}

// Cuts to at most `want` and then down to whole pieces, never growing: with `want` 32768, 40000
// bytes become 32768 and 20000 become 16384.
void Trim(CorpusBytes& bytes, size_t want) {
    bytes.resize(std::min(bytes.size(), want) / kCorpusPiece * kCorpusPiece);
}

// Directory order is unspecified, so sorting is what makes the same files get picked on each run.
// A missing folder gives an empty list.
std::vector<fs::path> SortedFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

CorpusClass MachineCode(size_t want, std::mt19937& random) {
    CorpusClass c{"machine code", "", {}};
    // A slice of each binary's code, so that the corpus mixes many compilers' and programs' output.
    int used = 0;
    for (const fs::path& path : SortedFiles("/usr/bin")) {
        CorpusBytes text = ElfText(path);
        if (text.size() < 4 * kCorpusPiece) continue;
        // At most 128 KiB comes from one program, so a 1 MiB class draws on at least eight. A
        // slice need not be a whole number of pieces, so a piece may span two programs.
        const size_t slice = std::min(text.size(), 8 * kCorpusPiece);
        c.bytes.insert(c.bytes.end(), text.begin(), text.begin() + long(slice));
        ++used;
        if (c.bytes.size() >= want) break;
    }
    c.source = "the .text sections of " + std::to_string(used) + " ELF programs in /usr/bin";
    if (c.bytes.size() < want) {  // no binaries to read: short opcodes and operands of a few shapes
        c.source = "generated instruction-like bytes (no ELF programs found)";
        const uint8_t opcodes[] = {0x8B, 0x89, 0xE8, 0x83, 0x74, 0x75, 0x50, 0x58, 0xC3, 0xB8, 0x01, 0x31};
        while (c.bytes.size() < want) {
            c.bytes.push_back(opcodes[random() % std::size(opcodes)]);
            for (unsigned i = random() % 4; i > 0; --i) c.bytes.push_back(uint8_t(random() % 64));
        }
    }
    Trim(c.bytes, want);
    return c;
}

CorpusClass Text(size_t want, std::mt19937& random) {
    CorpusClass c{"text", "", {}};
    std::vector<fs::path> files = SortedFiles("/usr/share/common-licenses"), copyrights;
    std::error_code ec;
    // The paths are added without checking that they exist; absent ones read as empty and are
    // skipped below.
    for (const auto& entry : fs::directory_iterator("/usr/share/doc", ec)) copyrights.push_back(entry.path() / "copyright");
    std::sort(copyrights.begin(), copyrights.end());
    files.insert(files.end(), copyrights.begin(), copyrights.end());
    int used = 0;
    for (const fs::path& path : files) {
        // The 256 KiB cap keeps one long document from filling the class.
        CorpusBytes text = ReadFile(path, 256u << 10);
        if (text.empty()) continue;
        c.bytes.insert(c.bytes.end(), text.begin(), text.end());
        ++used;
        if (c.bytes.size() >= want) break;
    }
    c.source = std::to_string(used) + " licence and copyright files under /usr/share";
    if (c.bytes.size() < want) {
        c.source = "generated word text (no documents found)";
        const char* words[] = {"the ", "bank ", "window ", "section ", "of ", "a ", "is ", "chunk ", "and ", "\n"};
        while (c.bytes.size() < want) {
            const char* w = words[random() % std::size(words)];
            while (*w) c.bytes.push_back(uint8_t(*w++));
        }
    }
    Trim(c.bytes, want);
    return c;
}

// Tables as firmware keeps them: 16-bit and 32-bit little-endian entries of small values,
// slowly varying curves and lookup tables of bytes.
CorpusClass SmallIntegers(size_t want, std::mt19937& random) {
    CorpusClass c{"small integers", "generated 8/16/32-bit tables of small values", {}};
    while (c.bytes.size() < want) {
        const int width = 1 << (random() % 3);
        const unsigned entries = 64 + random() % 512, range = 4 + random() % 200;
        int value = int(random() % range);
        for (unsigned i = 0; i < entries; ++i) {
            // The value walks by -3 to +3 per entry. The cast to int comes before the subtraction
            // so that a step can be negative; the clamp then holds it within 0 to `range`.
            value = std::clamp(value + int(random() % 7) - 3, 0, int(range));
            // `range` is at most 203, so the low byte holds the whole value and the rest are zero:
            // 150 at width 4 becomes 96 00 00 00.
            for (int b = 0; b < width; ++b) c.bytes.push_back(b == 0 ? uint8_t(value) : 0);
        }
    }
    Trim(c.bytes, want);
    return c;
}

// Erased and padded areas: zero runs of a few bytes to several KiB between short islands of data.
CorpusClass ZeroRuns(size_t want, std::mt19937& random) {
    CorpusClass c{"zero runs", "generated zero runs with islands of random bytes", {}};
    while (c.bytes.size() < want) {
        // Runs are 16 to 4111 bytes long; an island may be empty, which joins two runs into a
        // longer one.
        c.bytes.insert(c.bytes.end(), 16 + random() % 4096, 0);
        for (unsigned i = random() % 128; i > 0; --i) c.bytes.push_back(uint8_t(random()));
    }
    Trim(c.bytes, want);
    return c;
}

CorpusClass RandomBytes(size_t want, std::mt19937& random) {
    CorpusClass c{"random", "uniformly random bytes", CorpusBytes(want)};
    for (auto& b : c.bytes) b = uint8_t(random());
    Trim(c.bytes, want);
    return c;
}

// Every position has hundreds of three-byte candidates within reach.
CorpusClass TwoLetters(size_t want, std::mt19937& random) {
    CorpusClass c{"two letters", "random noise over the letters A and B", CorpusBytes(want)};
    for (auto& b : c.bytes) b = (random() & 1) ? 'A' : 'B';
    Trim(c.bytes, want);
    return c;
}

}  // namespace

std::vector<CorpusClass> BuildCodecCorpus(size_t bytesPerClass) {
    // Rounds down to whole pieces but keeps at least one: 20000 and 100 both give 16384. Each
    // builder fills to at least `want` before trimming, so all classes end up equally long.
    const size_t want = std::max(kCorpusPiece, bytesPerClass / kCorpusPiece * kCorpusPiece);
    // The fixed seed makes generated bytes repeatable. The classes share one generator, so their
    // order matters, and a fallback that draws from it in the first two changes the bytes of those
    // after it.
    std::mt19937 random(20261218);
    std::vector<CorpusClass> classes;
    classes.push_back(MachineCode(want, random));
    classes.push_back(Text(want, random));
    classes.push_back(SmallIntegers(want, random));
    classes.push_back(ZeroRuns(want, random));
    classes.push_back(RandomBytes(want, random));
    classes.push_back(TwoLetters(want, random));
    return classes;
}
