// The platform layer's promises that the locator relies on: no sharing, read-only refusal, regular
// files only, replacing creation, zero-byte blocks, the executable's directory, and fault injection.
#include "platform.h"

#include <sys/stat.h>

#include <cstring>

#include "host_fixture.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#else
#include <unistd.h>
#endif

namespace {
#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// GoogleTest builds a new fixture object for each test, so each gets its own TempDir and file
// names cannot collide between tests.
class Platform : public LocatorTest {
protected:
    TempDir dir;
};

TEST_F(Platform, AnOpenFileIsNotSharedWithASecondOpener) {
    WriteFileBytes(dir.file("a.FUD"), {1, 2, 3});
    FileHandle first = PlatformOpenFile(dir.file("a.FUD").c_str());
    ASSERT_NE(first, nullptr);
    // Both attempts run while first is still open and must give null, so neither leaves a handle
    // to close.
    EXPECT_EQ(PlatformOpenFile(dir.file("a.FUD").c_str()), nullptr);
    EXPECT_EQ(PlatformCreateFile(dir.file("a.FUD").c_str()), nullptr);
    EXPECT_EQ(PlatformCloseFile(first), 1);
    // Looked at once the first opener is gone: on Windows nobody else may even read a held file.
    EXPECT_EQ(ReadFileBytes(dir.file("a.FUD")).size(), 3u) << "a refused create must not truncate";
    // Opening again shows that the hold ended with the close and that the two refused attempts
    // left no hold of their own.
    FileHandle again = PlatformOpenFile(dir.file("a.FUD").c_str());
    EXPECT_NE(again, nullptr);
    PlatformCloseFile(again);
}

TEST_F(Platform, AReadOnlyFileIsRefusedEvenForRoot) {
    WriteFileBytes(dir.file("ro.FUD"), {1});
    // Root may open a file for writing whatever its mode bits say, so the refusal cannot rest on
    // the system's open call failing: the missing write permission itself has to count.
    chmod(dir.file("ro.FUD").c_str(), 0444);
    EXPECT_EQ(PlatformOpenFile(dir.file("ro.FUD").c_str()), nullptr);
    EXPECT_EQ(PlatformCreateFile(dir.file("ro.FUD").c_str()), nullptr);
    EXPECT_EQ(PlatformOpenFile(dir.file("missing.FUD").c_str()), nullptr);
    // Refused opens must leave the count of held files untouched, or later leak checks would be
    // off.
    EXPECT_EQ(PlatformFilesHeld(), 0);
}

#if !defined(_WIN32)
// What lies under a project's name is outside input: only a regular file is taken, at once and
// without waiting on it, and nothing is created through a link.
TEST_F(Platform, OnlyARegularFileIsTakenAndNoLinkIsCreatedThrough) {
    const std::string fifo = dir.file("fifo.FUD"), folder = dir.file("folder.FUD"), device = dir.file("null.FUD");
    // A blocking one-way open of a fifo waits for the other end. Nobody opens it here, so an
    // implementation that waits would hang this test instead of failing it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    // The link's target is a character device, so opening must judge what the link leads to, not
    // just whether the path is a link.
    ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
    for (const std::string& name : {fifo, folder, device}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(PlatformOpenFile(name.c_str()), nullptr);
        EXPECT_EQ(PlatformCreateFile(name.c_str()), nullptr);
    }

    // A link to a project's file may be read through (build trees link their outputs), but a
    // create through it would replace what it points to.
    WriteFileBytes(dir.file("real.FUD"), {1, 2, 3});
    ASSERT_EQ(symlink(dir.file("real.FUD").c_str(), dir.file("link.FUD").c_str()), 0);
    FileHandle read = PlatformOpenFile(dir.file("link.FUD").c_str());
    EXPECT_NE(read, nullptr);
    PlatformCloseFile(read);
    // The reader is already closed, so this refusal comes from the link and not from the file
    // being held.
    EXPECT_EQ(PlatformCreateFile(dir.file("link.FUD").c_str()), nullptr);
    EXPECT_EQ(ReadFileBytes(dir.file("real.FUD")), std::vector<uint8_t>({1, 2, 3}));
    EXPECT_EQ(PlatformFilesHeld(), 0);
}
#else
TEST_F(Platform, ADeviceNameIsNoFile) {
    // Windows itself opens this name successfully as the null device, so a refusal requires
    // looking at what kind of object was opened.
    EXPECT_EQ(PlatformOpenFile("NUL"), nullptr);
    EXPECT_EQ(PlatformCreateFile("NUL"), nullptr);
    EXPECT_EQ(PlatformFilesHeld(), 0);
}
#endif

TEST_F(Platform, CreateReplacesAndFilesReadWriteSeek) {
    // The old content is longer than the six bytes written later, so a create that failed to empty
    // the file would show in the end position and in the final bytes.
    WriteFileBytes(dir.file("x.RUN"), std::vector<uint8_t>(100, 7));
    FileHandle file = PlatformCreateFile(dir.file("x.RUN").c_str());
    ASSERT_NE(file, nullptr);
    // Starts at a nonzero value so that a call which never stores the end cannot pass for an empty
    // file.
    uint32_t end = 99;
    EXPECT_EQ(PlatformSeekEnd(file, &end), 1);
    EXPECT_EQ(end, 0u);
    uint32_t done = 0;
    EXPECT_EQ(PlatformWriteFile(file, "abcdef", 6, &done), 1);
    EXPECT_EQ(done, 6u);
    // Offsets count from the start of the file: position 2 of 6 leaves four bytes for the read of
    // 8 below.
    EXPECT_EQ(PlatformSeekFile(file, 2), 1);
    char buffer[8] = {};
    // A short read still returns 1, so a caller that needs all its bytes must compare done with
    // the size it asked for.
    EXPECT_EQ(PlatformReadFile(file, buffer, 8, &done), 1);
    EXPECT_EQ(done, 4u) << "a read at the end delivers what is there";
    EXPECT_EQ(std::memcmp(buffer, "cdef", 4), 0);
    EXPECT_EQ(PlatformCloseFile(file), 1);
    EXPECT_EQ(ReadFileBytes(dir.file("x.RUN")), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e', 'f'}));
}

TEST_F(Platform, MovableBlocksAreZeroedAndAZeroByteBlockCannotBeLocked) {
    MemoryHandle empty = PlatformAlloc(0);
    ASSERT_NE(empty, nullptr);
    // Null from a lock does not mean that the allocation failed: the handle is real and still has
    // to be freed.
    EXPECT_EQ(PlatformLock(empty), nullptr);
    EXPECT_EQ(PlatformFree(empty), nullptr);

    MemoryHandle block = PlatformAlloc(64);
    auto* bytes = static_cast<uint8_t*>(PlatformLock(block));
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(bytes[i], 0);
    // Here 0 is the normal result of releasing the single lock, unlike the file calls, where 0
    // reports failure.
    EXPECT_EQ(PlatformUnlock(block), 0);
    EXPECT_EQ(PlatformFree(block), nullptr);
    EXPECT_EQ(PlatformBlocksHeld(), 0);
}

TEST_F(Platform, TheExecutableDirectoryEndsInASeparator) {
    char buffer[4096];
    // The length leaves out the terminator, so length - 1 is the last character, and the buffer
    // can go straight to stat.
    size_t length = PlatformExecutableDirectory(buffer, sizeof buffer);
    ASSERT_GT(length, 0u);
    EXPECT_EQ(buffer[length - 1], kSeparator);
    struct stat st;
    EXPECT_EQ(stat(buffer, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(PlatformExecutableDirectory(buffer, 2), 0u) << "too small a buffer";
}

TEST_F(Platform, FaultInjectionFailsExactlyTheChosenOperation) {
    WriteFileBytes(dir.file("f.bin"), std::vector<uint8_t>(10, 1));
    // Fails the second allocation only: the first and third succeed. The refused call is counted
    // too, which gives 3 below.
    PlatformFaultArm({PlatformOp::Alloc, 2, false});
    MemoryHandle a = PlatformAlloc(4);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(PlatformAlloc(4), nullptr);
    EXPECT_TRUE(PlatformFaultFired());
    MemoryHandle c = PlatformAlloc(4);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(PlatformOpCount(PlatformOp::Alloc), 3u);
    PlatformFree(a);
    PlatformFree(c);

    // With the last member true the read itself succeeds and only done reveals the loss, 9 of the
    // 10 bytes.
    PlatformFaultArm({PlatformOp::Read, 1, true});
    FileHandle file = PlatformOpenFile(dir.file("f.bin").c_str());
    uint8_t buffer[10];
    uint32_t done = 0;
    EXPECT_EQ(PlatformReadFile(file, buffer, 10, &done), 1);
    EXPECT_EQ(done, 9u) << "a short read delivers one byte less";

    // The count so far plus one picks the very next close as the one to fail.
    PlatformFaultArm({PlatformOp::Close, PlatformOpCount(PlatformOp::Close) + 1, false});
    EXPECT_EQ(PlatformCloseFile(file), 0);
    EXPECT_EQ(PlatformFilesHeld(), 0) << "a failed close still releases the handle, once";
    FileHandle again = PlatformOpenFile(dir.file("f.bin").c_str());
    EXPECT_NE(again, nullptr) << "the file is no longer held";
    PlatformCloseFile(again);
}

#if defined(_WIN32)
// The other program: this test program itself, started on this case alone by the test below. It
// holds the file named in LOCATOR_HOLD_FILE until its standard input ends.
TEST(PlatformHolder, DISABLED_HoldsTheNamedFileUntilItsInputEnds) {
    // The variable is set only by the parent test, so an ordinary run would fail here; the
    // DISABLED_ prefix keeps this case out of such runs.
    const char* name = std::getenv("LOCATOR_HOLD_FILE");
    ASSERT_NE(name, nullptr);
    FileHandle file = PlatformOpenFile(name);
    ASSERT_NE(file, nullptr);
    std::printf("holding\n");
    // Output to a pipe is buffered. Without the flush the parent would wait for this word while
    // this process waits for its input to end.
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    EXPECT_EQ(PlatformCloseFile(file), 1);
}

TEST_F(Platform, AFileHeldByAnotherProgramIsRefused) {
    const std::string name = dir.file("held.FUD");
    WriteFileBytes(name, {1, 2, 3});
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);

    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE inRead, inWrite, outRead, outWrite;
    ASSERT_TRUE(CreatePipe(&inRead, &inWrite, &inheritable, 0));
    ASSERT_TRUE(CreatePipe(&outRead, &outWrite, &inheritable, 0));
    // The parent's ends must not be inherited: a copy of inWrite in the child would keep the
    // child's own input open, and it would never see the end.
    SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    // Must precede CreateProcessA, which hands the child a copy of this environment because its
    // environment argument is null.
    SetEnvironmentVariableA("LOCATOR_HOLD_FILE", name.c_str());
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inRead;
    startup.hStdOutput = outWrite;
    startup.hStdError = outWrite;
    std::string command = std::string("\"") + self + "\" --gtest_filter=PlatformHolder.* --gtest_also_run_disabled_tests";
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessA(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child));
    // The child has its own copies. If outWrite stayed open here, reading outRead would never end,
    // even after the child had exited.
    CloseHandle(inRead);
    CloseHandle(outWrite);

    std::string said;
    char c;
    DWORD n = 0;
    while (said.find("holding") == std::string::npos && ReadFile(outRead, &c, 1, &n, nullptr) && n == 1) said += c;
    ASSERT_NE(said.find("holding"), std::string::npos) << said;
    EXPECT_EQ(PlatformOpenFile(name.c_str()), nullptr);
    EXPECT_EQ(PlatformCreateFile(name.c_str()), nullptr);

    CloseHandle(inWrite);  // the holder lets go and ends
    while (ReadFile(outRead, &c, 1, &n, nullptr) && n == 1) said += c;
    CloseHandle(outRead);
    // The wait is bounded, so a stuck holder fails the test after 60 seconds instead of blocking
    // it.
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 60000), WAIT_OBJECT_0);
    // Starts as a failure, so an exit code that cannot be fetched does not pass for success. Zero
    // also means that the holder's own close succeeded.
    DWORD code = 1;
    GetExitCodeProcess(child.hProcess, &code);
    EXPECT_EQ(code, 0u) << said;
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);

    EXPECT_EQ(ReadFileBytes(name).size(), 3u) << "a refused create must not truncate";
    FileHandle again = PlatformOpenFile(name.c_str());
    EXPECT_NE(again, nullptr);
    PlatformCloseFile(again);
}
#endif
}  // namespace
