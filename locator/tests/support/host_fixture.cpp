// The scripted host and the file helpers of the locator tests.
#include "host_fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#if defined(_WIN32)
#include <process.h>
#endif

#include "byte_order.h"
#include "driver.h"
#include "platform.h"
#include "storix_control.h"

// Gives each test a fresh run context, a host that answers from a script, and throwaway files.
// SetUp resets the state and registers two handlers, which reach the fixture through their user
// pointer and append what they are asked to messages and dialogs. The test runs the locator and
// then reads those lists, or the queue in the run context. TearDown frees the target handle and
// resets the same services again.
std::vector<Pair> QueuedPairs(const LocatorState& run) {
    std::vector<Pair> pairs;
    for (int i = 0; i < run.errorCount; ++i) pairs.emplace_back(run.errorQueue[i].stage, run.errorQueue[i].code);
    return pairs;
}

TempDir::TempDir() {
#if defined(_WIN32)
    // No mkdtemp here: the first fresh name that can be created is ours.
    static unsigned serial = 0;
    auto base = std::filesystem::temp_directory_path();
    // create_directory returns false for a folder that already exists, so a taken name just moves
    // on to the next serial. The static serial lets a second TempDir of this process start past
    // the names already tried.
    for (int attempt = 0; attempt < 1000 && path_.empty(); ++attempt) {
        auto candidate = base / ("locator-test-" + std::to_string(_getpid()) + "-" + std::to_string(serial++));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) path_ = candidate.string();
    }
    if (path_.empty()) throw std::runtime_error("cannot make a temporary folder");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / "locator-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable copy, and the string's
    // range leaves out the terminator.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = buffer.data();
#endif
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Read-only files made by tests must not keep the folder alive.
    for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ignored))
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::vector<uint8_t> ReadFileBytes(const std::string& path) {
    // In one read: byte by byte, images of a few MiB take long under the sanitizers.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    // A file that cannot be opened reads as empty; a test that must tell the two apart has to ask
    // FileExists.
    if (!in) return {};
    // Opened at its end, the stream's position is the file size. tellg gives -1 on failure, which
    // unclamped would become an enormous size_t.
    std::vector<uint8_t> bytes(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
    bytes.resize(size_t(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

TargetMemoryParams DefaultTargetParams() {
    TargetMemoryParams p{};
    p.memoryTop = 0x200000;
    p.area4End = 0x80000;
    p.area8End = 0x40000;
    p.area4Align = 16;
    p.area8Align = 16;
    p.sectionLimit = 2;
    p.areaSelect = 4;
    return p;
}

// Stores each field at a fixed offset instead of copying the struct: seven 32-bit words at 0 to
// 24, then four 16-bit ones at 28 to 34, 36 bytes in all. The caller owns the block; TearDown
// frees it if the test keeps it in targetHandle.
MemoryHandle MakeTargetHandle(const TargetMemoryParams& params) {
    MemoryHandle handle = PlatformAlloc(sizeof(TargetMemoryParams));
    auto* bytes = static_cast<uint8_t*>(PlatformLock(handle));
    const uint32_t words[] = {params.memoryTop, params.area4End, params.area8End, params.area4Records,
                              params.area8Records, params.area4Align, params.area8Align};
    for (int i = 0; i < 7; ++i) StoreU32(bytes + 4 * i, words[i]);
    StoreU16(bytes + 28, params.unused28);
    StoreU16(bytes + 30, uint16_t(params.sectionLimit));
    StoreU16(bytes + 32, params.unused32);
    StoreU16(bytes + 34, uint16_t(params.areaSelect));
    PlatformUnlock(handle);
    return handle;
}

void LocatorTest::SetUp() {
    run = LocatorState{};  // also when a test starts itself over
    QuorinReset();
    StorixReset();
    PlatformFaultReset();
    QuorinSetMessageHandler(
        [](void* user, int32_t number, int32_t constant, uint32_t packed) {
            static_cast<LocatorTest*>(user)->messages.push_back({number, constant, packed});
        },
        this);
    QuorinSetDialogHandler(
        [](void* user, int32_t mask) -> int32_t {
            auto* self = static_cast<LocatorTest*>(user);
            self->dialogs.push_back(mask);
            // This question is already recorded, so dialogs.size() is its number counted from 1.
            // With dialogAnswers {4}, the first question returns 4; the second finds 1 < 2 and
            // returns 0.
            if (self->dialogAnswers.size() < self->dialogs.size()) return 0;
            return self->dialogAnswers[self->dialogs.size() - 1];
        },
        this);
}

void LocatorTest::TearDown() {
    if (targetHandle) targetHandle = PlatformFree(targetHandle);
    QuorinReset();
    StorixReset();
    PlatformFaultReset();
}
