// Console services on Windows.
#include "console.h"
#include "win32_api.h"

#include <conio.h>
#include <cstdio>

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
    // Standard input is never found to be the input file here (see
    // stream_is_file): a file named as the input is opened on its own.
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

bool stream_is_file(std::FILE*, HANDLE)
{
    // The output is opened with read sharing only, which Windows refuses
    // while a standard stream holds the same file open for writing: an
    // output handle that exists is never a standard stream.
    return false;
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
