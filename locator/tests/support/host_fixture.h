// What most locator tests need: a run context of their own, a scripted host (target answers, recorded
// messages and dialogs), a TargetMemoryParams handle, and a temporary project folder.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "locator.h"
#include "quorin_control.h"
#include "state.h"

using Pair = std::pair<int32_t, int32_t>;  // (stage, code)

// The queue as it stands, oldest first, without popping it.
std::vector<Pair> QueuedPairs(const LocatorState& run);

// A folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<uint8_t> ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);

// A target description that fits ordinary test projects: 1 MiB of banked memory, area 4 of
// 512 KiB and area 8 of 256 KiB, alignment 16, at most 32 sections.
TargetMemoryParams DefaultTargetParams();
// A movable-memory block holding the 36 bytes of params, as a host makes it.
MemoryHandle MakeTargetHandle(const TargetMemoryParams& params);

struct ShownMessage {
    int32_t number;
    int32_t constant;
    uint32_t packed;
};

class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The messages the host was asked to show, and the dialogs it was asked, in order.
    std::vector<ShownMessage> messages;
    std::vector<int32_t> dialogs;
    // Answers the dialog gives, in order; declined (0) once they run out.
    std::vector<int32_t> dialogAnswers;

    MemoryHandle targetHandle = nullptr;

    // The test's own run context, as fresh as a freshly loaded library's.
    LocatorState run{};
};
