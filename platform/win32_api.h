// The Win32 file, dialog and error functions the library calls, by their
// platform names. On Windows this is the real API; elsewhere the POSIX layer
// in platform/posix provides the same names with the documented values and
// the behaviour the library relies on.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// The common dialogs need the definitions of windows.h first; their error
// codes are in a header of their own.
#include <cderr.h>
#include <commdlg.h>

#else

#include <cstdint>

using BOOL = int;
using DWORD = std::uint32_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using PLONG = LONG*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPARAM = std::intptr_t;
using HANDLE = void*;
using HWND = void*;
using HINSTANCE = void*;

// Only pointers to these two pass through the declarations below, so they are left incomplete;
// nothing here reads their members.
struct SECURITY_ATTRIBUTES;
struct OVERLAPPED;

// A 64-bit time split into two 32-bit halves, low half first.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// The volume serial number together with both halves of the file index names one file, the
// identity that console_windows.cpp compares to tell whether a stream and a handle refer to the
// same disk file.
struct BY_HANDLE_FILE_INFORMATION {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};

#define TRUE 1
#define FALSE 0
// All bits set, as a pointer: a handle value distinct from nullptr, so callers check for both.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
// All bits set in a DWORD, so a failed seek and a genuine low offset of that value look alike;
// GetLastError tells them apart.
#define INVALID_SET_FILE_POINTER (static_cast<DWORD>(-1))

// Access rights are separate bits, combined with |, as CONIN$ is opened for reading and writing.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Dispositions are consecutive values, not bits: exactly one is passed.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
// These flags go in the same DWORD as the FILE_ATTRIBUTE_ values and occupy its high bits, so the
// two sets never overlap.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u

// Codes that GetLastError returns after a call fails.
#define ERROR_SUCCESS 0u
#define ERROR_INVALID_FUNCTION 1u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_HANDLE_EOF 38u
#define ERROR_FILE_EXISTS 80u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BROKEN_PIPE 109u
#define ERROR_DISK_FULL 112u
#define ERROR_INVALID_NAME 123u
#define ERROR_NEGATIVE_SEEK 131u
#define ERROR_SEEK_ON_DEVICE 132u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_PIPE_NOT_CONNECTED 233u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

// Common dialog
struct OPENFILENAMEA {
    DWORD lStructSize;
    HWND hwndOwner;
    HINSTANCE hInstance;
    LPCSTR lpstrFilter;
    LPSTR lpstrCustomFilter;
    DWORD nMaxCustFilter;
    DWORD nFilterIndex;
    LPSTR lpstrFile;
    DWORD nMaxFile;
    LPSTR lpstrFileTitle;
    DWORD nMaxFileTitle;
    LPCSTR lpstrInitialDir;
    LPCSTR lpstrTitle;
    DWORD Flags;
    WORD nFileOffset;
    WORD nFileExtension;
    LPCSTR lpstrDefExt;
    LPARAM lCustData;
    void* lpfnHook;
    LPCSTR lpTemplateName;
};
// The record size that the A dialog functions read from lStructSize.
#define OPENFILENAME_SIZE_VERSION_400A 76u

// Codes that CommDlgExtendedError reports after GetOpenFileNameA returns FALSE, including a name
// too long for nMaxFile.
#define CDERR_DIALOGFAILURE 0xFFFFu
#define CDERR_INITIALIZATION 0x0002u
#define FNERR_BUFFERTOOSMALL 0x3003u

// Returns INVALID_HANDLE_VALUE on failure, with the cause left for GetLastError.
HANDLE CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                   SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD flags_and_attributes,
                   HANDLE template_file);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytes_to_read, LPDWORD bytes_read,
              OVERLAPPED* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytes_to_write, LPDWORD bytes_written,
               OVERLAPPED* overlapped);
// Returns the low 32 bits of the new position and writes the high 32 bits through distance_high
// when it is given.
DWORD SetFilePointer(HANDLE file, LONG distance, PLONG distance_high, DWORD move_method);
BOOL CloseHandle(HANDLE object);
DWORD GetFileType(HANDLE file);
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
// Which code page narrow file names are read in, ANSI or OEM, set by the two calls after it.
BOOL AreFileApisANSI();
void SetFileApisToANSI();
void SetFileApisToOEM();
DWORD GetTickCount();
// The error left by the calling thread's last failing call, until SetLastError replaces it.
DWORD GetLastError();
void SetLastError(DWORD error);

BOOL GetOpenFileNameA(OPENFILENAMEA* record);
DWORD CommDlgExtendedError();

#endif
