// Opening the files the command reads as outside input: a regular file only (never a folder,
// FIFO or device, which could block or never end), opened without blocking, its size checked
// against the largest its format allows before a byte is read. Every refusal is one line that
// names the file and why.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tool {

class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;

    // Opens `path` for reading. `what` names the kind of file for the messages ("profile",
    // "image"); `largest` is the most bytes such a file can hold. False with *error on refusal.
    bool Open(const std::string& path, const std::string& what, uint64_t largest, std::string* error);
    bool IsOpen() const { return fd_ >= 0; }
    uint64_t Size() const { return size_; }
    const std::string& Path() const { return path_; }

    // Reads exactly `count` bytes from `offset`; false with *error when the file ends first or a
    // read fails.
    bool ReadAt(uint64_t offset, void* buffer, size_t count, std::string* error) const;
    bool ReadAll(std::vector<uint8_t>* bytes, std::string* error) const;
    void Close();

private:
    int fd_ = -1;
    uint64_t size_ = 0;
    std::string path_;
};

// The whole of a small file: Open, then ReadAll.
bool ReadWholeFile(const std::string& path, const std::string& what, uint64_t largest, std::vector<uint8_t>* bytes,
                   std::string* error);

// Whether something exists at `path` (a file, folder, FIFO, dangling link...).
bool PathExists(const std::string& path);

}  // namespace tool
