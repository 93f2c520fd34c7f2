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
constexpr uint32_t kObjectTailBytes = kObjectBlockBytes + kObjectTrailerBytes;
static_assert(kObjectTailBytes == 148);

// One read of exactly count bytes; a short read counts as a failure.
bool ReadExactly(LocatorState& run, void* buffer, uint32_t count) {
    uint32_t delivered = 0;
    return PlatformReadFile(run.objectFile, buffer, count, &delivered) != 0 && delivered == count;
}

bool ReadWord(LocatorState& run, uint32_t* value) {
    uint8_t bytes[4];
    if (!ReadExactly(run, bytes, sizeof bytes)) return false;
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

int Fail(LocatorState& run, int32_t stage, int32_t code) {
    PushError(run, stage, code);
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

int OpenObjectFile(LocatorState& run) {
    if (run.objectFile) return Fail(run, kStageOpenObjectFile, kObjectFileBusy);
    char name[kFileNameBytes];
    MakeFileName(name, run.basePath, "FUD");
    FileHandle file = PlatformOpenFile(name);
    if (!file) return Fail(run, kStageOpenObjectFile, kObjectFileNotOpened);
    // The file is opened anew by every reader. A file replaced or changed between two of them
    // would mix the bytes of two projects in one image, so every open must find the file of the
    // first open of the pass.
    PlatformFileId id{};
    if (!PlatformFileIdentity(file, &id)) {
        PlatformCloseFile(file);
        return Fail(run, kStageObjectIdentity, kIdentityUnreadable);
    }
    if (run.objectIdentityTaken && !SameFile(id, run.objectIdentity)) {
        PlatformCloseFile(file);
        return Fail(run, kStageObjectIdentity, kOtherObjectFile);
    }
    run.objectIdentity = id;
    run.objectIdentityTaken = true;
    run.objectFile = file;
    return 0;
}

int CloseObjectFile(LocatorState& run) {
    if (!run.objectFile) return Fail(run, kStageCloseObjectFile, kObjectFileBusy);
    // A close that fails keeps the field taken, so the next open of the pass is refused.
    run.objectFile = PlatformCloseFile(run.objectFile) ? nullptr : kReleasedFile;
    return 0;
}

int ReadObjectTrailer(LocatorState& run) {
    // The first reader of a pass: its open takes the identity that every later open must find.
    run.objectIdentityTaken = false;
    if (OpenObjectFile(run) != 0) return Fail(run, kStageReadObjectTrailer, kObjectOpenFailed);
    if (!PlatformSeekEnd(run.objectFile, &run.objectFileSize)) return Fail(run, kStageReadObjectTrailer, kSeekFailed);
    // A file shorter than its trailer has no place to seek to.
    if (run.objectFileSize < kObjectTrailerBytes ||
        !PlatformSeekFile(run.objectFile, run.objectFileSize - kObjectTrailerBytes))
        return Fail(run, kStageReadObjectTrailer, kSeekFailed);

    ObjectTrailer trailer;
    for (uint32_t* word : {&trailer.segmentCount, &trailer.segmentDataSize, &trailer.segmentTableOffset,
                           &trailer.word3, &trailer.magic}) {
        if (!ReadWord(run, word)) return Fail(run, kStageReadObjectTrailer, kReadFailed);
    }
    run.segmentCount = trailer.segmentCount;
    run.segmentDataSize = trailer.segmentDataSize;
    run.segmentTableOffset = trailer.segmentTableOffset;
    if (trailer.magic != kObjectMagic) return Fail(run, kStageReadObjectTrailer, kBadMagic);

    if (CloseObjectFile(run) != 0) return Fail(run, kStageReadObjectTrailer, kCloseFailed);
    return 0;
}

int ReadSegmentTable(LocatorState& run) {
    // Segments are indexed with 16 bits from here on: a larger table would never be read to its
    // end, so it is refused before anything is allocated for it.
    if (run.segmentCount > kMaxSegments) return Fail(run, kStageReadSegmentTable, kBadSegmentRecord);

    run.segmentsHandle = PlatformAlloc(run.segmentCount * uint32_t(sizeof(Segment)));
    if (!run.segmentsHandle) return Fail(run, kStageReadSegmentTable, kAllocFailed);
    run.segments = static_cast<Segment*>(PlatformLock(run.segmentsHandle));
    if (!run.segments) return Fail(run, kStageReadSegmentTable, kLockFailed);

    if (OpenObjectFile(run) != 0) return Fail(run, kStageReadSegmentTable, kObjectOpenFailed);
    if (!PlatformSeekFile(run.objectFile, run.segmentTableOffset))
        return Fail(run, kStageReadSegmentTable, kSeekFailed);
    for (uint16_t i = 0; i < run.segmentCount; ++i) {
        if (ReadSegmentRecord(run, &run.segments[i]) != 0) return Fail(run, kStageReadSegmentTable, kBadSegmentRecord);
    }
    if (CloseObjectFile(run) != 0) return Fail(run, kStageReadSegmentTable, kCloseFailed);
    return 0;
}

int ReadSegmentRecord(LocatorState& run, Segment* segment) {
    uint8_t bytes[kSegmentRecordBytes];
    if (!ReadExactly(run, bytes, sizeof bytes)) return Fail(run, kStageReadSegmentRecord, kReadFailed);
    const SegmentRecord record = DecodeSegmentRecord(bytes);
    if (record.group >= 4) return Fail(run, kStageReadSegmentRecord, kBadGroup);
    if (record.type >= 11) return Fail(run, kStageReadSegmentRecord, kBadType);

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

int ReadFixupTable(LocatorState& run) {
    if (OpenObjectFile(run) != 0) return Fail(run, kStageReadFixupTable, kObjectOpenFailed);
    run.fixupDataSize = run.segmentTableOffset - run.segmentDataSize;
    // A table that does not lie inside the file cannot be read whole; refusing it here, as the
    // short read it would end in, keeps a broken file from asking for up to 4 GiB of memory.
    if (run.segmentTableOffset < run.segmentDataSize || run.segmentTableOffset > run.objectFileSize)
        return Fail(run, kStageReadFixupTable, kReadFailed);

    run.fixupDataHandle = PlatformAlloc(run.fixupDataSize);
    if (!run.fixupDataHandle) return Fail(run, kStageReadFixupTable, kAllocFailed);
    run.fixupData = static_cast<uint8_t*>(PlatformLock(run.fixupDataHandle));
    if (!run.fixupData) return Fail(run, kStageReadFixupTable, kLockFailed);

    if (!PlatformSeekFile(run.objectFile, run.segmentDataSize)) return Fail(run, kStageReadFixupTable, kSeekFailed);
    if (!ReadExactly(run, run.fixupData, run.fixupDataSize)) return Fail(run, kStageReadFixupTable, kReadFailed);
    if (CloseObjectFile(run) != 0) return Fail(run, kStageReadFixupTable, kCloseFailed);
    return 0;
}

int CheckObjectTables(LocatorState& run) {
    // All sums wrap at 32 bits, as every offset of the file does.
    if (run.segmentTableOffset + kSegmentRecordBytes * run.segmentCount + kObjectTailBytes != run.objectFileSize)
        return Fail(run, kStageCheckObjectTables, kFileSizeMismatch);

    uint32_t sizes = 0;
    for (uint32_t i = 0; i < run.segmentCount; ++i) sizes += run.segments[i].size;
    if (sizes != run.segmentDataSize) return Fail(run, kStageCheckObjectTables, kSegmentSizesMismatch);

    // The segments' bytes lie back to back from offset 0, and so do their fix-up records from the
    // start of the fix-up table, both in table order.
    uint32_t dataBefore = 0, fixupsBefore = 0;
    for (uint32_t i = 0; i < run.segmentCount; ++i) {
        const Segment& s = run.segments[i];
        if (s.fileOffset != dataBefore) return Fail(run, kStageCheckObjectTables, kSegmentBytesGap);
        if (s.fixupOffset != fixupsBefore) return Fail(run, kStageCheckObjectTables, kFixupRecordsGap);
        dataBefore += s.size;
        fixupsBefore += s.fixupSize;
    }
    if (fixupsBefore != run.fixupDataSize) return Fail(run, kStageCheckObjectTables, kFixupSizesMismatch);
    return 0;
}
