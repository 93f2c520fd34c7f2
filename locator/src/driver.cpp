// Entry points and the spine of a locate run: take the caller's parameters, run passes of three
// phases until the run succeeds, fails for good, or the user lets data records go and it runs
// again. The phase tables below are the whole pipeline in order.
#include "driver.h"

#include <cstdint>
#include <cstring>
#include <span>

#include "errors.h"
#include "geometry.h"
#include "grouping.h"
#include "image_writer.h"
#include "info_blocks.h"
#include "lead_section.h"
#include "object_file.h"
#include "placement.h"
#include "quorin.h"
#include "relocation.h"
#include "sections.h"
#include "state.h"

namespace {
// Codes of the parameter intake and of the result record.
constexpr int32_t kNoBasePath = 89;
constexpr int32_t kNoInfoTextOrTarget = 90;
constexpr int32_t kNoResult = 91;
constexpr int32_t kNoHeaderSection = 63;  // none of the lead, the type-10 block and FW-INFO

constexpr Step kReadInputs[] = {
    {"ReadTargetGeometry", 10, [](LocatorState& run) { return ReadTargetGeometry(run, run.targetParamsHandle); }},
    {"ReadObjectTrailer", 11, ReadObjectTrailer},
    {"ReadSegmentTable", 12, ReadSegmentTable},
    {"ReadFixupTable", 25, ReadFixupTable},
    {"AllocSectionTable", 13, AllocSectionTable},
};

constexpr Step kPrepareLayout[] = {
    {"ReadInfoBlocks", 14, ReadInfoBlocks},
    {"GroupSegments", 15, GroupSegments},
    {"BuildSections", 16, BuildSections},
    {"SortSections", 17, SortSections},
    {"CreateRunFile", 17, CreateRunFile},
    {"CreateAwsFile", 19, CreateAwsFile},
    {"AllocRelocTable", 20, AllocRelocTable},
    {"PlaceLeadSection", 26, PlaceLeadSection},
    {"PlaceHeaders", 21, PlaceHeaders},
    {"ChooseGranularity", 22, ChooseGranularity},
    {"CollectRelocs", 34, CollectRelocs},
    {"SortRelocsByAddress", 35, SortRelocsByAddress},
    {"AssignRelocPages", 30, AssignRelocPages},
    {"SortRelocsByIndex", 31, SortRelocsByIndex},
};

constexpr Step kWriteImages[] = {
    {"WriteSegments", 36, WriteSegments},
    {"AssignAddresses", 37, AssignAddresses},
    {"WriteSectionTables", 38, WriteSectionTables},
    {"FlushImages", 1, FlushImages},
};

// A bounded copy that pads with NULs and leaves a longer text unterminated.
void CopyBounded(char* to, const char* from, size_t size) {
    size_t length = strnlen(from, size);
    std::memcpy(to, from, length);
    std::memset(to + length, 0, size - length);
}

// The images of a pass replace the earlier ones only when the whole pass succeeded, its closes
// included; otherwise its temporaries go and the earlier images stay as they were.
int RunPass(LocatorState& run, LocatorResult* result) {
    RunPhases(run, result);
    EndPass(run);
    return ReportErrors(run);
}

int FailParameters(LocatorState& run) {
    ReleaseRun(run);
    return ReportErrors(run);
}

// What a run adds on top of the caller's reserve for the area's own bookkeeping.
constexpr uint32_t kArea4ReserveExtra = 0x10000;
constexpr uint32_t kArea8ReserveExtra = 0x20000;

// The caller's reserve with the run's own part; a sum beyond 32 bits stays at the largest
// reserve rather than wrapping to a small one, so the geometry refuses it as too large.
uint32_t ReserveWithExtra(uint32_t reserve, uint32_t extra) {
    if (reserve == 0) return 0;
    const uint64_t sum = uint64_t(reserve) + extra;
    return sum > UINT32_MAX ? UINT32_MAX : uint32_t(sum);
}
}  // namespace

int RunSteps(LocatorState& run, int32_t stage, std::span<const Step> steps) {
    for (const Step& step : steps) {
        if (step.perform(run) != 0) {
            PushError(run, stage, step.code);
            return 1;
        }
    }
    return 0;
}

int RunPhases(LocatorState& run, LocatorResult* result) {
    if (ReadInputs(run) == 0 && CheckObjectTables(run) == 0 && PrepareLayout(run) == 0 && WriteImages(run) == 0) {
        FillResult(run, result);  // a failure here shows only through its entry
    }
    return run.errorCount == 0 ? 0 : 1;
}

void EndPass(LocatorState& run) {
    ReleaseRun(run);
    FinishImages(run);
}

int ReadInputs(LocatorState& run) { return RunSteps(run, kStageReadInputs, kReadInputs); }
int PrepareLayout(LocatorState& run) { return RunSteps(run, kStagePrepareLayout, kPrepareLayout); }
int WriteImages(LocatorState& run) { return RunSteps(run, kStageWriteImages, kWriteImages); }

int FillResult(LocatorState& run, LocatorResult* result) {
    // The lead section, else the type-10 block, else FW-INFO: the last header section.
    const SectionRecord* last = LookupSection(run, -5);
    if (!last) last = LookupSection(run, -10);
    if (!last) last = LookupSection(run, -9);
    if (!last) {
        PushError(run, kStageFillResult, kNoHeaderSection);
        return 1;
    }
    uint32_t align = last->area == kArea4 ? run.area4Align : run.area8Align;
    uint32_t headerBytes = RoundUp(last->areaOffset + last->awsSize, align);

    if (!LookupSection(run, 0)) {
        PushError(run, kStageFillResult, kNoSection);
        return 1;
    }
    uint32_t sectionBytes = 0;
    for (int i = 0; i < SectionCount(run); ++i) {
        const SectionRecord* s = LookupSection(run, i);
        if (s->type == 1 || s->type == 2 || s->type == 4) sectionBytes += AreaSpan(s->awsSize);
    }

    result->headerBytes = int32_t(headerBytes);
    result->sectionBytes = int32_t(sectionBytes);
    switch (run.targetArea) {
        case kArea4: result->freeBytes = int32_t(run.area4Size - headerBytes - sectionBytes); break;
        case kArea8: result->freeBytes = int32_t(run.area8Size - headerBytes - sectionBytes); break;
        case kBothAreas:
            result->freeBytes = int32_t(run.area4Size + run.area8Size - headerBytes - sectionBytes - kAreaHeaderBytes);
            break;
        default: break;  // left as the caller set it
    }
    return 0;
}

int ReleaseRun(LocatorState& run) {
    for (MemoryHandle* handle : {&run.fixupDataHandle, &run.relocsHandle, &run.segmentsHandle, &run.sectionsHandle}) {
        if (*handle) {
            PlatformUnlock(*handle);
            *handle = PlatformFree(*handle);
        }
    }
    run.relocOrder = nullptr;  // lives in the relocation table's block
    run.relocByAddress = nullptr;
    run.objectIdentityTaken = false;  // the next pass takes the object file's identity anew
    for (FileHandle* file : {&run.objectFile, &run.awsFile, &run.runFile}) {
        if (!*file) continue;
        // A close is tried once: the handle is gone even when the close fails. An image whose
        // close fails may not hold all that was written to it, so the run must not count as a
        // success; the object file is only read, and its close stays unreported.
        if (*file != kReleasedFile && !PlatformCloseFile(*file) && file != &run.objectFile)
            PushError(run, kStageWriteImages, kCloseFailed);
        *file = nullptr;
    }
    return 0;
}

int AskDeleteRecords(LocatorState& run) {
    int32_t mask = 0;
    if ((run.areaMode & kArea4) && run.area4Records > run.area4Reserve) mask |= kArea4;
    if ((run.areaMode & kArea8) && run.area8Records > run.area8Reserve) mask |= kArea8;
    if (mask == 0) return 0;

    int32_t answer = DlgDeleteDatensatz(mask) & 0xFF;
    int agreed = 0;
    if (mask & answer & kArea4) {
        run.area4RecordsDropped = 1;
        agreed = 1;
    }
    if (mask & answer & kArea8) {
        run.area8RecordsDropped = 1;
        agreed = 1;
    }
    return agreed;
}

int ReportErrors(LocatorState& run) {
    uint32_t first = PopError(run);
    if (first == 0) return 0;
    ClearErrors(run);
    if (IsAreaOverflow(first) && AskDeleteRecords(run)) return 9;
    ShowError(first);
    return MapResult(first);
}

int TakeRunSettings(LocatorState& run, const LocatorParams* params) {
    if (!params || !params->basePath) {
        PushError(run, kStageRunSettings, kNoBasePath);
        return 1;
    }
    CopyBounded(run.basePath, params->basePath, sizeof run.basePath);
    if (!params->bpInfoText || !params->fwInfoText) {
        PushError(run, kStageRunSettings, kNoInfoTextOrTarget);
        return 1;
    }
    CopyBounded(run.bpInfoText, params->bpInfoText, sizeof run.bpInfoText);
    CopyBounded(run.fwInfoText, params->fwInfoText, sizeof run.fwInfoText);
    if (!params->targetMemory) {
        PushError(run, kStageRunSettings, kNoInfoTextOrTarget);
        return 1;
    }
    run.targetParamsHandle = *params->targetMemory;
    if (!params->result) {
        PushError(run, kStageRunSettings, kNoResult);
        return 1;
    }
    run.areaMode = params->areaMode;
    run.area4Reserve = ReserveWithExtra(params->area4Reserve, kArea4ReserveExtra);
    run.area8Reserve = ReserveWithExtra(params->area8Reserve, kArea8ReserveExtra);
    run.area8RecordsDropped = 0;
    run.area4RecordsDropped = 0;
    return 0;
}

extern "C" {

int32_t LOCATOR_CALL SyncVersion(int32_t hostVersion) {
    return hostVersion >= 3000 ? 6000 : -3000;
}

int32_t LOCATOR_CALL LocaterStart(const LocatorParams* params) {
    // The one run context of the loaded library; every step of the call works on it.
    static LocatorState run;
    if (TakeRunSettings(run, params) != 0) return FailParameters(run);
    int outcome;
    do {
        outcome = RunPass(run, params->result);
    } while (outcome == 9);
    return outcome;
}

}  // extern "C"
