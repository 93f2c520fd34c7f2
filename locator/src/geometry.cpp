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

uint32_t RoundUpToGranularity(uint32_t value) { return RoundUp(value, ctx.granularity); }

int ReadTargetGeometry(MemoryHandle handle) {
    if (!handle) {
        PushError(kStageGeometry, kNoTargetBlock);
        return 1;
    }
    const auto* block = static_cast<const uint8_t*>(PlatformLock(handle));
    if (!block) {
        PushError(kStageGeometry, kLockFailed);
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
    ctx.memoryLimit = memoryTop > kBankBase ? memoryTop - kBankBase : 0;
    ctx.area4Records = ctx.area4RecordsDropped ? ctx.area4Reserve : area4Records;
    ctx.area8Records = ctx.area8RecordsDropped ? ctx.area8Reserve : area8Records;
    if (ctx.area4Reserve >= area4End) {
        PushError(kStageGeometry, kArea4ReserveTooLarge);
        return 1;
    }
    if (area8End != 0 && ctx.area8Reserve >= area8End) {
        PushError(kStageGeometry, kArea8ReserveTooLarge);
        return 1;
    }
    ctx.area4Size = UsableAreaSize(area4End, ctx.area4Records, ctx.area4Reserve);
    ctx.area8Size = UsableAreaSize(area8End, ctx.area8Records, ctx.area8Reserve);
    ctx.area4Align = area4Align;
    ctx.area8Align = area8Align;
    ctx.bankBase = kBankBase;

    uint32_t startBank4 = 0, startBank8 = 0;
    if (GetFWHoleStartbank(&startBank4, &startBank8) == 0) {
        PushError(kStageGeometry, kHoleStartBankQueryFailed);
        return 1;
    }
    uint32_t bankSize = 0, projectPages = 0, codePages = 0;
    if (GetFWEMSInfo(&bankSize, &projectPages, &codePages) == 0) {
        PushError(kStageGeometry, kEmsInfoQueryFailed);
        return 1;
    }
    ctx.bankSize = bankSize;
    uint32_t projectFirst = 0, projectLast = 0;
    if (GetFWHoleEMSProjektierung(&projectFirst, &projectLast) == 0) {
        PushError(kStageGeometry, kProjectWindowQueryFailed);
        return 1;
    }
    uint32_t codeFirst = 0, codeLast = 0;
    if (GetFWHoleEMSCode(&codeFirst, &codeLast) == 0) {
        PushError(kStageGeometry, kCodeWindowQueryFailed);
        return 1;
    }
    ctx.projectWindowBase = projectFirst * 16;
    ctx.projectWindowSize = WindowSize(projectFirst, projectLast);
    ctx.codeWindowBase = codeFirst * 16;
    ctx.codeWindowSize = WindowSize(codeFirst, codeLast);
    ctx.projectPagesPerWindow = projectPages & 0xFFFF;
    ctx.codePagesPerWindow = codePages & 0xFFFF;

    if (sectionLimit == 1) {
        ctx.maxSections = 8;
    } else if (sectionLimit == 2) {
        ctx.maxSections = 32;
    } else {
        PushError(kStageGeometry, kBadSectionLimit);
        return 1;
    }

    ctx.targetArea = ctx.areaMode;
    if (ctx.areaMode == 2) {
        if (areaSelect == 0) return 1;  // only the driver's entry is queued
        ctx.targetArea = uint16_t(areaSelect);
    }
    // Placement divides by the alignment unit of every area it uses; a unit of 0 makes the block
    // unusable. A device without area 8 may leave that unit 0 as long as area 8 is not targeted,
    // and a target area that is none of 4, 8 and 12 is left for placement to refuse.
    const bool usesArea4 = ctx.targetArea == kArea4 || ctx.targetArea == kBothAreas;
    const bool usesArea8 = ctx.targetArea == kArea8 || ctx.targetArea == kBothAreas;
    if ((usesArea4 && ctx.area4Align == 0) || (usesArea8 && ctx.area8Align == 0)) {
        PushError(kStageGeometry, kZeroAlignment);
        return 1;
    }
    return 0;
}
