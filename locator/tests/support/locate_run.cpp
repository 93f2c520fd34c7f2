// The host side of a complete locate run, and the reader of the images' tails and tables.
#include "locate_run.h"

#include <filesystem>

#include "driver.h"
#include "errors.h"
#include "image_writer.h"
#include "object_file.h"
#include "quorin_control.h"

namespace {

struct Recorder {
    LocateOutcome* outcome;
    const std::vector<int32_t>* answers;
};

void WriteStoreEntry(const std::string& root, const std::string& text, const char* blockName,
                     const StorixInfoBlock& block) {
    if (StorixWriteEntryForText(root.c_str(), text.c_str(), blockName, &block) != 0)
        throw std::runtime_error(std::string("cannot write the store entry ") + blockName + ": " + StorixLastProblem());
}

}  // namespace

LocateOutcome LocateRun(const LocateSetup& setup, const std::string& folder) {
    LocateOutcome outcome;
    outcome.basePath = folder + "/" + setup.baseName;
    std::string error;
    if (!fudbuild::WriteFileAtomically(outcome.basePath + ".FUD", fudbuild::BuildObjectFile(setup.project, setup.damage),
                                       &error))
        throw std::runtime_error("cannot write the object file: " + error);

    std::string store = folder + "/store";
    std::filesystem::create_directories(store);
    if (setup.bpInfo) WriteStoreEntry(store, setup.bpInfoText, "BP-INFO", *setup.bpInfo);
    if (setup.fwInfo) WriteStoreEntry(store, setup.fwInfoText, "FW-INFO", *setup.fwInfo);
    StorixSetRoot(store.c_str());

    Recorder recorder{&outcome, &setup.dialogAnswers};
    QuorinSetMessageHandler(
        [](void* user, int32_t number, int32_t constant, uint32_t packed) {
            static_cast<Recorder*>(user)->outcome->messages.push_back({number, constant, packed});
        },
        &recorder);
    QuorinSetDialogHandler(
        [](void* user, int32_t mask) -> int32_t {
            auto* r = static_cast<Recorder*>(user);
            r->outcome->dialogs.push_back(mask);
            size_t asked = r->outcome->dialogs.size();
            return asked <= r->answers->size() ? (*r->answers)[asked - 1] : 0;
        },
        &recorder);

    MemoryHandle handle = MakeTargetHandle(setup.target);
    outcome.record = {kUntouched, kUntouched, kUntouched};
    LocatorParams params{};
    params.basePath = outcome.basePath.c_str();
    params.area4Reserve = setup.area4Reserve;
    params.area8Reserve = setup.area8Reserve;
    params.areaMode = setup.areaMode;
    params.result = &outcome.record;
    params.bpInfoText = setup.bpInfoText.c_str();
    params.targetMemory = &handle;
    params.fwInfoText = setup.fwInfoText.c_str();

    int blocksBefore = PlatformBlocksHeld();
    int filesBefore = PlatformFilesHeld();
    PlatformFaultReset();
    if (setup.fault) PlatformFaultArm(*setup.fault);
    LocatorState run{};  // the one-pass form's own run context
    outcome.result = setup.onePassQueue ? (TakeRunSettings(run, &params) != 0 ? 1 : RunPhases(run, params.result))
                                        : LocaterStart(&params);
    outcome.queue = setup.onePassQueue ? QueuedPairs(run) : std::vector<Pair>{};
    if (setup.onePassQueue) {
        EndPass(run);
        ClearErrors(run);
    }
    outcome.faultFired = PlatformFaultFired();
    PlatformFaultReset();
    outcome.blocksLeft = PlatformBlocksHeld() - blocksBefore;
    outcome.filesLeft = PlatformFilesHeld() - filesBefore;

    PlatformFree(handle);
    QuorinSetMessageHandler(nullptr, nullptr);
    QuorinSetDialogHandler(nullptr, nullptr);
    StorixSetRoot(nullptr);

    outcome.runExists = FileExists(outcome.basePath + ".RUN");
    outcome.awsExists = FileExists(outcome.basePath + ".AWS");
    // Only files are read: a folder may stand at an image's name.
    if (std::filesystem::is_regular_file(outcome.basePath + ".RUN")) outcome.run = ReadFileBytes(outcome.basePath + ".RUN");
    if (std::filesystem::is_regular_file(outcome.basePath + ".AWS")) outcome.aws = ReadFileBytes(outcome.basePath + ".AWS");
    return outcome;
}

ImageTable ReadImageTable(const std::vector<uint8_t>& image) {
    ImageTable table;
    if (image.size() < kFileTailBytes) {
        table.problem = "shorter than its tail";
        return table;
    }
    table.tail = LoadFileTail(image.data() + image.size() - kFileTailBytes);
    uint64_t tableBytes = uint64_t(table.tail.sectionCount) * kSectionRecordBytes;
    if (uint64_t(table.tail.tableOffset) + tableBytes + kFileTailBytes != image.size()) {
        table.problem = "the tail's table does not end where the tail begins";
        return table;
    }
    for (uint32_t i = 0; i < table.tail.sectionCount; ++i)
        table.records.push_back(LoadSectionRecord(image.data() + table.tail.tableOffset + i * kSectionRecordBytes));
    table.ok = true;
    return table;
}
