// Reads the target's memory description and the host's target queries into the run context,
// anew at every pass; the sizes of the two storage areas leave room for the device's data records.
#include "geometry.h"

#include <algorithm>

#include "byte_order.h"
#include "errors.h"
#include "quorin.h"
#include "state.h"

namespace {
// The step's own codes; the four query failures are shown as a failure of the host's services.
constexpr int32_t kNoTargetBlock = 0;
constexpr int32_t kArea4ReserveTooLarge = 2;
constexpr int32_t kArea8ReserveTooLarge = 3;
constexpr int32_t kHoleStartBankQueryFailed = 4;
constexpr int32_t kEmsInfoQueryFailed = 5;
constexpr int32_t kProjectWindowQueryFailed = 6;
constexpr int32_t kCodeWindowQueryFailed = 7;
constexpr int32_t kZeroAlignment = 94;
constexpr int32_t kBadSectionLimit = 98;

// Bytes left of an area once its records (or the reserve, if larger) are set aside. Records or a
// reserve larger than the area leave nothing, never a wrapped size.
uint32_t UsableAreaSize(uint32_t end, uint32_t records, uint32_t reserve) {
    uint32_t taken = std::max(records, reserve);
    return taken >= end ? 0 : end - taken;
}

uint32_t WindowSize(uint32_t first, uint32_t last) { return (last - first + 1) * 16; }
}  // namespace

uint32_t RoundUpToGranularity(const LocatorState& run, uint32_t value) { return RoundUp(value, run.granularity); }

int ReadTargetGeometry(LocatorState& run, MemoryHandle handle) {
    if (!handle) {
        PushError(run, kStageGeometry, kNoTargetBlock);
        return 1;
    }
    const auto* block = static_cast<const uint8_t*>(PlatformLock(handle));
    if (!block) {
        PushError(run, kStageGeometry, kLockFailed);
        return 1;
    }
    // The block is read field by field and the lock given back before any result is reported.
    const uint32_t memoryTop = LoadU32(block + 0);
    const uint32_t area4End = LoadU32(block + 4);
    const uint32_t area8End = LoadU32(block + 8);
    const uint32_t area4Records = LoadU32(block + 12);
    const uint32_t area8Records = LoadU32(block + 16);
    const uint32_t area4Align = LoadU32(block + 20);
    const uint32_t area8Align = LoadU32(block + 24);
    const int16_t sectionLimit = int16_t(LoadU16(block + 30));
    const int16_t areaSelect = int16_t(LoadU16(block + 34));
    PlatformUnlock(handle);

    // A target whose memory ends below 1 MiB has no room above it: nothing fits, rather than a
    // wrapped limit of nearly 4 GiB under which everything would.
    run.memoryLimit = memoryTop > kBankBase ? memoryTop - kBankBase : 0;
    run.area4Records = run.area4RecordsDropped ? run.area4Reserve : area4Records;
    run.area8Records = run.area8RecordsDropped ? run.area8Reserve : area8Records;
    if (run.area4Reserve >= area4End) {
        PushError(run, kStageGeometry, kArea4ReserveTooLarge);
        return 1;
    }
    if (area8End != 0 && run.area8Reserve >= area8End) {
        PushError(run, kStageGeometry, kArea8ReserveTooLarge);
        return 1;
    }
    run.area4Size = UsableAreaSize(area4End, run.area4Records, run.area4Reserve);
    run.area8Size = UsableAreaSize(area8End, run.area8Records, run.area8Reserve);
    run.area4Align = area4Align;
    run.area8Align = area8Align;
    run.bankBase = kBankBase;

    uint32_t startBank4 = 0, startBank8 = 0;
    if (GetFWHoleStartbank(&startBank4, &startBank8) == 0) {
        PushError(run, kStageGeometry, kHoleStartBankQueryFailed);
        return 1;
    }
    uint32_t bankSize = 0, projectPages = 0, codePages = 0;
    if (GetFWEMSInfo(&bankSize, &projectPages, &codePages) == 0) {
        PushError(run, kStageGeometry, kEmsInfoQueryFailed);
        return 1;
    }
    run.bankSize = bankSize;
    uint32_t projectFirst = 0, projectLast = 0;
    if (GetFWHoleEMSProjektierung(&projectFirst, &projectLast) == 0) {
        PushError(run, kStageGeometry, kProjectWindowQueryFailed);
        return 1;
    }
    uint32_t codeFirst = 0, codeLast = 0;
    if (GetFWHoleEMSCode(&codeFirst, &codeLast) == 0) {
        PushError(run, kStageGeometry, kCodeWindowQueryFailed);
        return 1;
    }
    run.projectWindowBase = projectFirst * 16;
    run.projectWindowSize = WindowSize(projectFirst, projectLast);
    run.codeWindowBase = codeFirst * 16;
    run.codeWindowSize = WindowSize(codeFirst, codeLast);
    run.projectPagesPerWindow = projectPages & 0xFFFF;
    run.codePagesPerWindow = codePages & 0xFFFF;

    if (sectionLimit == 1) {
        run.maxSections = 8;
    } else if (sectionLimit == 2) {
        run.maxSections = 32;
    } else {
        PushError(run, kStageGeometry, kBadSectionLimit);
        return 1;
    }

    run.targetArea = run.areaMode;
    if (run.areaMode == 2) {
        if (areaSelect == 0) return 1;  // only the driver's entry is queued
        run.targetArea = uint16_t(areaSelect);
    }
    // Placement divides by the alignment unit of every area it uses; a unit of 0 makes the block
    // unusable. A device without area 8 may leave that unit 0 as long as area 8 is not targeted,
    // and a target area that is none of 4, 8 and 12 is left for placement to refuse.
    const bool usesArea4 = run.targetArea == kArea4 || run.targetArea == kBothAreas;
    const bool usesArea8 = run.targetArea == kArea8 || run.targetArea == kBothAreas;
    if ((usesArea4 && run.area4Align == 0) || (usesArea8 && run.area8Align == 0)) {
        PushError(run, kStageGeometry, kZeroAlignment);
        return 1;
    }
    return 0;
}
