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
    // 0 ready, 60 allocation failed, 61 lock failed.
    int32_t Take(uint32_t size) {
        handle = PlatformAlloc(size > 0 ? size : 1);
        if (!handle) return 60;
        bytes = static_cast<uint8_t*>(PlatformLock(handle));
        if (!bytes) return 61;
        return 0;
    }
};

bool AppendBytes(FileHandle file, const uint8_t* bytes, uint32_t count) {
    uint32_t written = 0;
    return PlatformWriteFile(file, bytes, count, &written) != 0 && written == count;
}

// Reads, fixes up and writes segment j of section p into both images. On failure the entries of
// the failing piece are queued, followed by (stage, 40 to 43) for read, fix-up, RUN, AWS.
int WriteOneSegment(uint8_t* buffer, SectionRecord& p, int j, int32_t stage) {
    Segment* s = SegmentAt(j);
    if (!s) {
        PushError(51, 39);
        PushError(stage, 40);
        return 1;
    }
    if (ReadSegmentBytes(buffer, *s) != 0) {
        PushError(stage, 40);
        return 1;
    }
    if (ApplyFixups(buffer, *s) != 0) {
        PushError(stage, 41);
        return 1;
    }
    if (WriteRunSegment(buffer, *s, p, j) != 0) {
        PushError(stage, 42);
        return 1;
    }
    if (WriteAwsSegment(buffer, *s, p, j) != 0) {
        PushError(stage, 43);
        return 1;
    }
    return 0;
}

// Every segment of p, first to last, through the shared buffer.
int WriteSectionSegments(uint8_t* buffer, SectionRecord& p, int32_t stage) {
    p.rawCrc = 0xFFFF;
    for (int j = p.firstSegment; j <= p.lastSegment; ++j)
        if (WriteOneSegment(buffer, p, j, stage) != 0) return 1;
    return 0;
}

}  // namespace

namespace {
// Creates one image under a fresh temporary name beside its final name, shared with nobody. The
// image at the final name is not touched before the pass has succeeded (FinishImages).
int CreateImage(FileHandle& file, char* temporary, const char* extension, int32_t stage, int32_t alreadyOpenCode) {
    if (file) {
        PushError(stage, alreadyOpenCode);
        return 1;
    }
    char name[kFileNameBytes];
    MakeFileName(name, ctx.basePath, extension);
    file = PlatformCreateTemporary(name, temporary, kTemporaryNameBytes);
    if (!file) {
        temporary[0] = '\0';
        PushError(stage, 79);
        return 1;
    }
    return 0;
}

// Stage of the pass end's flush and renames; both report their failure as a file access (6004).
constexpr int32_t kFinishStage = 57;
constexpr int32_t kFlushFailed = 1;    // a write that never reached stable storage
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
int ReplaceImages() {
    char runName[kFileNameBytes], awsName[kFileNameBytes];
    MakeFileName(runName, ctx.basePath, "RUN");
    MakeFileName(awsName, ctx.basePath, "AWS");
    char kept[kTemporaryNameBytes] = "";
    int keeping = PlatformKeepFile(awsName, kept, sizeof kept);
    if (keeping == 0) {
        PushError(kFinishStage, kRenameFailed);
        return 1;
    }
    if (keeping != 1) kept[0] = '\0';
    if (!PlatformReplaceFile(ctx.awsTemporary, awsName)) {
        PushError(kFinishStage, kRenameFailed);
        RemoveTemporary(kept);
        return 1;
    }
    ctx.awsTemporary[0] = '\0';
    if (!PlatformReplaceFile(ctx.runTemporary, runName)) {
        PushError(kFinishStage, kRenameFailed);
        // Should even that fail, the old AWS stays under its temporary name for a person to find.
        if (kept[0]) PlatformReplaceFile(kept, awsName);
        else PlatformRemoveFile(awsName);
        return 1;
    }
    ctx.runTemporary[0] = '\0';
    RemoveTemporary(kept);
    PlatformFlushFolder(runName);
    return 0;
}
}  // namespace

int CreateRunFile() { return CreateImage(ctx.runFile, ctx.runTemporary, "RUN", 36, 78); }
int CreateAwsFile() { return CreateImage(ctx.awsFile, ctx.awsTemporary, "AWS", 37, 82); }

int FlushImages() {
    if (!PlatformFlushFile(ctx.runFile) || !PlatformFlushFile(ctx.awsFile)) {
        PushError(kFinishStage, kFlushFailed);
        return 1;
    }
    return 0;
}

int FinishImages() {
    // Runs after the release has closed both images: any failure of the pass, a failed close
    // included, is in the queue by now.
    int outcome = 0;
    if (ctx.errorCount == 0 && ctx.runTemporary[0] && ctx.awsTemporary[0]) outcome = ReplaceImages();
    RemoveTemporary(ctx.runTemporary);
    RemoveTemporary(ctx.awsTemporary);
    return outcome;
}

int ReadSegmentBytes(uint8_t* buffer, const Segment& s) {
    // The object file is opened and closed around every segment, as every reader does.
    if (OpenObjectFile() != 0) {
        PushError(51, 64);
        return 1;
    }
    if (!PlatformSeekFile(ctx.objectFile, s.fileOffset)) {
        PushError(51, 58);
        return 1;
    }
    uint32_t delivered = 0;
    if (!PlatformReadFile(ctx.objectFile, buffer, s.size, &delivered) || delivered != s.size) {
        PushError(51, 65);
        return 1;
    }
    if (CloseObjectFile() != 0) {
        PushError(51, 66);
        return 1;
    }
    return 0;
}

int WriteRunSegment(const uint8_t* buffer, const Segment& s, SectionRecord& p, int j) {
    if (!ctx.runFile) {
        PushError(56, 44);
        return 1;
    }
    if (j == p.firstSegment) {
        uint32_t end = 0;
        if (!PlatformSeekEnd(ctx.runFile, &end)) {
            PushError(56, 58);
            return 1;
        }
        p.runOffset = end;
    }
    if (s.size > 0 && !AppendBytes(ctx.runFile, buffer, s.size)) {
        PushError(56, 1);
        return 1;
    }
    return 0;
}

int WriteAwsSegment(const uint8_t* buffer, const Segment& s, SectionRecord& p, int j) {
    if (WriteAwsChunks(buffer, s, p, j) != 0) {
        PushError(52, 97);
        return 1;
    }
    return 0;
}

int WriteAwsChunks(const uint8_t* buffer, const Segment& s, SectionRecord& p, int j) {
    uint16_t rawCrc = p.rawCrc;
    uint16_t awsCrc = p.awsCrc;
    uint32_t written = 0;
    uint32_t start = 0;
    if (WriteChunks(buffer, s.size, ctx.awsFile, rawCrc, awsCrc, written, start) != 0) {
        PushError(53, 23);
        return 1;
    }
    p.awsCrc = awsCrc;
    p.awsSize += written;
    p.rawCrc = rawCrc;
    p.encoding = 3;
    if (j == p.firstSegment) p.awsOffset = start;
    return 0;
}

int WriteChunks(const uint8_t* bytes, uint32_t size, FileHandle aws, uint16_t& rawCrc, uint16_t& awsCrc,
                uint32_t& written, uint32_t& start) {
    WorkBuffer chunk;
    int32_t taken = chunk.Take(kChunkBufferBytes);
    if (taken != 0) {
        PushError(2, taken);
        return 1;
    }
    uint32_t end = 0;
    if (!PlatformSeekEnd(aws, &end)) {
        PushError(2, 58);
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
            PushError(2, 1);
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

int WriteLeadSection() {
    SectionRecord* lead = LookupSection(kFirstOfType5);
    if (!lead) return 0;
    uint32_t largest = 0;
    for (int j = lead->firstSegment; j <= lead->lastSegment; ++j)
        if (const Segment* s = SegmentAt(j); s && s->size > largest) largest = s->size;
    WorkBuffer buffer;
    if (buffer.Take(largest) != 0) {
        PushError(24, 60);
        return 1;
    }
    return WriteSectionSegments(buffer.bytes, *lead, 24);
}

int WriteSegments() {
    if (!LookupSection(0)) {
        PushError(9, 9);
        return 1;
    }
    if (!SegmentAt(0)) {
        PushError(9, 39);
        return 1;
    }
    WorkBuffer buffer;
    int32_t taken = buffer.Take(LargestSegmentSize());
    if (taken != 0) {
        PushError(9, taken);
        return 1;
    }
    int count = SectionCount();
    for (int i = 0; i < count; ++i) {
        SectionRecord* p = LookupSection(i);
        // Type 5 belongs to the lead section's writer, which has written the first of them.
        if (p->origin != 4 || p->type == 5) continue;
        if (WriteSectionSegments(buffer.bytes, *p, 9) != 0) return 1;
    }
    return 0;
}

int WriteSectionTables() {
    uint32_t runTable = 0;
    uint32_t awsTable = 0;
    if (!PlatformSeekEnd(ctx.runFile, &runTable) || !PlatformSeekEnd(ctx.awsFile, &awsTable)) {
        PushError(22, 58);
        return 1;
    }
    int count = SectionCount();
    uint8_t record[kSectionRecordBytes];
    for (int i = 0; i < count; ++i) {
        StoreSectionRecord(record, ctx.sections[i]);
        if (!AppendBytes(ctx.runFile, record, kSectionRecordBytes) ||
            !AppendBytes(ctx.awsFile, record, kSectionRecordBytes)) {
            PushError(22, 1);
            return 1;
        }
    }
    uint8_t tail[kFileTailBytes];
    FileTail t{runTable, uint16_t(count), ctx.areaMode, ctx.fwInfoWord, ctx.info3};
    StoreFileTail(tail, t);
    if (!AppendBytes(ctx.runFile, tail, kFileTailBytes)) {
        PushError(22, 1);
        return 1;
    }
    t.tableOffset = awsTable;
    StoreFileTail(tail, t);
    if (!AppendBytes(ctx.awsFile, tail, kFileTailBytes)) {
        PushError(22, 1);
        return 1;
    }
    return 0;
}
