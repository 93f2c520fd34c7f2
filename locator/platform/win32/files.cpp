// Win32 files for the locator: straight through to the system's file services, opened for reading
// and writing with no sharing, so a file that another program holds is refused. A read-only file
// is refused also where the system would grant write access anyway (Wine running as root).
#include "platform.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace {
FileHandle ToHandle(HANDLE file) { return file == INVALID_HANDLE_VALUE ? nullptr : file; }

bool ReadOnlyName(const char* name) {
    DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Takes the opened file into the count, or gives it back when it is marked read-only or is no
// file on a disk (a device name such as NUL or COM1 opens a device).
FileHandle Claim(HANDLE file) {
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    PlatformTrackFile(+1);
    return ToHandle(file);
}

HANDLE OpenNoSharing(const char* name, DWORD disposition) {
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

FileHandle PlatformOpenFile(const char* name) {
    if (PlatformFaultGate(PlatformOp::Open) != FaultVerdict::Proceed || !name) return nullptr;
    return Claim(OpenNoSharing(name, OPEN_EXISTING));
}

FileHandle PlatformCreateFile(const char* name) {
    if (PlatformFaultGate(PlatformOp::Create) != FaultVerdict::Proceed || !name) return nullptr;
    // Replacing truncates at once, so a read-only file must be turned away before the call.
    if (ReadOnlyName(name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return Claim(OpenNoSharing(name, CREATE_ALWAYS));
}

int PlatformReadFile(FileHandle file, void* buffer, uint32_t count, uint32_t* delivered) {
    if (delivered) *delivered = 0;
    FaultVerdict verdict = PlatformFaultGate(PlatformOp::Read);
    if (verdict == FaultVerdict::Fail || !file) return 0;
    if (verdict == FaultVerdict::Short && count > 0) count -= 1;
    DWORD done = 0;
    if (!ReadFile(file, buffer, count, &done, nullptr)) return 0;
    if (delivered) *delivered = done;
    return 1;
}

int PlatformWriteFile(FileHandle file, const void* buffer, uint32_t count, uint32_t* written) {
    if (written) *written = 0;
    FaultVerdict verdict = PlatformFaultGate(PlatformOp::Write);
    if (verdict == FaultVerdict::Fail || !file) return 0;
    if (verdict == FaultVerdict::Short && count > 0) count -= 1;
    DWORD done = 0;
    if (!WriteFile(file, buffer, count, &done, nullptr)) return 0;
    if (written) *written = done;
    return 1;
}

// Positions are unsigned 32-bit; the high part of the move keeps offsets past 2 GiB positive.
int PlatformSeekFile(FileHandle file, uint32_t offset) {
    if (PlatformFaultGate(PlatformOp::Seek) != FaultVerdict::Proceed || !file) return 0;
    LONG high = 0;
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(file, LONG(offset), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return 0;
    return high == 0 && low == offset;
}

int PlatformSeekEnd(FileHandle file, uint32_t* position) {
    if (PlatformFaultGate(PlatformOp::Seek) != FaultVerdict::Proceed || !file) return 0;
    LONG high = 0;
    SetLastError(NO_ERROR);
    DWORD low = SetFilePointer(file, 0, &high, FILE_END);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR) return 0;
    if (high != 0) return 0;  // beyond what a 32-bit position can name
    if (position) *position = uint32_t(low);
    return 1;
}

int PlatformCloseFile(FileHandle file) {
    if (!file) return 0;
    // The close is tried once and the handle counts as released whatever it reports; an injected
    // failure releases it too.
    bool injected = PlatformFaultGate(PlatformOp::Close) != FaultVerdict::Proceed;
    PlatformTrackFile(-1);
    bool closed = CloseHandle(file) != 0;
    return closed && !injected;
}

namespace {
std::string FolderOf(const std::string& name) {
    size_t slash = name.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

// A fresh "<finalName>.<pid><serial>.tmp"; false when it does not fit.
bool FreshTemporaryName(const char* finalName, char* buffer, size_t size) {
    static LONG serial = 0;
    unsigned next = unsigned(InterlockedIncrement(&serial));
    int n = std::snprintf(buffer, size, "%s.%lx%04x.tmp", finalName, GetCurrentProcessId(), next & 0xFFFF);
    return n > 0 && size_t(n) < size;
}

// The file at finalName may be replaced: absent, or a file that is not a folder, not read-only
// and held by nobody, as a create would find it.
bool Replaceable(const char* finalName) {
    DWORD attributes = GetFileAttributesA(finalName);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return true;  // a link: the rename replaces it
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) return false;
    HANDLE probe = OpenNoSharing(finalName, OPEN_EXISTING);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    return true;
}

// A live owner holds its temporary without sharing, so it cannot be opened; one that can be
// opened is abandoned and goes when this handle closes.
void RemoveAbandonedTemporaries(const char* finalName) {
    const std::string folder = FolderOf(finalName);
    const std::string pattern = std::string(finalName) + ".*.tmp";
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
        std::string path = folder + found.cFileName;
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT,
                                  nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    } while (FindNextFileA(search, &found));
    FindClose(search);
}
}  // namespace

FileHandle PlatformCreateTemporary(const char* finalName, char* tempName, size_t tempSize) {
    if (PlatformFaultGate(PlatformOp::Create) != FaultVerdict::Proceed || !finalName || !tempName) return nullptr;
    if (!Replaceable(finalName)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    RemoveAbandonedTemporaries(finalName);
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!FreshTemporaryName(finalName, tempName, tempSize)) return nullptr;
        // CREATE_NEW never opens an existing name, a link included; no sharing holds it as ours.
        HANDLE file = OpenNoSharing(tempName, CREATE_NEW);
        if (file != INVALID_HANDLE_VALUE) return Claim(file);
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return nullptr;
    }
    return nullptr;
}

int PlatformFlushFile(FileHandle file) {
    if (PlatformFaultGate(PlatformOp::Flush) != FaultVerdict::Proceed || !file) return 0;
    return FlushFileBuffers(file) != 0;
}

int PlatformReplaceFile(const char* from, const char* to) {
    if (PlatformFaultGate(PlatformOp::Rename) != FaultVerdict::Proceed || !from || !to) return 0;
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

int PlatformRemoveFile(const char* name) {
    if (PlatformFaultGate(PlatformOp::Remove) != FaultVerdict::Proceed || !name) return 0;
    return DeleteFileA(name) != 0;
}

int PlatformKeepFile(const char* name, char* keptName, size_t keptSize) {
    if (PlatformFaultGate(PlatformOp::Rename) != FaultVerdict::Proceed || !name || !keptName) return 0;
    if (GetFileAttributesA(name) == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 2 : 0;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!FreshTemporaryName(name, keptName, keptSize)) return 0;
        if (CreateHardLinkA(keptName, name, nullptr)) return 1;
        if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) return 0;
    }
    return 0;
}

// MOVEFILE_WRITE_THROUGH has already put every rename on stable storage.
void PlatformFlushFolder(const char*) {}

int PlatformFileIdentity(FileHandle file, PlatformFileId* id) {
    if (PlatformFaultGate(PlatformOp::Identity) != FaultVerdict::Proceed || !file || !id) return 0;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return 0;
    id->volume = info.dwVolumeSerialNumber;
    id->index = uint64_t(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    id->size = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    id->modified = uint64_t(info.ftLastWriteTime.dwHighDateTime) << 32 | info.ftLastWriteTime.dwLowDateTime;
    return 1;
}
