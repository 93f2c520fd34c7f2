// The image writer. Both images are only ever appended to: every position is taken as the current
// end of its file, nothing is read back, and both checksums of a section are built while its
// segments are written. One buffer of the largest segment serves all segments of a step, one
// chunk buffer all chunks of a segment; no section is ever held whole.
#include "image_writer.h"

#include "byte_order.h"
#include "chunk_coder.h"
#include "crc16.h"
#include "errors.h"
#include "object_file.h"
#include "relocation.h"
#include "sections.h"

namespace {

// One segment's write failed while (stage's code) reading its bytes, applying its fix-ups,
// writing it to RUN, writing it to AWS.
constexpr int32_t kSegmentReadFailed = 40;
constexpr int32_t kSegmentFixupFailed = 41;
constexpr int32_t kSegmentRunFailed = 42;
constexpr int32_t kSegmentAwsFailed = 43;
constexpr int32_t kChunksFailed = 23;
constexpr int32_t kNoRunFile = 44;
constexpr int32_t kAwsChunksFailed = 97;
constexpr int32_t kRunAlreadyOpen = 78;
constexpr int32_t kImageNotCreated = 79;
constexpr int32_t kAwsAlreadyOpen = 82;

// A movable block for one step's working bytes. A block of zero bytes cannot be locked, so an
// all-empty segment set still gets one byte rather than a memory failure it never had.
struct WorkBuffer {
    MemoryHandle handle = nullptr;
    uint8_t* bytes = nullptr;
    ~WorkBuffer() {
        if (handle) {
            PlatformUnlock(handle);
            PlatformFree(handle);
        }
    }
    // 0 ready, else kAllocFailed or kLockFailed.
    int32_t Take(uint32_t size) {
        handle = PlatformAlloc(size > 0 ? size : 1);
        if (!handle) return kAllocFailed;
        bytes = static_cast<uint8_t*>(PlatformLock(handle));
        if (!bytes) return kLockFailed;
        return 0;
    }
};

bool AppendBytes(FileHandle file, const uint8_t* bytes, uint32_t count) {
    uint32_t written = 0;
    return PlatformWriteFile(file, bytes, count, &written) != 0 && written == count;
}

// Reads, fixes up and writes segment j of section p into both images. On failure the entries of
// the failing piece are queued, followed by (stage, 40 to 43) for read, fix-up, RUN, AWS.
int WriteOneSegment(LocatorState& run, uint8_t* buffer, SectionRecord& p, int j, int32_t stage) {
    Segment* s = SegmentAt(run, j);
    if (!s) {
        PushError(run, kStageReadSegmentBytes, kNoSegment);
        PushError(run, stage, kSegmentReadFailed);
        return 1;
    }
    if (ReadSegmentBytes(run, buffer, *s) != 0) {
        PushError(run, stage, kSegmentReadFailed);
        return 1;
    }
    if (ApplyFixups(run, buffer, *s) != 0) {
        PushError(run, stage, kSegmentFixupFailed);
        return 1;
    }
    if (WriteRunSegment(run, buffer, *s, p, j) != 0) {
        PushError(run, stage, kSegmentRunFailed);
        return 1;
    }
    if (WriteAwsSegment(run, buffer, *s, p, j) != 0) {
        PushError(run, stage, kSegmentAwsFailed);
        return 1;
    }
    return 0;
}

// Every segment of p, first to last, through the shared buffer.
int WriteSectionSegments(LocatorState& run, uint8_t* buffer, SectionRecord& p, int32_t stage) {
    p.rawCrc = 0xFFFF;
    for (int j = p.firstSegment; j <= p.lastSegment; ++j)
        if (WriteOneSegment(run, buffer, p, j, stage) != 0) return 1;
    return 0;
}

// Creates one image under a fresh temporary name beside its final name, shared with nobody. The
// image at the final name is not touched before the pass has succeeded (FinishImages).
int CreateImage(LocatorState& run, FileHandle& file, char* temporary, const char* extension, int32_t stage,
                int32_t alreadyOpenCode) {
    if (file) {
        PushError(run, stage, alreadyOpenCode);
        return 1;
    }
    char name[kFileNameBytes];
    MakeFileName(name, run.basePath, extension);
    file = PlatformCreateTemporary(name, temporary, kTemporaryNameBytes);
    if (!file) {
        temporary[0] = '\0';
        PushError(run, stage, kImageNotCreated);
        return 1;
    }
    return 0;
}

// The pass end's flush and renames both report their failure as a file access (6004).
constexpr int32_t kFlushFailed = kWriteFailed;  // a write that never reached stable storage
constexpr int32_t kRenameFailed = 79;  // the images could not be put in place

void RemoveTemporary(char* temporary) {
    // A temporary that cannot be removed is left unlocked: the next run on this base removes it.
    if (temporary[0]) PlatformRemoveFile(temporary);
    temporary[0] = '\0';
}

// Puts both temporaries in place. AWS goes first and RUN last, so that a RUN of this pass is only
// ever seen next to the AWS of this pass, except for a crash between the two renames, which
// leaves the new AWS beside the old RUN (tools' inspect reports that pair as inconsistent). The
// old AWS is kept under a temporary name until RUN is in place, so that a failed rename of RUN
// puts the old AWS back and the earlier pair stays whole.
int ReplaceImages(LocatorState& run) {
    char runName[kFileNameBytes], awsName[kFileNameBytes];
    MakeFileName(runName, run.basePath, "RUN");
    MakeFileName(awsName, run.basePath, "AWS");
    char kept[kTemporaryNameBytes] = "";
    int keeping = PlatformKeepFile(awsName, kept, sizeof kept);
    if (keeping == 0) {
        PushError(run, kStageFinishImages, kRenameFailed);
        return 1;
    }
    if (keeping != 1) kept[0] = '\0';
    if (!PlatformReplaceFile(run.awsTemporary, awsName)) {
        PushError(run, kStageFinishImages, kRenameFailed);
        RemoveTemporary(kept);
        return 1;
    }
    run.awsTemporary[0] = '\0';
    if (!PlatformReplaceFile(run.runTemporary, runName)) {
        PushError(run, kStageFinishImages, kRenameFailed);
        // Should even that fail, the old AWS stays under its temporary name for a person to find.
        if (kept[0]) PlatformReplaceFile(kept, awsName);
        else PlatformRemoveFile(awsName);
        return 1;
    }
    run.runTemporary[0] = '\0';
    RemoveTemporary(kept);
    PlatformFlushFolder(runName);
    return 0;
}
}  // namespace

int CreateRunFile(LocatorState& run) {
    return CreateImage(run, run.runFile, run.runTemporary, "RUN", kStageCreateRunFile, kRunAlreadyOpen);
}
int CreateAwsFile(LocatorState& run) {
    return CreateImage(run, run.awsFile, run.awsTemporary, "AWS", kStageCreateAwsFile, kAwsAlreadyOpen);
}

int FlushImages(LocatorState& run) {
    if (!PlatformFlushFile(run.runFile) || !PlatformFlushFile(run.awsFile)) {
        PushError(run, kStageFinishImages, kFlushFailed);
        return 1;
    }
    return 0;
}

int FinishImages(LocatorState& run) {
    // Runs after the release has closed both images: any failure of the pass, a failed close
    // included, is in the queue by now.
    int outcome = 0;
    if (run.errorCount == 0 && run.runTemporary[0] && run.awsTemporary[0]) outcome = ReplaceImages(run);
    RemoveTemporary(run.runTemporary);
    RemoveTemporary(run.awsTemporary);
    return outcome;
}

int ReadSegmentBytes(LocatorState& run, uint8_t* buffer, const Segment& s) {
    // The object file is opened and closed around every segment, as every reader does.
    if (OpenObjectFile(run) != 0) {
        PushError(run, kStageReadSegmentBytes, kObjectOpenFailed);
        return 1;
    }
    if (!PlatformSeekFile(run.objectFile, s.fileOffset)) {
        PushError(run, kStageReadSegmentBytes, kSeekFailed);
        return 1;
    }
    uint32_t delivered = 0;
    if (!PlatformReadFile(run.objectFile, buffer, s.size, &delivered) || delivered != s.size) {
        PushError(run, kStageReadSegmentBytes, kReadFailed);
        return 1;
    }
    if (CloseObjectFile(run) != 0) {
        PushError(run, kStageReadSegmentBytes, kCloseFailed);
        return 1;
    }
    return 0;
}

int WriteRunSegment(LocatorState& run, const uint8_t* buffer, const Segment& s, SectionRecord& p, int j) {
    if (!run.runFile) {
        PushError(run, kStageWriteRunSegment, kNoRunFile);
        return 1;
    }
    if (j == p.firstSegment) {
        uint32_t end = 0;
        if (!PlatformSeekEnd(run.runFile, &end)) {
            PushError(run, kStageWriteRunSegment, kSeekFailed);
            return 1;
        }
        p.runOffset = end;
    }
    if (s.size > 0 && !AppendBytes(run.runFile, buffer, s.size)) {
        PushError(run, kStageWriteRunSegment, kWriteFailed);
        return 1;
    }
    return 0;
}

int WriteAwsSegment(LocatorState& run, const uint8_t* buffer, const Segment& s, SectionRecord& p, int j) {
    if (WriteAwsChunks(run, buffer, s, p, j) != 0) {
        PushError(run, kStageWriteAwsSegment, kAwsChunksFailed);
        return 1;
    }
    return 0;
}

int WriteAwsChunks(LocatorState& run, const uint8_t* buffer, const Segment& s, SectionRecord& p, int j) {
    uint16_t rawCrc = p.rawCrc;
    uint16_t awsCrc = p.awsCrc;
    uint32_t written = 0;
    uint32_t start = 0;
    if (WriteChunks(run, buffer, s.size, run.awsFile, rawCrc, awsCrc, written, start) != 0) {
        PushError(run, kStageWriteAwsChunks, kChunksFailed);
        return 1;
    }
    p.awsCrc = awsCrc;
    p.awsSize += written;
    p.rawCrc = rawCrc;
    p.encoding = 3;
    if (j == p.firstSegment) p.awsOffset = start;
    return 0;
}

int WriteChunks(LocatorState& run, const uint8_t* bytes, uint32_t size, FileHandle aws, uint16_t& rawCrc,
                uint16_t& awsCrc, uint32_t& written, uint32_t& start) {
    WorkBuffer chunk;
    int32_t taken = chunk.Take(kChunkBufferBytes);
    if (taken != 0) {
        PushError(run, kStageWriteChunks, taken);
        return 1;
    }
    uint32_t end = 0;
    if (!PlatformSeekEnd(aws, &end)) {
        PushError(run, kStageWriteChunks, kSeekFailed);
        return 1;
    }
    // The raw checksum covers the whole segment before any chunk is made.
    uint16_t raw = Crc16Block(bytes, size, rawCrc);
    uint16_t packed = awsCrc;
    uint32_t total = 0;
    for (uint32_t consumed = 0; consumed < size;) {
        uint32_t piece = size - consumed < kChunkPieceLimit ? size - consumed : kChunkPieceLimit;
        uint32_t n = PackChunk(bytes + consumed, uint16_t(piece), chunk.bytes);
        packed = Crc16Block(chunk.bytes, n, packed);
        total += n;
        if (!AppendBytes(aws, chunk.bytes, n)) {
            PushError(run, kStageWriteChunks, kWriteFailed);
            return 1;
        }
        consumed += piece;
    }
    rawCrc = raw;
    awsCrc = packed;
    written = total;
    start = end;
    return 0;
}

int WriteLeadSection(LocatorState& run) {
    SectionRecord* lead = LookupSection(run, kFirstOfType5);
    if (!lead) return 0;
    uint32_t largest = 0;
    for (int j = lead->firstSegment; j <= lead->lastSegment; ++j)
        if (const Segment* s = SegmentAt(run, j); s && s->size > largest) largest = s->size;
    WorkBuffer buffer;
    if (buffer.Take(largest) != 0) {
        PushError(run, kStageWriteLeadSection, kAllocFailed);
        return 1;
    }
    return WriteSectionSegments(run, buffer.bytes, *lead, kStageWriteLeadSection);
}

int WriteSegments(LocatorState& run) {
    if (!LookupSection(run, 0)) {
        PushError(run, kStageWriteSegments, kNoSection);
        return 1;
    }
    if (!SegmentAt(run, 0)) {
        PushError(run, kStageWriteSegments, kNoSegment);
        return 1;
    }
    WorkBuffer buffer;
    int32_t taken = buffer.Take(LargestSegmentSize(run));
    if (taken != 0) {
        PushError(run, kStageWriteSegments, taken);
        return 1;
    }
    int count = SectionCount(run);
    for (int i = 0; i < count; ++i) {
        SectionRecord* p = LookupSection(run, i);
        // Type 5 belongs to the lead section's writer, which has written the first of them.
        if (p->origin != 4 || p->type == 5) continue;
        if (WriteSectionSegments(run, buffer.bytes, *p, kStageWriteSegments) != 0) return 1;
    }
    return 0;
}

int WriteSectionTables(LocatorState& run) {
    uint32_t runTable = 0;
    uint32_t awsTable = 0;
    if (!PlatformSeekEnd(run.runFile, &runTable) || !PlatformSeekEnd(run.awsFile, &awsTable)) {
        PushError(run, kStageWriteSectionTables, kSeekFailed);
        return 1;
    }
    int count = SectionCount(run);
    uint8_t record[kSectionRecordBytes];
    for (int i = 0; i < count; ++i) {
        StoreSectionRecord(record, run.sections[i]);
        if (!AppendBytes(run.runFile, record, kSectionRecordBytes) ||
            !AppendBytes(run.awsFile, record, kSectionRecordBytes)) {
            PushError(run, kStageWriteSectionTables, kWriteFailed);
            return 1;
        }
    }
    uint8_t tail[kFileTailBytes];
    FileTail t{runTable, uint16_t(count), run.areaMode, run.fwInfoWord, run.info3};
    StoreFileTail(tail, t);
    if (!AppendBytes(run.runFile, tail, kFileTailBytes)) {
        PushError(run, kStageWriteSectionTables, kWriteFailed);
        return 1;
    }
    t.tableOffset = awsTable;
    StoreFileTail(tail, t);
    if (!AppendBytes(run.awsFile, tail, kFileTailBytes)) {
        PushError(run, kStageWriteSectionTables, kWriteFailed);
        return 1;
    }
    return 0;
}
