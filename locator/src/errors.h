// The error queue: every failing step pushes a (stage, code) pair, and the first pair of a pass
// decides the message shown to the user and the result of the call.
#pragma once
#include <cstdint>

struct LocatorState;

// Which step pushed an entry: every pushing step has a stage of its own. The phases push with
// theirs behind the entries of the step that failed.
enum Stage : int32_t {
    kStageGeometry = 1,                // ReadTargetGeometry
    kStageWriteChunks = 2,             // WriteChunks
    kStageFillResult = 3,
    kStageReadInputs = 4,              // the phases
    kStagePrepareLayout = 5,
    kStagePlaceLeadSection = 6,
    kStageReadInfoBlocks = 7,
    kStageWriteImages = 8,             // also the release's close of an image
    kStageWriteSegments = 9,
    kStageBuildSections = 10,
    kStageCountGroupStarts = 12,
    kStageGroupSegments = 13,
    kStageChooseGranularity = 14,
    kStageSearchGranularity = 16,
    kStagePlaceSections = 17,
    kStageAssignSegmentAddresses = 18,
    kStagePlaceHeaders = 20,
    kStageAssignAddresses = 21,
    kStageWriteSectionTables = 22,
    kStageAllocSectionTable = 23,
    kStageWriteLeadSection = 24,
    kStageAllocRelocTable = 25,
    kStageCollectSegmentRelocs = 26,
    kStagePlaceLeadSegments = 27,
    kStageClearLeadFixups = 28,
    kStageReadFixupTable = 29,
    kStageReadSegmentTable = 30,
    kStageAssignRelocPages = 30,       // shares the number of its code in the lead section's table
    kStageObjectIdentity = 31,         // the identity check of every open of the object file
    kStageReadSegmentRecord = 32,
    kStageCheckObjectTables = 33,
    kStageCloseObjectFile = 34,
    kStageOpenObjectFile = 35,
    kStageCreateRunFile = 36,
    kStageCreateAwsFile = 37,
    kStageReadObjectTrailer = 39,
    kStageReadInfo = 40,               // one info block from the store
    kStageApplyFixups = 42,
    kStageAssignOffsetsOneArea = 43,
    kStageAssignOffsetsBothAreas = 44,
    kStageRunSettings = 45,            // the caller's parameters
    kStagePlaceHeadersOneArea = 46,
    kStagePlaceHeadersBothAreas = 47,
    kStageCollectLeadRelocs = 48,
    kStageCollectRelocs = 49,
    kStageReadSegmentBytes = 51,
    kStageWriteAwsSegment = 52,
    kStageWriteAwsChunks = 53,
    kStageWriteRunSegment = 56,
    kStageFinishImages = 57,           // the pass end's flush and renames
};

// Codes that mean the same whichever step pushes them.
enum SharedCode : int32_t {
    kWriteFailed = 1,              // a file write failed or wrote fewer bytes than asked
    kNoSection = 9,                // a section a step needs does not exist, or no free slot is left
    kNoSegment = 39,               // a segment index lies outside the segment table
    kDoesNotFit = 47,              // the project does not fit into the data-record areas
    kOverMemoryLimit = 48,         // the sections do not fit below the target's memory limit
    kSegmentAddressesFailed = 52,  // giving the segments of a section their addresses failed
    kSeekFailed = 58,
    kAllocFailed = 60,             // allocating a movable memory block failed
    kLockFailed = 61,              // locking a movable memory block failed
    kObjectOpenFailed = 64,        // a reader could not open the object file
    kReadFailed = 65,              // a file read failed or returned fewer bytes than asked
    kCloseFailed = 66,
    kArea4Full = 99,
    kArea8Full = 100,
};

constexpr uint32_t PackError(int32_t stage, int32_t code) {
    return (uint32_t(stage) & 0xFFFF) << 16 | (uint32_t(code) & 0xFFFF);
}
constexpr int32_t ErrorStage(uint32_t packed) { return int32_t(packed >> 16); }
constexpr int32_t ErrorCode(uint32_t packed) { return int32_t(packed & 0xFFFF); }

void PushError(LocatorState& run, int32_t stage, int32_t code);
uint32_t PopError(LocatorState& run);  // the oldest entry, packed; 0 when the queue is empty
int ClearErrors(LocatorState& run);
int IsAreaOverflow(uint32_t packed);
int MapResult(uint32_t packed);
int32_t MessageNumber(uint32_t packed);  // 6000 to 6007, by code
int ShowError(uint32_t packed);
