// The host side of a complete locate run, and the reader of the images' tails and tables.
#include "locate_run.h"

#include <filesystem>

#include "driver.h"
#include "errors.h"
#include "image_check.h"
#include "image_writer.h"
#include "object_file.h"
#include "locate_host.h"
#include "quorin_control.h"

namespace {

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

    host::LocateRequest request;
    request.basePath = outcome.basePath;
    request.target = setup.target;
    request.areaMode = setup.areaMode;
    request.area4Reserve = setup.area4Reserve;
    request.area8Reserve = setup.area8Reserve;
    request.bpInfoText = setup.bpInfoText;
    request.fwInfoText = setup.fwInfoText;
    request.storeRoot = store;
    size_t asked = 0;
    request.answerDialog = [&](int32_t) {
        ++asked;
        return asked <= setup.dialogAnswers.size() ? setup.dialogAnswers[asked - 1] : 0;
    };
    // The fault is armed and the holdings counted around the library's own work only; the
    // one-pass mode runs the driver's intake and phases and ends the pass as the driver does.
    request.call = [&](const LocatorParams& params) {
        int blocksBefore = PlatformBlocksHeld();
        int filesBefore = PlatformFilesHeld();
        PlatformFaultReset();
        if (setup.fault) PlatformFaultArm(*setup.fault);
        LocatorState run{};  // the one-pass form's own run context
        int32_t result = setup.onePassQueue ? (TakeRunSettings(run, &params) != 0 ? 1 : RunPhases(run, params.result))
                                            : LocaterStart(&params);
        if (setup.onePassQueue) {
            outcome.queue = QueuedPairs(run);
            EndPass(run);
            ClearErrors(run);
        }
        outcome.faultFired = PlatformFaultFired();
        PlatformFaultReset();
        outcome.blocksLeft = PlatformBlocksHeld() - blocksBefore;
        outcome.filesLeft = PlatformFilesHeld() - filesBefore;
        return result;
    };

    const host::LocateOutcome hosted = host::Locate(request);
    if (!hosted.called) throw std::runtime_error("cannot make the target memory block");
    outcome.result = hosted.result;
    outcome.record = hosted.record;
    for (const host::ShownMessage& m : hosted.messages) outcome.messages.push_back({m.number, m.constant, m.packed});
    outcome.dialogs = hosted.dialogs;

    outcome.runExists = FileExists(outcome.basePath + ".RUN");
    outcome.awsExists = FileExists(outcome.basePath + ".AWS");
    // Only files are read: a folder may stand at an image's name.
    if (std::filesystem::is_regular_file(outcome.basePath + ".RUN")) outcome.run = ReadFileBytes(outcome.basePath + ".RUN");
    if (std::filesystem::is_regular_file(outcome.basePath + ".AWS")) outcome.aws = ReadFileBytes(outcome.basePath + ".AWS");
    // Every pair a successful call writes must pass the independent check that `inspect` makes.
    if (outcome.result == 0 && !setup.onePassQueue && outcome.runExists && outcome.awsExists) {
        tool::ImagePair pair;
        std::string problem;
        if (tool::LoadAndCheckImages(outcome.basePath, &pair, &problem) != tool::CheckOutcome::Good)
            ADD_FAILURE() << "inspect refuses the images of a successful run: " << problem;
    }
    return outcome;
}
