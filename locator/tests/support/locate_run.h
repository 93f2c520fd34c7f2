// One complete locate run as a host makes it, for end-to-end tests, the tools' tests and the
// hardening work: write the object file and the two store entries into a folder, make the
// target handle, call LocaterStart, and hand back the result, what the host was asked, and both
// images as bytes. Also a strict reader of the images' tails and section tables.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "image_writer.h"
#include "locate_host.h"
#include "locator.h"
#include "platform.h"
#include "project_builder.h"
#include "storix_control.h"

struct LocateSetup {
    fudbuild::Project project;
    fudbuild::Damage damage;  // default: a sound object file
    TargetMemoryParams target = DefaultTargetParams();
    uint8_t areaMode = 4;
    uint32_t area4Reserve = 0;
    uint32_t area8Reserve = 0;
    // The info texts and the entries they name; an entry left out is not written to the store.
    std::string bpInfoText = "PROJ\nCFG\nBP";
    std::string fwInfoText = "PROJ\nCFG\nFW";
    std::optional<StorixInfoBlock> bpInfo = StorixInfoBlock{0, 0x200, 0x120, 0x1111, 0x2222, 0x300000, 0};
    std::optional<StorixInfoBlock> fwInfo = StorixInfoBlock{0x5A5A, 0x400, 0x180, 0x3333, 0x4444, 0x310000, 0};
    // Answers of the delete-records dialog, in order; declined (0) once they run out.
    std::vector<int32_t> dialogAnswers;
    // Armed right before LocaterStart, with the operation counts reset, so `nth` counts the
    // run's own operations only.
    std::optional<PlatformFault> fault;
    std::string baseName = "proj";  // the project's files are <folder>/<baseName>.FUD, .RUN, .AWS
    // Instead of LocaterStart: set the run settings as it does and run one pass's phases in the
    // driver's order, handing back the whole queue before it is released and reported.
    bool onePassQueue = false;
};

struct LocateOutcome {
    int32_t result = -1;  // what LocaterStart returned; onePassQueue: 0 for an empty queue, else 1
    // The caller's record, filled with kUntouched before the call: a failed run leaves it so.
    LocatorResult record{};
    std::vector<ShownMessage> messages;
    std::vector<int32_t> dialogs;  // area masks offered, in order
    std::string basePath;
    bool runExists = false;
    bool awsExists = false;
    std::vector<uint8_t> run;  // <base>.RUN and <base>.AWS as they stand after the call
    std::vector<uint8_t> aws;
    std::vector<Pair> queue;  // onePassQueue only: the pass's queue, oldest first
    bool faultFired = false;
    int blocksLeft = 0;  // memory blocks and files the call left held (should be 0)
    int filesLeft = 0;
};

constexpr int32_t kUntouched = host::LocateOutcome::kUntouched;

// Runs the whole call in `folder` through the host harness, which takes over quorin's message
// and dialog handlers and the store root for the call and leaves the defaults behind; the
// one-pass form has a run context of its own.
LocateOutcome LocateRun(const LocateSetup& setup, const std::string& folder);

// A strict reading of one image from its end: the tail, then the table it locates.
using ImageTable = ImageTableOf<SectionRecord>;
inline ImageTable ReadImageTable(const std::vector<uint8_t>& image) {
    return ReadImageTable<SectionRecord>(image.data(), image.size());
}
