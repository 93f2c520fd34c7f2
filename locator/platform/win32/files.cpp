// Win32 files for the locator: straight through to the system's file services, opened for reading
// and writing with no sharing, so a file that another program holds is refused. A read-only file
// is refused also where the system would grant write access anyway (Wine running as root).
#include "platform.h"

#include <windows.h>

namespace {
FileHandle ToHandle(HANDLE file) { return file == INVALID_HANDLE_VALUE ? nullptr : file; }

bool ReadOnlyName(const char* name) {
    DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// Takes the opened file into the count, or gives it back when it is marked read-only.
FileHandle Claim(HANDLE file) {
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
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
    // An injected failure leaves the file open, as a failed close would.
    if (PlatformFaultGate(PlatformOp::Close) != FaultVerdict::Proceed || !file) return 0;
    if (!CloseHandle(file)) return 0;
    PlatformTrackFile(-1);
    return 1;
}
