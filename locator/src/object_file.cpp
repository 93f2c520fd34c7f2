// Reads the object file <base>.FUD into the run context: the trailer that locates everything, the
// segment table and the whole fix-up table. Each reader opens the file, reads and closes it again;
// a reader that fails after opening leaves the file to the release at the end of the pass.
#include "object_file.h"

#include <cstring>
#include <initializer_list>

#include "byte_order.h"
#include "errors.h"
#include "platform.h"

namespace {
// The object file was open when it was to be opened, or not open when it was to be closed.
constexpr int32_t kObjectFileBusy = 76;
constexpr int32_t kObjectFileNotOpened = 77;  // it does not exist or cannot be had unshared
constexpr int32_t kBadSegmentRecord = 67;     // a segment record was refused
constexpr int32_t kBadGroup = 68;             // group byte 4 or more
constexpr int32_t kBadType = 69;              // type byte 11 or more
constexpr int32_t kFileSizeMismatch = 70;     // the file size does not match the trailer
constexpr int32_t kSegmentSizesMismatch = 71; // the segment sizes do not add up
constexpr int32_t kSegmentBytesGap = 72;      // a segment does not start where the last ended
constexpr int32_t kFixupRecordsGap = 73;      // its fix-up records do not start where the last ended
constexpr int32_t kFixupSizesMismatch = 75;   // the fix-up sizes do not add up to the table
constexpr int32_t kBadMagic = 81;

constexpr size_t kBaseNameChars = 255;
constexpr size_t kExtensionChars = 3;

// The bytes that follow the segment table: the skipped block and the trailer.
constexpr uint32_t kFileTailBytes = kObjectBlockBytes + kObjectTrailerBytes;
static_assert(kFileTailBytes == 148);

// One read of exactly count bytes; a short read counts as a failure.
bool ReadExactly(void* buffer, uint32_t count) {
    uint32_t delivered = 0;
    return PlatformReadFile(ctx.objectFile, buffer, count, &delivered) != 0 && delivered == count;
}

bool ReadWord(uint32_t* value) {
    uint8_t bytes[4];
    if (!ReadExactly(bytes, sizeof bytes)) return false;
    *value = LoadU32(bytes);
    return true;
}

SegmentRecord DecodeSegmentRecord(const uint8_t* p) {
    SegmentRecord r;
    r.attributes = p[0];
    r.group = p[1];
    r.type = p[2];
    r.reserved = p[3];
    r.fileOffset = LoadU32(p + 4);
    r.size = LoadU32(p + 8);
    r.fixupOffset = LoadU32(p + 12);
    r.fixupSize = LoadU32(p + 16);
    return r;
}

// The identity check of every open: another file than at the pass's first open, or a file whose
// identity cannot be read.
constexpr int32_t kOtherObjectFile = 64;
constexpr int32_t kIdentityUnreadable = 65;

int Fail(int32_t stage, int32_t code) {
    PushError(stage, code);
    return 1;
}
}  // namespace

int MakeFileName(char* buffer, const char* basePath, const char* extension) {
    if (!basePath) return 1;
    if (!buffer) return 2;
    // The base path may come without a terminator (it is kept in a 260-byte field), so its
    // length is never taken beyond the 255 characters that a name can use.
    size_t length = strnlen(basePath, kBaseNameChars);
    std::memcpy(buffer, basePath, length);
    buffer[length++] = '.';
    if (extension) {
        size_t extLength = strnlen(extension, kExtensionChars);
        std::memcpy(buffer + length, extension, extLength);
        length += extLength;
    }
    buffer[length] = '\0';
    return 0;
}

int OpenObjectFile() {
    if (ctx.objectFile) return Fail(kStageOpenObjectFile, kObjectFileBusy);
    char name[kFileNameBytes];
    MakeFileName(name, ctx.basePath, "FUD");
    FileHandle file = PlatformOpenFile(name);
    if (!file) return Fail(kStageOpenObjectFile, kObjectFileNotOpened);
    // The file is opened anew by every reader. A file replaced or changed between two of them
    // would mix the bytes of two projects in one image, so every open must find the file of the
    // first open of the pass.
    PlatformFileId id{};
    if (!PlatformFileIdentity(file, &id)) {
        PlatformCloseFile(file);
        return Fail(kStageObjectIdentity, kIdentityUnreadable);
    }
    if (ctx.objectIdentityTaken && !SameFile(id, ctx.objectIdentity)) {
        PlatformCloseFile(file);
        return Fail(kStageObjectIdentity, kOtherObjectFile);
    }
    ctx.objectIdentity = id;
    ctx.objectIdentityTaken = true;
    ctx.objectFile = file;
    return 0;
}

int CloseObjectFile() {
    if (!ctx.objectFile) return Fail(kStageCloseObjectFile, kObjectFileBusy);
    // A close that fails keeps the field taken, so the next open of the pass is refused.
    ctx.objectFile = PlatformCloseFile(ctx.objectFile) ? nullptr : kReleasedFile;
    return 0;
}

int ReadObjectTrailer() {
    // The first reader of a pass: its open takes the identity that every later open must find.
    ctx.objectIdentityTaken = false;
    if (OpenObjectFile() != 0) return Fail(kStageReadObjectTrailer, kObjectOpenFailed);
    if (!PlatformSeekEnd(ctx.objectFile, &ctx.objectFileSize)) return Fail(kStageReadObjectTrailer, kSeekFailed);
    // A file shorter than its trailer has no place to seek to.
    if (ctx.objectFileSize < kObjectTrailerBytes ||
        !PlatformSeekFile(ctx.objectFile, ctx.objectFileSize - kObjectTrailerBytes))
        return Fail(kStageReadObjectTrailer, kSeekFailed);

    ObjectTrailer trailer;
    for (uint32_t* word : {&trailer.segmentCount, &trailer.segmentDataSize, &trailer.segmentTableOffset,
                           &trailer.word3, &trailer.magic}) {
        if (!ReadWord(word)) return Fail(kStageReadObjectTrailer, kReadFailed);
    }
    ctx.segmentCount = trailer.segmentCount;
    ctx.segmentDataSize = trailer.segmentDataSize;
    ctx.segmentTableOffset = trailer.segmentTableOffset;
    if (trailer.magic != kObjectMagic) return Fail(kStageReadObjectTrailer, kBadMagic);

    if (CloseObjectFile() != 0) return Fail(kStageReadObjectTrailer, kCloseFailed);
    return 0;
}

int ReadSegmentTable() {
    // Segments are indexed with 16 bits from here on: a larger table would never be read to its
    // end, so it is refused before anything is allocated for it.
    if (ctx.segmentCount > kMaxSegments) return Fail(kStageReadSegmentTable, kBadSegmentRecord);

    ctx.segmentsHandle = PlatformAlloc(ctx.segmentCount * uint32_t(sizeof(Segment)));
    if (!ctx.segmentsHandle) return Fail(kStageReadSegmentTable, kAllocFailed);
    ctx.segments = static_cast<Segment*>(PlatformLock(ctx.segmentsHandle));
    if (!ctx.segments) return Fail(kStageReadSegmentTable, kLockFailed);

    if (OpenObjectFile() != 0) return Fail(kStageReadSegmentTable, kObjectOpenFailed);
    if (!PlatformSeekFile(ctx.objectFile, ctx.segmentTableOffset)) return Fail(kStageReadSegmentTable, kSeekFailed);
    for (uint16_t i = 0; i < ctx.segmentCount; ++i) {
        if (ReadSegmentRecord(&ctx.segments[i]) != 0) return Fail(kStageReadSegmentTable, kBadSegmentRecord);
    }
    if (CloseObjectFile() != 0) return Fail(kStageReadSegmentTable, kCloseFailed);
    return 0;
}

int ReadSegmentRecord(Segment* segment) {
    uint8_t bytes[kSegmentRecordBytes];
    if (!ReadExactly(bytes, sizeof bytes)) return Fail(kStageReadSegmentRecord, kReadFailed);
    const SegmentRecord record = DecodeSegmentRecord(bytes);
    if (record.group >= 4) return Fail(kStageReadSegmentRecord, kBadGroup);
    if (record.type >= 11) return Fail(kStageReadSegmentRecord, kBadType);

    // The fields of later stages (address, relocations, joined) stay as they are.
    segment->fileOffset = record.fileOffset;
    segment->size = record.size;
    segment->fixupOffset = record.fixupOffset;
    segment->fixupSize = record.fixupSize;
    segment->attr = record.attributes;
    segment->group = record.group;
    segment->type = record.type;
    return 0;
}

int ReadFixupTable() {
    if (OpenObjectFile() != 0) return Fail(kStageReadFixupTable, kObjectOpenFailed);
    ctx.fixupDataSize = ctx.segmentTableOffset - ctx.segmentDataSize;
    // A table that does not lie inside the file cannot be read whole; refusing it here, as the
    // short read it would end in, keeps a broken file from asking for up to 4 GiB of memory.
    if (ctx.segmentTableOffset < ctx.segmentDataSize || ctx.segmentTableOffset > ctx.objectFileSize)
        return Fail(kStageReadFixupTable, kReadFailed);

    ctx.fixupDataHandle = PlatformAlloc(ctx.fixupDataSize);
    if (!ctx.fixupDataHandle) return Fail(kStageReadFixupTable, kAllocFailed);
    ctx.fixupData = static_cast<uint8_t*>(PlatformLock(ctx.fixupDataHandle));
    if (!ctx.fixupData) return Fail(kStageReadFixupTable, kLockFailed);

    if (!PlatformSeekFile(ctx.objectFile, ctx.segmentDataSize)) return Fail(kStageReadFixupTable, kSeekFailed);
    if (!ReadExactly(ctx.fixupData, ctx.fixupDataSize)) return Fail(kStageReadFixupTable, kReadFailed);
    if (CloseObjectFile() != 0) return Fail(kStageReadFixupTable, kCloseFailed);
    return 0;
}

int CheckObjectTables() {
    // All sums wrap at 32 bits, as every offset of the file does.
    if (ctx.segmentTableOffset + kSegmentRecordBytes * ctx.segmentCount + kFileTailBytes != ctx.objectFileSize)
        return Fail(kStageCheckObjectTables, kFileSizeMismatch);

    uint32_t sizes = 0;
    for (uint32_t i = 0; i < ctx.segmentCount; ++i) sizes += ctx.segments[i].size;
    if (sizes != ctx.segmentDataSize) return Fail(kStageCheckObjectTables, kSegmentSizesMismatch);

    // The segments' bytes lie back to back from offset 0, and so do their fix-up records from the
    // start of the fix-up table, both in table order.
    uint32_t dataBefore = 0, fixupsBefore = 0;
    for (uint32_t i = 0; i < ctx.segmentCount; ++i) {
        const Segment& s = ctx.segments[i];
        if (s.fileOffset != dataBefore) return Fail(kStageCheckObjectTables, kSegmentBytesGap);
        if (s.fixupOffset != fixupsBefore) return Fail(kStageCheckObjectTables, kFixupRecordsGap);
        dataBefore += s.size;
        fixupsBefore += s.fixupSize;
    }
    if (fixupsBefore != ctx.fixupDataSize) return Fail(kStageCheckObjectTables, kFixupSizesMismatch);
    return 0;
}
