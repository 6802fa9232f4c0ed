// Console services on Windows.
#include "console.h"
#include "win32_api.h"

#include <conio.h>
#include <cstdio>
#include <io.h>

namespace {

// The identity of a disk file open under handle: its volume's serial number
// and its index there, as Windows gives them for every open of one file.
bool disk_file_identity(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info)
{
    return handle != INVALID_HANDLE_VALUE && handle != nullptr &&
           GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info);
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

// Only a disk file holds bytes that are data: a console, a pipe or NUL is a
// place to show text.
bool stream_identity(std::FILE* stream, BY_HANDLE_FILE_INFORMATION& info)
{
    int descriptor = _fileno(stream);
    return descriptor >= 0 &&
           disk_file_identity(reinterpret_cast<HANDLE>(_get_osfhandle(descriptor)), info);
}

} // namespace

int read_console_key()
{
    // _getch reads the console keyboard; without a console it has nothing
    // to wait for.
    HANDLE keyboard =
        CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (keyboard == INVALID_HANDLE_VALUE)
        return -1;
    CloseHandle(keyboard);
    return _getch();
}

int read_input_char(bool)
{
    // Standard input redirected from the input file (< in) is an open of its
    // own, with its own position: a character read from it takes none of the
    // conversion's bytes.
    return std::getchar();
}

bool path_exists(const char* path)
{
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool desktop_available()
{
    HWND probe = CreateWindowExA(0, "STATIC", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                 GetModuleHandleA(nullptr), nullptr);
    if (probe == nullptr)
        return false;
    DestroyWindow(probe);
    return true;
}

bool stream_is_file(std::FILE* stream, HANDLE file)
{
    BY_HANDLE_FILE_INFORMATION stream_info, file_info;
    return stream_identity(stream, stream_info) && disk_file_identity(file, file_info) &&
           same_identity(stream_info, file_info);
}

bool stream_is_named_file(std::FILE* stream, const char* name)
{
    BY_HANDLE_FILE_INFORMATION stream_info, file_info;
    if (name == nullptr || !stream_identity(stream, stream_info))
        return false;
    // No access to the data and every sharing allowed: this open succeeds
    // while the stream, or anyone, holds the file open for writing, and
    // reads and writes nothing. Its attributes give the identity.
    HANDLE query = CreateFileA(name, FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (query == INVALID_HANDLE_VALUE)
        return false;
    bool same = disk_file_identity(query, file_info) && same_identity(stream_info, file_info);
    CloseHandle(query);
    return same;
}

void write_text(std::FILE* stream, const char* text)
{
    static wchar_t characters[65536];
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode;
    int length = 0;
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode) ||
        (length = MultiByteToWideChar(CP_ACP, 0, text, -1, characters, 65536)) <= 1) {
        std::fputs(text, stream);
        return;
    }
    // After what the stream holds, in the order it was written.
    std::fflush(stream);
    DWORD written;
    WriteConsoleW(handle, characters, static_cast<DWORD>(length - 1), &written, nullptr);
}

int stderr_terminal_columns()
{
    // A console answers GetConsoleMode; a pipe, a file and NUL do not (the C
    // library's isatty says yes for NUL).
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (error == INVALID_HANDLE_VALUE || error == nullptr || !GetConsoleMode(error, &mode))
        return 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(error, &info))
        return 80;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// A console program's Ctrl+C and window size reach it by other ways, which
// the status line does not follow.
void watch_status_line_signals() {}

void hold_status_line_signals() {}

void release_status_line_signals(const char*, std::size_t) {}

int take_status_line_news()
{
    return 0;
}
