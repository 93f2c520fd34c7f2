// Reading outside input safely on both platforms. On POSIX the file is opened with O_NONBLOCK, so
// that a FIFO or a device answers at once instead of waiting for a writer; the opened descriptor
// (not the name, which could change in between) is then checked to be a regular file, and the
// flag is cleared again for the reads. Windows has no FIFOs among files; there the descriptor is
// checked the same way.
#include "input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tool {

namespace {

#if defined(_WIN32)
using FileStat = struct _stat64;
// _O_BINARY turns off text-mode translation, so the bytes read match the length that StatOf
// reports.
int OpenForReading(const std::string& path) { return _open(path.c_str(), _O_RDONLY | _O_BINARY); }
int StatOf(int fd, FileStat* st) { return _fstat64(fd, st); }
// Emulates a positioned read with a seek followed by a read, so it moves the descriptor's file
// position, which pread on the other platform does not.
long ReadAtOffset(int fd, void* buffer, size_t count, uint64_t offset) {
    if (_lseeki64(fd, int64_t(offset), SEEK_SET) < 0) return -1;
    // _read takes an unsigned count, so one call is held to 0x40000000 bytes. The short result is
    // no error: the loop in ReadAt asks again for the rest.
    return _read(fd, buffer, unsigned(count > 0x40000000 ? 0x40000000 : count));
}
void CloseFd(int fd) { _close(fd); }
bool IsRegular(const FileStat& st) { return (st.st_mode & _S_IFMT) == _S_IFREG; }
bool IsFolder(const FileStat& st) { return (st.st_mode & _S_IFMT) == _S_IFDIR; }
bool IsFifo(const FileStat&) { return false; }
#else
using FileStat = struct stat;
// O_NOCTTY keeps a terminal named by mistake from becoming the controlling terminal before it is
// refused, and O_CLOEXEC keeps the descriptor out of programs started later.
int OpenForReading(const std::string& path) { return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }
int StatOf(int fd, FileStat* st) { return fstat(fd, st); }
long ReadAtOffset(int fd, void* buffer, size_t count, uint64_t offset) {
    return long(pread(fd, buffer, count, off_t(offset)));
}
void CloseFd(int fd) { close(fd); }
bool IsRegular(const FileStat& st) { return S_ISREG(st.st_mode); }
bool IsFolder(const FileStat& st) { return S_ISDIR(st.st_mode); }
bool IsFifo(const FileStat& st) { return S_ISFIFO(st.st_mode); }
#endif

}  // namespace

InputFile::~InputFile() { Close(); }

// Ownership of the descriptor moves here. The source must be left at -1, or its destructor would
// close the descriptor this object now uses.
InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_), path_(std::move(other.path_)) {
    other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    // Without this test a self-assignment would close the object's own descriptor and then keep
    // its number.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        size_ = other.size_;
        path_ = std::move(other.path_);
        other.fd_ = -1;
    }
    return *this;
}

// May be called repeatedly: -1 marks the closed state. Size and path stay, so a later ReadAt can
// still name the file in its message.
void InputFile::Close() {
    if (fd_ >= 0) CloseFd(fd_);
    fd_ = -1;
}

// Works on a local descriptor and stores it only after the last check, so a refused file leaves
// the object closed. Each refusal after the open must close that local descriptor itself.
bool InputFile::Open(const std::string& path, const std::string& what, uint64_t largest, std::string* error) {
    Close();
    path_ = path;
    int fd = OpenForReading(path);
    if (fd < 0) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        return false;
    }
    FileStat st{};
    if (StatOf(fd, &st) != 0) {
        *error = path + ": cannot be read (" + std::strerror(errno) + ")";
        // The message is built before this call because closing may overwrite errno.
        CloseFd(fd);
        return false;
    }
    if (!IsRegular(st)) {
        *error = path + ": is " +
                 (IsFolder(st) ? "a folder" : IsFifo(st) ? "a FIFO (named pipe)" : "a device or other special file") +
                 ", not a regular file; a " + what + " must be a regular file";
        CloseFd(fd);
        return false;
    }
    // A file of exactly `largest` bytes passes.
    if (uint64_t(st.st_size) > largest) {
        *error = path + ": is " + std::to_string(uint64_t(st.st_size)) + " bytes long, more than the " +
                 std::to_string(largest) + " bytes a " + what + " can hold";
        CloseFd(fd);
        return false;
    }
#if !defined(_WIN32)
    // The file is regular: reads never block, but clear the flag so they behave plainly.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    fd_ = fd;
    size_ = uint64_t(st.st_size);
    return true;
}

bool InputFile::ReadAt(uint64_t offset, void* buffer, size_t count, std::string* error) const {
    auto* out = static_cast<uint8_t*>(buffer);
    if (fd_ < 0) {
        *error = path_ + ": not open";
        return false;
    }
    size_t done = 0;
    while (done < count) {
        long n = ReadAtOffset(fd_, out + done, count - done, offset + done);
        // A signal interrupted the read before any byte arrived; `done` is unchanged, so the same
        // range is asked for again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = path_ + ": read failed at offset " + std::to_string(offset + done) + " (" + std::strerror(errno) + ")";
            return false;
        }
        // Zero means the end of the file: the range reaches past it, or the file has shrunk since
        // Open took its size.
        if (n == 0) {
            *error = path_ + ": ends at offset " + std::to_string(offset + done) + ", before the " +
                     std::to_string(count) + " bytes from offset " + std::to_string(offset) + " could be read";
            return false;
        }
        done += size_t(n);
    }
    return true;
}

bool InputFile::ReadAll(std::vector<uint8_t>* bytes, std::string* error) const {
    // The size is the one taken in Open: bytes appended since are not read, and a file that has
    // shrunk fails in ReadAt. After a failure the vector keeps this size, so its contents must not
    // be used.
    bytes->resize(size_t(size_));
    return size_ == 0 || ReadAt(0, bytes->data(), bytes->size(), error);
}

bool ReadWholeFile(const std::string& path, const std::string& what, uint64_t largest, std::vector<uint8_t>* bytes,
                   std::string* error) {
    InputFile file;
    return file.Open(path, what, largest, error) && file.ReadAll(bytes, error);
}

bool PathExists(const std::string& path) {
#if defined(_WIN32)
    struct _stat64 st;
    return _stat64(path.c_str(), &st) == 0;
#else
    struct stat st;
    // lstat looks at the link itself, which is why a dangling link counts as existing. Any
    // failure, such as a parent folder that may not be searched, reads as absent.
    return lstat(path.c_str(), &st) == 0;
#endif
}

}  // namespace tool
