// The BP-INFO and FW-INFO blocks. Their contents are the tool's, not the project's: only their
// 20-byte descriptions (sizes, checksums, target address) are read from the store and enter the
// section table, so that placement reserves their room and the images list them.
#include "info_blocks.h"

#include "byte_order.h"
#include "errors.h"
#include "platform.h"
#include "sections.h"
#include "state.h"

namespace {

constexpr int kLineRoom = 32;

// Room for the executable's directory. The tool's own platform caps a module path at 260
// characters; our POSIX hosts may sit deeper.
constexpr size_t kDirectoryRoom = 4096;

constexpr uint8_t kBpInfoType = 11;
constexpr uint8_t kFwInfoType = 9;
constexpr uint8_t kInfoOrigin = 2;
constexpr uint8_t kChunkStreamEncoding = 3;

constexpr int32_t kInfoEntryNotOpened = 83;  // the store or the entry could not be opened
constexpr int32_t kInfoEntryShort = 84;      // the entry delivered another byte count
constexpr int32_t kBpInfoNotRead = 93;
constexpr int32_t kFwInfoNotRead = 33;

int ReadInfo(LocatorState& run, const char* text, const char* blockName, uint32_t count, uint8_t* buffer) {
    uint16_t wanted = uint16_t(count);
    char line1[kLineRoom], line2[kLineRoom], line3[kLineRoom];
    StorixEntry* entry = nullptr;
    int result = 0;
    // A malformed text pushes nothing here: the step's own entry says which block it was.
    if (GetInfoLine1(line1, text, kInfoLineLimit) != 0) {
        GetInfoLine2(line2, text, kInfoLineLimit);  // absent is the same as empty
        if (GetInfoLine3(line3, text, kInfoLineLimit) != 0) {
            entry = OpenInfoEntry(line3, line1, line2, blockName);
            if (!entry) {
                PushError(run, kStageReadInfo, kInfoEntryNotOpened);
            } else if (ReadInfoEntry(entry, buffer, wanted) != wanted) {
                PushError(run, kStageReadInfo, kInfoEntryShort);
            } else {
                result = 1;
            }
        }
    }
    // The store is closed after every attempt, also one that never opened it.
    CloseInfoEntry(entry);
    return result;
}

void FillInfoSection(SectionRecord* section, const uint8_t* block, uint8_t type) {
    section->size = LoadU32(block + 4);
    section->awsSize = LoadU32(block + 8);
    section->rawCrc = LoadU16(block + 12);
    section->awsCrc = LoadU16(block + 14);
    section->address = LoadU32(block + 16);
    section->type = type;
    section->origin = kInfoOrigin;
    section->encoding = kChunkStreamEncoding;
    section->fileOffset = 0;
    section->awsOffset = 0;
    section->firstSegment = -1;  // no segments
}

}  // namespace

int ReadInfoBlocks(LocatorState& run) {
    uint8_t block[kInfoBlockBytes] = {};
    if (ReadBpInfo(run, kInfoBlockBytes, block) == 0) {
        PushError(run, kStageReadInfoBlocks, kBpInfoNotRead);
        return 1;
    }
    SectionRecord* section = LookupSection(run, kFreeSlot);
    if (!section) {
        PushError(run, kStageReadInfoBlocks, kNoSection);
        return 1;
    }
    FillInfoSection(section, block, kBpInfoType);

    if (ReadFwInfo(run, kInfoBlockBytes, block) == 0) {
        PushError(run, kStageReadInfoBlocks, kFwInfoNotRead);
        return 1;
    }
    section = LookupSection(run, kFreeSlot);
    if (!section) {
        PushError(run, kStageReadInfoBlocks, kNoSection);
        return 1;
    }
    FillInfoSection(section, block, kFwInfoType);
    run.fwInfoWord = LoadU16(block + 2);  // the BP-INFO block's word is not used
    run.info3 = 0;
    return 0;
}

int ReadBpInfo(LocatorState& run, uint32_t count, uint8_t* buffer) {
    return ReadInfo(run, run.bpInfoText, "BP-INFO", count, buffer);
}

int ReadFwInfo(LocatorState& run, uint32_t count, uint8_t* buffer) {
    return ReadInfo(run, run.fwInfoText, "FW-INFO", count, buffer);
}

StorixEntry* OpenInfoEntry(const char* line3, const char* line1, const char* line2, const char* blockName) {
    // The store is kept beside the host program. Should the directory be unknown, the store
    // is asked with an empty one and decides (a host may have named the store's root itself).
    char directory[kDirectoryRoom] = {};
    if (PlatformExecutableDirectory(directory, sizeof directory) == 0) directory[0] = '\0';
    if (StorixOpenStore(directory, 1) != 0) return nullptr;

    char key[STORIX_KEY_BYTES] = {};
    char name[STORIX_NAME_BYTES];
    name[0] = '\0';
    if (StorixMakeEntryKey(key, line3, line1, line2, "", blockName, "", 0) != 0) return nullptr;
    StorixKeyToEntryName(key, name);  // a name it could not make opens no entry
    return StorixOpenEntry(name);
}

uint32_t ReadInfoEntry(StorixEntry* entry, uint8_t* buffer, uint32_t count) {
    uint32_t delivered = 0;
    entry->ops->Read(entry, buffer, count, &delivered);  // only the count delivered matters
    return delivered == count ? count : 0;
}

void CloseInfoEntry(StorixEntry* entry) {
    StorixReleaseEntry(entry, 1);
    StorixCloseStore(0);
}

// Line 1 runs from the start to a newline below the limit; an empty one is absent. Only the
// newline ends it: a NUL is copied like any other character.
int GetInfoLine1(char* line, const char* text, int limit) {
    for (int pos = 0; pos < limit && pos < kInfoTextBytes; ++pos) {
        if (text[pos] == '\n') {
            line[pos] = '\0';
            return pos;
        }
        line[pos] = text[pos];
    }
    line[0] = '\0';
    return 0;
}

// Line 2 runs from after the first newline to the next, which must lie within the text and
// within the limit; otherwise line 2 is empty.
int GetInfoLine2(char* line, const char* text, int limit) {
    int start = 0;
    while (start < kInfoTextBytes && text[start] != '\n') ++start;
    ++start;
    for (int pos = start; pos < kInfoTextBytes && pos - start < limit; ++pos) {
        if (text[pos] == '\n') {
            line[pos - start] = '\0';
            return pos - start;
        }
        line[pos - start] = text[pos];
    }
    line[0] = '\0';
    return 0;
}

// Line 3 starts after the second newline, or after the first when there is only one, and runs
// to the NUL, newlines included. A start past the text, a missing NUL or a NUL at the start
// leave it absent.
int GetInfoLine3(char* line, const char* text, int limit) {
    int start = 0;
    for (int search = 0; search < 2; ++search) {
        for (int pos = start; pos < kInfoTextBytes; ++pos) {
            if (text[pos] == '\n') {
                start = pos + 1;
                break;
            }
        }
    }
    for (int pos = start; pos < kInfoTextBytes && pos - start < limit; ++pos) {
        if (text[pos] == '\0') {
            if (pos == start) break;
            line[pos - start] = '\0';
            return pos - start;
        }
        line[pos - start] = text[pos];
    }
    line[0] = '\0';
    return 0;
}
