// POSIX files for the locator. "No sharing" is an exclusive non-blocking lock held for as long as
// the file is open, so a second opener is refused; a file without any write permission bit is
// refused as a read-only file is on the original platform, whoever runs the locator.
#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
FileHandle ToHandle(int fd) { return reinterpret_cast<FileHandle>(intptr_t(fd) + 1); }
int ToFd(FileHandle file) { return int(reinterpret_cast<intptr_t>(file) - 1); }

bool ReadOnly(int fd) {
    struct stat st;
    return fstat(fd, &st) != 0 || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Takes the file for this opener alone; closes it and fails when that is not possible.
FileHandle Claim(int fd) {
    if (fd < 0) return nullptr;
    if (ReadOnly(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    PlatformTrackFile(+1);
    return ToHandle(fd);
}
}  // namespace

FileHandle PlatformOpenFile(const char* name) {
    if (PlatformFaultGate(PlatformOp::Open) != FaultVerdict::Proceed || !name) return nullptr;
    return Claim(open(name, O_RDWR | O_CLOEXEC));
}

FileHandle PlatformCreateFile(const char* name) {
    if (PlatformFaultGate(PlatformOp::Create) != FaultVerdict::Proceed || !name) return nullptr;
    // Truncate only once the file is ours, so a file that another opener holds stays intact.
    FileHandle file = Claim(open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (file && ftruncate(ToFd(file), 0) != 0) {
        PlatformCloseFile(file);
        return nullptr;
    }
    return file;
}

int PlatformReadFile(FileHandle file, void* buffer, uint32_t count, uint32_t* delivered) {
    if (delivered) *delivered = 0;
    FaultVerdict verdict = PlatformFaultGate(PlatformOp::Read);
    if (verdict == FaultVerdict::Fail || !file) return 0;
    if (verdict == FaultVerdict::Short && count > 0) count -= 1;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = read(ToFd(file), static_cast<char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        done += uint32_t(n);
    }
    if (delivered) *delivered = done;
    return 1;
}

int PlatformWriteFile(FileHandle file, const void* buffer, uint32_t count, uint32_t* written) {
    if (written) *written = 0;
    FaultVerdict verdict = PlatformFaultGate(PlatformOp::Write);
    if (verdict == FaultVerdict::Fail || !file) return 0;
    if (verdict == FaultVerdict::Short && count > 0) count -= 1;
    uint32_t done = 0;
    while (done < count) {
        ssize_t n = write(ToFd(file), static_cast<const char*>(buffer) + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += uint32_t(n);
    }
    if (written) *written = done;
    return 1;
}

int PlatformSeekFile(FileHandle file, uint32_t offset) {
    if (PlatformFaultGate(PlatformOp::Seek) != FaultVerdict::Proceed || !file) return 0;
    return lseek(ToFd(file), off_t(offset), SEEK_SET) == off_t(offset);
}

int PlatformSeekEnd(FileHandle file, uint32_t* position) {
    if (PlatformFaultGate(PlatformOp::Seek) != FaultVerdict::Proceed || !file) return 0;
    off_t end = lseek(ToFd(file), 0, SEEK_END);
    if (end < 0 || end > off_t(UINT32_MAX)) return 0;
    if (position) *position = uint32_t(end);
    return 1;
}

int PlatformCloseFile(FileHandle file) {
    // An injected failure leaves the file open, as a failed close would.
    if (PlatformFaultGate(PlatformOp::Close) != FaultVerdict::Proceed || !file) return 0;
    PlatformTrackFile(-1);
    return close(ToFd(file)) == 0;
}
