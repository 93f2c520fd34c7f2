// The checker behind `locator inspect`: it trusts nothing in the images, reads every number
// through the little-endian helpers and checks every range before it touches the bytes behind
// it, so a damaged or hostile file ends in a message and never in a read out of bounds.
#include "image_check.h"

#include <algorithm>

#include "byte_order.h"
#include "chunk_decoder.h"
#include "crc16.h"
#include "input_file.h"
#include "text_util.h"

namespace tool {

namespace {

// The messages for too many sections spell this limit out as text, so a new value here has to be
// carried into them as well.
constexpr int kMaxSections = 64;  // slots a table can use
// An area offset points at a section's stored bytes and its header sits in the 70 bytes before
// them, so the smallest offset that can occur is 18 + 70 = 88.
constexpr uint32_t kAreaHeaderBytes = 18, kSectionHeaderBytes = 70;
// The sizes add up from the end of an object file: a 20-byte trailer, a 128-byte block before it,
// and before that a table of 20-byte records. The smallest file accepted is therefore 148 bytes.
constexpr uint32_t kFudTrailerBytes = 20, kFudRecordBytes = 20, kFudBlockBytes = 128;
constexpr uint32_t kFudMagic = 0x44534C4F;  // "OLSD"
constexpr size_t kReadBlock = 1 << 20;  // bytes of a section read at a time

// The index is the section's position in the table, not its turn in the writing order; a type-5
// section at position 2 reads "section 2 (lead)".
std::string Describe(const ImageSection& s, size_t index) {
    return "section " + std::to_string(index) + " (" + SectionTypeName(s.type, s.origin) + ")";
}

// Reads one image's tail and table, and nothing else of it; the length check makes every later
// range test meaningful.
bool ParseImage(const InputFile& file, ImageTail* tail, std::vector<ImageSection>* sections,
                std::vector<uint8_t>* table, std::string* error) {
    const std::string& path = file.Path();
    const uint64_t length = file.Size();
    // This has to come first: the lengths are unsigned, so subtracting the tail size from a
    // shorter file would wrap round to a huge read offset.
    if (length < kFileTailBytes) {
        *error = path + ": the file is " + std::to_string(length) + " bytes long, too short for its " +
                 std::to_string(kFileTailBytes) + "-byte tail";
        return false;
    }
    uint8_t tailBytes[kFileTailBytes];
    if (!file.ReadAt(length - kFileTailBytes, tailBytes, kFileTailBytes, error)) return false;
    *tail = LoadFileTail(tailBytes);
    // The count sizes the table buffer below, so it is bounded before anything is allocated from
    // it; 64 records of 42 bytes make 2688 bytes at most.
    if (tail->sectionCount > kMaxSections) {
        *error = path + ": the last 12 bytes are no tail: they name " + std::to_string(tail->sectionCount) +
                 " sections, more than the 64 a section table holds (is the file cut short or extended?)";
        return false;
    }
    uint64_t expected = ImageLengthFor(*tail);
    // The comparison is for equality, so extra bytes are refused just as missing ones are.
    if (expected != length) {
        *error = path + ": the tail gives table offset " + Hex(tail->tableOffset) + " and " +
                 std::to_string(tail->sectionCount) + " sections, so the file should be " + std::to_string(expected) +
                 " bytes long, but it is " + std::to_string(length) + " (is the file cut short or extended?)";
        return false;
    }
    // An image without sections is valid here: the table stays empty and the read is skipped.
    table->resize(size_t(kSectionRecordBytes) * tail->sectionCount);
    if (!table->empty() && !file.ReadAt(tail->tableOffset, table->data(), table->size(), error)) return false;
    *sections = LoadSectionTable<ImageSection>(table->data(), tail->sectionCount);
    return true;
}

// A section opened by a type-9 or type-10 segment is given its header place before its bytes are
// written, so the place holds its 70-byte header and none of its stored bytes.
bool PlacedWithoutRoom(const ImageSection& s) { return s.origin == 4 && (s.type == 9 || s.type == 10); }

// The order in which the writer appends the sections' bytes: the lead section (the first of
// type 5) first, then every other section built from segments except further type-5 ones.
std::vector<size_t> WrittenOrder(const std::vector<ImageSection>& sections) {
    // Holds positions in the table. With types 2, 5, 5, 3, all of origin 4, the result is 1, 0, 3:
    // the first type 5 moves to the front and the second is left out.
    std::vector<size_t> order;
    std::optional<size_t> lead;
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].origin == 4 && sections[i].type == 5) {
            lead = i;
            break;
        }
    if (lead) order.push_back(*lead);
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].origin == 4 && sections[i].type != 5) order.push_back(i);
    return order;
}

// Tests the fields of one record that can be judged on their own. Only the RUN record is looked
// at, because the caller has already found the AWS table equal to it; the later range checks rely
// on the values let through here.
bool CheckRecord(const ImagePair& p, size_t i, std::string* error) {
    const ImageSection& s = p.sections[i];
    std::string where = p.runPath + ": " + Describe(s, i);
    if (s.type == 0) {
        *error = where + ": type 0 marks a free slot, yet it stands inside the table";
        return false;
    }
    if (s.type > 11) {
        *error = where + ": type " + std::to_string(s.type) + " is not a section type (1 to 11)";
        return false;
    }
    if (s.origin != 1 && s.origin != 2 && s.origin != 4) {
        *error = where + ": origin " + std::to_string(s.origin) + " is none of 4 (segments), 2 and 1 (info blocks)";
        return false;
    }
    // Area 0 passes as well: it means the section has no storage place, and the place checks skip
    // it.
    if (s.area != 0 && s.area != 4 && s.area != 8) {
        *error = where + ": area " + std::to_string(s.area) + " is neither 4 nor 8";
        return false;
    }
    // Only the two offsets must be zero. The stored size is left alone, since an info block may
    // still take up room in a storage area.
    if (s.origin != 4 && (s.runOffset != 0 || s.awsOffset != 0)) {
        *error = where + ": an info block has no bytes in the images, yet its offsets are RUN " + Hex(s.runOffset) +
                 " and AWS " + Hex(s.awsOffset);
        return false;
    }
    return true;
}

// The raw CRC over the section's RUN bytes, read a block at a time.
bool CheckRawCrc(const ImagePair& p, const InputFile& run, size_t i, const ImageSection& s, std::string* error) {
    // A section smaller than a block gets a buffer of just its own size. For an empty one the loop
    // never runs, so its record must carry the start value 0xFFFF.
    std::vector<uint8_t> block(std::min<size_t>(s.size, kReadBlock));
    uint16_t crc = 0xFFFF;
    for (uint64_t done = 0; done < s.size;) {
        size_t n = size_t(std::min<uint64_t>(block.size(), s.size - done));
        if (!run.ReadAt(s.runOffset + done, block.data(), n, error)) return false;
        // The CRC so far is handed back in, which chains the blocks into one sum: a section of 2.5
        // MiB is read as 1, 1 and 0.5 MiB.
        crc = Crc16Block(block.data(), n, crc);
        done += n;
    }
    if (crc != s.rawCrc) {
        *error = p.runPath + ": " + Describe(s, i) + ": the CRC of its raw bytes is " + Hex(crc, 4) +
                 ", but the record says " + Hex(s.rawCrc, 4);
        return false;
    }
    return true;
}

// Decodes the section's chunks one at a time, compares each piece with the RUN bytes it stands
// for and builds the chunk CRC on the way: one chunk and one piece in memory, whatever the size.
bool CheckChunks(const ImagePair& p, const InputFile& run, const InputFile& aws, size_t i, ImageSection& s,
                 std::string* error) {
    std::string where = p.awsPath + ": " + Describe(s, i);
    std::vector<uint8_t> chunk, decoded, raw;
    // Two positions advance at different speeds, both counted from the section's start: pos over
    // the stored bytes in the AWS image, decodedTotal over the raw bytes in the RUN image.
    uint64_t pos = 0, decodedTotal = 0;
    uint32_t index = 0;
    // This CRC starts from 0, unlike the raw one, which starts from 0xFFFF. A section with no
    // stored bytes thus needs a raw size of 0 and a chunk CRC of 0.
    uint16_t crc = 0;
    while (pos < s.awsSize) {
        std::string chunkWhere = where + ", chunk " + std::to_string(index) + " at offset " + Hex(s.awsOffset + pos);
        const uint64_t left = s.awsSize - pos;
        uint8_t header[kChunkHeaderSize];
        // Near the section's end fewer bytes than a header may be left. Such a remainder is still
        // given to UnpackChunk, and its reason goes into the message if it refuses.
        size_t want = size_t(std::min<uint64_t>(left, kChunkHeaderSize));
        if (!aws.ReadAt(s.awsOffset + pos, header, want, error)) return false;
        // The 16-bit number at byte 2 of the header is the length that follows it. The sum is
        // capped at what the section has left, so if 300 bytes remain and the header asks for 500,
        // only 300 are read and nothing of the next section is taken in.
        if (want == kChunkHeaderSize) want = size_t(std::min<uint64_t>(left, kChunkHeaderSize + LoadU16(header + 2)));
        chunk.resize(want);
        if (!aws.ReadAt(s.awsOffset + pos, chunk.data(), want, error)) return false;
        size_t chunkSize = 0;
        std::string why;
        decoded.clear();
        if (!UnpackChunk(chunk.data(), chunk.size(), decoded, chunkSize, why)) {
            *error = chunkWhere + ": " + why;
            return false;
        }
        uint16_t tag = LoadU16(chunk.data());
        uint16_t rawLength = LoadU16(chunk.data() + 4);
        if (rawLength == 0 || rawLength > kChunkPieceLimit) {
            *error = chunkWhere + ": raw length " + std::to_string(rawLength) + " is outside 1 to 16384";
            return false;
        }
        // The header's raw length is only a claim, so it is held against what the decoder really
        // produced.
        if (decoded.size() != rawLength) {
            *error = chunkWhere + ": decodes to " + std::to_string(decoded.size()) + " bytes, the header says " +
                     std::to_string(rawLength);
            return false;
        }
        // Tested before the RUN bytes are read, so that the comparison cannot stray into the next
        // section. In a section of 20000 bytes whose first chunk decodes to 16384, the second may
        // give at most 3616.
        if (decodedTotal + decoded.size() > s.size) {
            *error = where + ": the chunks decode to more than the section's raw size of " + std::to_string(s.size) +
                     " bytes (chunk " + std::to_string(index) + " ends at " +
                     std::to_string(decodedTotal + decoded.size()) + ")";
            return false;
        }
        raw.resize(decoded.size());
        if (!run.ReadAt(s.runOffset + decodedTotal, raw.data(), raw.size(), error)) return false;
        // Both buffers have the same length by now, so walking to the end of the decoded one stays
        // inside the other.
        auto mismatch = std::mismatch(decoded.begin(), decoded.end(), raw.begin());
        if (mismatch.first != decoded.end()) {
            // Turns the position within this piece into one within the section: byte 5 of a piece
            // that starts at 16384 is reported as 0x4005. Adding the RUN offset gives the place in
            // the file.
            uint64_t at = decodedTotal + uint64_t(mismatch.first - decoded.begin());
            *error = where + ": the decoded byte at section offset " + Hex(at) + " is " + Hex(*mismatch.first, 2) +
                     ", but " + p.runPath + " holds " + Hex(*mismatch.second, 2) + " at offset " + Hex(s.runOffset + at);
            return false;
        }
        // The CRC runs over the chunks as stored, headers included, and takes the length the
        // decoder reported rather than the size of the buffer.
        crc = Crc16Block(chunk.data(), chunkSize, crc);
        if (tag == kChunkTagPacked) ++s.packedChunks;
        else ++s.storedChunks;
        decodedTotal += decoded.size();
        pos += chunkSize;
        ++index;
    }
    // Only a shortfall can get here, because a chunk that goes past the raw size has already ended
    // the loop with an error.
    if (decodedTotal != s.size) {
        *error = where + ": the chunks decode to " + std::to_string(decodedTotal) +
                 " bytes, but the section's raw size is " + std::to_string(s.size);
        return false;
    }
    // The CRC is compared last, so damage that shows in a particular chunk is reported with that
    // chunk or byte offset instead of as a bare CRC difference.
    if (crc != s.awsCrc) {
        *error = where + ": the CRC of its chunks is " + Hex(crc, 4) + ", but the record says " + Hex(s.awsCrc, 4);
        return false;
    }
    return true;
}

}  // namespace

// The end is exclusive and computed in 64 bits. With area offset 0x100 and 0x40 stored bytes it is
// 0x140, but 0x100 for a section placed without room.
uint64_t PlaceEnd(const ImageSection& s) { return uint64_t(s.areaOffset) + (PlacedWithoutRoom(s) ? 0 : s.awsSize); }

// Accepts numbers outside the valid range too, because CheckRecord names a section in its message
// before its type has been judged.
std::string SectionTypeName(uint8_t type, uint8_t origin) {
    if (type == 11) return "BP-INFO";
    if (type == 9) return origin == 2 ? "FW-INFO" : "type 9";
    if (type == 10) return origin == 1 ? "info block 10" : "type 10";
    if (type == 5) return "lead";
    return "type " + std::to_string(type);
}

// Runs from cheap to costly: tails, tables, single records, storage places, file ranges, and only
// then the bytes themselves. Each stage leans on the ones before it, so they cannot be reordered
// freely. Unreadable is returned only when an image cannot be opened; a read that fails later
// counts as Inconsistent.
CheckOutcome LoadAndCheckImages(const std::string& base, ImagePair* p, std::string* error) {
    p->runPath = base + ".RUN";
    p->awsPath = base + ".AWS";
    InputFile run, aws;
    if (!run.Open(p->runPath, "download image", kLargestImage, error) ||
        !aws.Open(p->awsPath, "download image", kLargestImage, error))
        return CheckOutcome::Unreadable;
    p->runLength = run.Size();
    p->awsLength = aws.Size();

    std::vector<ImageSection> awsSections;
    std::vector<uint8_t> runTable, awsTable;
    if (!ParseImage(run, &p->runTail, &p->sections, &runTable, error) ||
        !ParseImage(aws, &p->awsTail, &awsSections, &awsTable, error))
        return CheckOutcome::Inconsistent;

    struct TailField {
        const char* name;
        uint32_t run, aws;
    };
    // The table offset is left out on purpose of this list: it follows the raw sizes in one image
    // and the stored sizes in the other, so the two may differ. Equal section counts are needed by
    // the next loop, which indexes both tables with one count.
    const TailField tailFields[] = {
        {"sectionCount", p->runTail.sectionCount, p->awsTail.sectionCount},
        {"areaMode", p->runTail.areaMode, p->awsTail.areaMode},
        {"fwInfoWord", p->runTail.fwInfoWord, p->awsTail.fwInfoWord},
        {"info3", p->runTail.info3, p->awsTail.info3},
    };
    for (const TailField& f : tailFields)
        if (f.run != f.aws) {
            *error = "the tails disagree: " + std::string(f.name) + " is " + std::to_string(f.run) + " in " +
                     p->runPath + " but " + std::to_string(f.aws) + " in " + p->awsPath;
            return CheckOutcome::Inconsistent;
        }

    // Both images carry the same records byte for byte.
    for (size_t i = 0; i < p->sections.size(); ++i) {
        // The undecoded bytes are compared, so the position k can be turned into the name of the
        // field that differs.
        const uint8_t* a = runTable.data() + i * kSectionRecordBytes;
        const uint8_t* b = awsTable.data() + i * kSectionRecordBytes;
        for (uint32_t k = 0; k < kSectionRecordBytes; ++k)
            if (a[k] != b[k]) {
                *error = "the section tables disagree: record " + std::to_string(i) + " differs in " + SectionFieldAt<ImageSection>(k) +
                         " (byte " + std::to_string(k) + ": " + Hex(a[k], 2) + " in " + p->runPath + ", " +
                         Hex(b[k], 2) + " in " + p->awsPath + ")";
                return CheckOutcome::Inconsistent;
            }
    }

    for (size_t i = 0; i < p->sections.size(); ++i)
        if (!CheckRecord(*p, i, error)) return CheckOutcome::Inconsistent;

    // Storage places: behind the area header, each with room for its section header, inside the
    // 32-bit offsets of an area, and no two pieces of one area on top of each other.
    for (size_t i = 0; i < p->sections.size(); ++i) {
        const ImageSection& s = p->sections[i];
        if (s.area == 0) continue;
        // Besides keeping the headers apart, this guarantees that subtracting 70 from the offset
        // further down cannot wrap below zero.
        if (s.areaOffset < kAreaHeaderBytes + kSectionHeaderBytes) {
            *error = p->runPath + ": " + Describe(s, i) + ": area offset " + Hex(s.areaOffset) + " in area " +
                     std::to_string(s.area) + " leaves no room for the 18-byte area header and its 70-byte section header";
            return CheckOutcome::Inconsistent;
        }
        // Added in 64 bits, since a 32-bit sum could wrap and pass. From offset 0xFFFFFF00, 0xFF
        // stored bytes still fit and 0x100 do not.
        if (uint64_t(s.areaOffset) + s.awsSize > 0xFFFFFFFFull) {
            *error = p->runPath + ": " + Describe(s, i) + ": its " + std::to_string(s.awsSize) +
                     " stored bytes from area offset " + Hex(s.areaOffset) + " in area " + std::to_string(s.area) +
                     " run past the largest offset a storage area has (" + Hex(0xFFFFFFFFull) + ")";
            return CheckOutcome::Inconsistent;
        }
        // Looking only at earlier sections covers each pair once, and their offsets have already
        // passed the minimum test above.
        for (size_t k = 0; k < i; ++k) {
            const ImageSection& o = p->sections[k];
            if (o.area != s.area) continue;
            uint64_t b1 = s.areaOffset - kSectionHeaderBytes, e1 = PlaceEnd(s);
            uint64_t b2 = o.areaOffset - kSectionHeaderBytes, e2 = PlaceEnd(o);
            // The ranges exclude their ends, so places may touch. Area offset 0x58 with 0x20
            // stored bytes takes up 0x12 to 0x77; the next header may start at 0x78, which puts
            // its section's bytes at 0xBE.
            if (b1 < e2 && b2 < e1) {
                *error = p->runPath + ": " + Describe(s, i) + ": its place " + Hex(b1) + "-" + Hex(e1 - 1) + " in area " +
                         std::to_string(s.area) + " (section header included) overlaps that of " + Describe(o, k);
                return CheckOutcome::Inconsistent;
            }
        }
    }

    std::vector<size_t> order = WrittenOrder(p->sections);
    for (size_t i = 0; i < p->sections.size(); ++i) {
        ImageSection& s = p->sections[i];
        bool written = std::find(order.begin(), order.end(), i) != order.end();
        // An origin-4 section can be missing from the order only by being a type 5 after the
        // first, which is why the message can be so definite.
        if (s.origin == 4 && !written && (s.runOffset || s.awsOffset || s.awsSize)) {
            *error = p->runPath + ": " + Describe(s, i) +
                     ": a further type-5 section is never written, yet its record gives bytes in the images";
            return CheckOutcome::Inconsistent;
        }
    }

    // The written sections tile both images from offset 0 up to the tables, in writing order.
    uint64_t runCursor = 0, awsCursor = 0;
    // Demanding that each offset equal the running end rules out gaps and overlaps at once. Raw
    // sizes 100 and 50 need RUN offsets 0 and 100 and a table at 150; stored sizes 60 and 30 need
    // AWS offsets 0 and 60 and a table at 90.
    for (size_t i : order) {
        ImageSection& s = p->sections[i];
        s.written = true;
        if (s.encoding != 3) {
            *error = p->runPath + ": " + Describe(s, i) + ": encoding is " + std::to_string(s.encoding) +
                     ", but a written section is stored as chunks (3)";
            return CheckOutcome::Inconsistent;
        }
        if (s.runOffset != runCursor) {
            *error = p->runPath + ": " + Describe(s, i) + " starts at offset " + Hex(s.runOffset) +
                     ", but the sections written before it end at " + Hex(runCursor);
            return CheckOutcome::Inconsistent;
        }
        if (s.awsOffset != awsCursor) {
            *error = p->awsPath + ": " + Describe(s, i) + " starts at offset " + Hex(s.awsOffset) +
                     ", but the sections written before it end at " + Hex(awsCursor);
            return CheckOutcome::Inconsistent;
        }
        runCursor += s.size;
        awsCursor += s.awsSize;
        // Tested inside the loop so that the message names the section that crosses into the
        // table. The cursors are 64-bit, so the sum of at most 64 sizes cannot wrap.
        if (runCursor > p->runTail.tableOffset) {
            *error = p->runPath + ": " + Describe(s, i) + ": its " + std::to_string(s.size) + " bytes from " +
                     Hex(s.runOffset) + " run past the section table at " + Hex(p->runTail.tableOffset);
            return CheckOutcome::Inconsistent;
        }
        if (awsCursor > p->awsTail.tableOffset) {
            *error = p->awsPath + ": " + Describe(s, i) + ": its " + std::to_string(s.awsSize) + " bytes from " +
                     Hex(s.awsOffset) + " run past the section table at " + Hex(p->awsTail.tableOffset);
            return CheckOutcome::Inconsistent;
        }
    }
    // After the loop the cursor can only fall short, meaning bytes before the table that belong to
    // no section. If nothing is written, the table must start at offset 0.
    if (runCursor != p->runTail.tableOffset) {
        *error = p->runPath + ": the sections' bytes end at " + Hex(runCursor) + ", but the section table starts at " +
                 Hex(p->runTail.tableOffset);
        return CheckOutcome::Inconsistent;
    }
    if (awsCursor != p->awsTail.tableOffset) {
        *error = p->awsPath + ": the sections' bytes end at " + Hex(awsCursor) + ", but the section table starts at " +
                 Hex(p->awsTail.tableOffset);
        return CheckOutcome::Inconsistent;
    }

    // The bytes are read only now that every range is known to end before the tables. The raw CRC
    // goes first, so a damaged RUN image is reported as such and not as a chunk that decodes
    // wrongly.
    for (size_t i : order) {
        ImageSection& s = p->sections[i];
        if (!CheckRawCrc(*p, run, i, s, error) || !CheckChunks(*p, run, aws, i, s, error))
            return CheckOutcome::Inconsistent;
    }
    return CheckOutcome::Good;
}

bool ReadSectionTable(const std::string& path, ImageTail* tail, std::vector<ImageSection>* sections,
                      std::string* error) {
    InputFile file;
    std::vector<uint8_t> table;
    // The records come back as they stand in the file: types, origins and offsets are unchecked,
    // and the written flag and chunk counts keep their defaults.
    return file.Open(path, "download image", kLargestImage, error) && ParseImage(file, tail, sections, &table, error);
}

std::optional<std::vector<ObjectSegment>> ReadObjectSegments(const std::string& path, std::string* why) {
    // Only the trailer and the segment table are read, whatever the size of the segments' bytes.
    InputFile file;
    if (!file.Open(path, "object file", kLargestObjectFile, why)) return std::nullopt;
    // Keeps the subtraction in the trailer read below from wrapping on a tiny file.
    if (file.Size() < kFudTrailerBytes + kFudBlockBytes) {
        *why = path + ": too short for an object file";
        return std::nullopt;
    }
    uint8_t trailer[kFudTrailerBytes];
    if (!file.ReadAt(file.Size() - kFudTrailerBytes, trailer, kFudTrailerBytes, why)) return std::nullopt;
    uint32_t count = LoadU32(trailer), tableOffset = LoadU32(trailer + 8);
    if (LoadU32(trailer + 16) != kFudMagic) {
        *why = path + ": the trailer magic is not \"OLSD\"";
        return std::nullopt;
    }
    // The 64-bit sum must match exactly, which also bounds the count before the table is
    // allocated: a table at 1000 with 3 records needs a file of 1000 + 60 + 128 + 20 = 1208 bytes.
    if (uint64_t(tableOffset) + uint64_t(kFudRecordBytes) * count + kFudBlockBytes + kFudTrailerBytes != file.Size()) {
        *why = path + ": the trailer does not match the file's length";
        return std::nullopt;
    }
    std::vector<uint8_t> table(size_t(kFudRecordBytes) * count);
    if (!table.empty() && !file.ReadAt(tableOffset, table.data(), table.size(), why)) return std::nullopt;
    std::vector<ObjectSegment> segments;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* r = table.data() + size_t(i) * kFudRecordBytes;
        // The values follow the field order of ObjectSegment: size from byte 8, type from byte 2,
        // group from byte 1.
        segments.push_back({LoadU32(r + 8), r[2], r[1]});
    }
    // An object file without segments gives an empty list, which callers can tell from the missing
    // value returned on failure.
    return segments;
}

}  // namespace tool
