// POSIX files for the locator. "No sharing" is an exclusive non-blocking lock held for as long as
// the file is open, so a second opener is refused; a file without any write permission bit is
// refused as a read-only file is on the original platform, whoever runs the locator.
#include "platform.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {
FileHandle ToHandle(int fd) { return reinterpret_cast<FileHandle>(intptr_t(fd) + 1); }
int ToFd(FileHandle file) { return int(reinterpret_cast<intptr_t>(file) - 1); }

// Only a regular file with a write permission bit is taken: a device, a FIFO or a folder under
// a project's name is refused as no file at all, before anything reads from it or waits on it.
bool Refused(int fd) {
    struct stat st;
    return fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

// Takes the file for this opener alone; closes it and fails when that is not possible.
FileHandle Claim(int fd) {
    if (fd < 0) return nullptr;
    if (Refused(fd) || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return nullptr;
    }
    PlatformTrackFile(+1);
    return ToHandle(fd);
}
}  // namespace

FileHandle PlatformOpenFile(const char* name) {
    if (PlatformFaultGate(PlatformOp::Open) != FaultVerdict::Proceed || !name) return nullptr;
    // Not blocking: opening a terminal or a serial line could wait for it, before the check.
    return Claim(open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

FileHandle PlatformCreateFile(const char* name) {
    if (PlatformFaultGate(PlatformOp::Create) != FaultVerdict::Proceed || !name) return nullptr;
    // Truncate only once the file is ours, so a file that another opener holds stays intact.
    // Never through a link: what it points to is not this file to replace.
    FileHandle file = Claim(open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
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
    if (!file) return 0;
    // close(2) is tried once: the descriptor is released even when it reports a failure, and by
    // then its number may belong to another thread's file. An injected failure releases it too.
    bool injected = PlatformFaultGate(PlatformOp::Close) != FaultVerdict::Proceed;
    PlatformTrackFile(-1);
    bool closed = close(ToFd(file)) == 0;
    return closed && !injected;
}

namespace {
// "<dir>/" of a name, "" for a name without a folder.
std::string FolderOf(const std::string& name) {
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

bool EndsWith(const std::string& text, const char* tail) {
    size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

// A fresh "<finalName>.<pid><serial>.tmp"; false when it does not fit.
bool FreshTemporaryName(const char* finalName, char* buffer, size_t size) {
    static std::atomic<unsigned> serial{0};
    int n = std::snprintf(buffer, size, "%s.%x%04x.tmp", finalName, unsigned(getpid()), serial++ & 0xFFFF);
    return n > 0 && size_t(n) < size;
}

// The file at finalName may be replaced: absent, a link (the rename replaces the link itself), or
// a regular file that is writable and held by nobody, as a create would find it.
bool Replaceable(const char* finalName) {
    struct stat st;
    if (lstat(finalName, &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) return true;
    if (!S_ISREG(st.st_mode)) return false;
    int fd = open(finalName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = !Refused(fd) && flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// Removes the temporaries of finalName whose owner is gone: a live owner holds its lock, so only a
// temporary whose lock can be taken is abandoned. It is removed only while it is still the file
// that was locked under that name.
void RemoveAbandonedTemporaries(const char* finalName) {
    const std::string name(finalName);
    const std::string folder = FolderOf(name);
    const std::string prefix = name.substr(folder.size()) + ".";
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    while (struct dirent* entry = readdir(dir)) {
        std::string leaf = entry->d_name;
        if (leaf.size() <= prefix.size() + 4 || leaf.compare(0, prefix.size(), prefix) != 0 || !EndsWith(leaf, ".tmp"))
            continue;
        std::string path = folder + leaf;
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            unlink(path.c_str());
        close(fd);
    }
    closedir(dir);
}
}  // namespace

FileHandle PlatformCreateTemporary(const char* finalName, char* tempName, size_t tempSize) {
    if (PlatformFaultGate(PlatformOp::Create) != FaultVerdict::Proceed || !finalName || !tempName) return nullptr;
    if (!Replaceable(finalName)) return nullptr;
    RemoveAbandonedTemporaries(finalName);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!FreshTemporaryName(finalName, tempName, tempSize)) return nullptr;
        int fd = open(tempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return nullptr;
        }
        // Between the create and the lock another run may have taken this temporary for abandoned
        // and removed it; then it is no longer linked, and a fresh one is made.
        struct stat st;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
            close(fd);
            continue;
        }
        PlatformTrackFile(+1);
        return ToHandle(fd);
    }
    return nullptr;
}

int PlatformFlushFile(FileHandle file) {
    if (PlatformFaultGate(PlatformOp::Flush) != FaultVerdict::Proceed || !file) return 0;
    return fsync(ToFd(file)) == 0;
}

int PlatformReplaceFile(const char* from, const char* to) {
    if (PlatformFaultGate(PlatformOp::Rename) != FaultVerdict::Proceed || !from || !to) return 0;
    return rename(from, to) == 0;
}

int PlatformRemoveFile(const char* name) {
    if (PlatformFaultGate(PlatformOp::Remove) != FaultVerdict::Proceed || !name) return 0;
    return unlink(name) == 0;
}

int PlatformKeepFile(const char* name, char* keptName, size_t keptSize) {
    if (PlatformFaultGate(PlatformOp::Rename) != FaultVerdict::Proceed || !name || !keptName) return 0;
    struct stat st;
    if (lstat(name, &st) != 0) return errno == ENOENT ? 2 : 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!FreshTemporaryName(name, keptName, keptSize)) return 0;
        // link(2) does not follow a link at `name`: the link itself is kept.
        if (link(name, keptName) == 0) return 1;
        if (errno != EEXIST) return 0;
    }
    return 0;
}

void PlatformFlushFolder(const char* name) {
    if (!name) return;
    std::string folder = FolderOf(name);
    int fd = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int PlatformFileIdentity(FileHandle file, PlatformFileId* id) {
    if (PlatformFaultGate(PlatformOp::Identity) != FaultVerdict::Proceed || !file || !id) return 0;
    struct stat st;
    if (fstat(ToFd(file), &st) != 0) return 0;
    id->volume = uint64_t(st.st_dev);
    id->index = uint64_t(st.st_ino);
    id->size = uint64_t(st.st_size);
    id->modified = uint64_t(st.st_mtim.tv_sec) * 1000000000u + uint64_t(st.st_mtim.tv_nsec);
    return 1;
}
