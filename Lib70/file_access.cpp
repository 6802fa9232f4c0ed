// File access: opening the input, opening the output with its attempts and
// reports, and the block reads and writes.
#include "Generic7.h"
#include "output_choice.h"

#include "command_line.h"
#include "console.h"

#include <cstdio>

const char* output_file_name = nullptr;

bool input_is_standard_input = false;

namespace {

// A word of the command line that lost characters on its way to the program
// would open a look-alike file: it opens nothing.
bool refuse_altered_name(const char* name)
{
    if (altered_argument(name) == nullptr)
        return false;
    SetLastError(ERROR_INVALID_NAME);
    return true;
}

HANDLE open_for_reading(const char* path)
{
    if (refuse_altered_name(path))
        return INVALID_HANDLE_VALUE;
    return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_HIDDEN |
                           FILE_ATTRIBUTE_READONLY,
                       nullptr);
}

bool is_directory(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileInformationByHandle(handle, &info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Opens for appending and moves to the end. With a high part the end can lie
// beyond 4 GiB. A file that can move but did not would have its start
// overwritten: that open counts as failed. A pipe or device has no end to
// move to and is simply written.
HANDLE open_for_append(const char* name, DWORD disposition)
{
    HANDLE handle =
        CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return handle;
    LONG high = 0;
    SetLastError(ERROR_SUCCESS);
    if (SetFilePointer(handle, 0, &high, FILE_END) == INVALID_SET_FILE_POINTER &&
        GetLastError() != ERROR_SUCCESS && GetFileType(handle) == FILE_TYPE_DISK) {
        CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

HANDLE open_for_overwrite(const char* name)
{
    if (refuse_altered_name(name))
        return INVALID_HANDLE_VALUE;
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A device or a pipe that refused to be opened for reading and writing, as
// CON and a pipe whose server only reads do, is opened for writing only: it
// is only ever written. A disk file is never opened so: its open stays the
// one that keeps the input from being opened as the output.
HANDLE open_device_for_writing(const char* name)
{
    DWORD refusal = GetLastError();
    if (name == nullptr || altered_argument(name) != nullptr)
        return INVALID_HANDLE_VALUE;
    HANDLE handle = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_DISK) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    if (handle == INVALID_HANDLE_VALUE)
        SetLastError(refusal);
    return handle;
}

// A failed attempt: its report, then, unless it was the last, the name for
// the next one.
bool next_attempt(int report, const char* message_format, const char*& name, int& attempt_count)
{
    report_file_error(report, message_format, name);
    if (++attempt_count == 2)
        return false;
    name = recover_output_name(name);
    return true;
}

} // namespace

HANDLE open_input_file(const char* path)
{
    BOOL was_ansi = AreFileApisANSI();
    if (!was_ansi)
        SetFileApisToANSI();
    HANDLE handle = open_for_reading(path);
    // Read as OEM text, a name the user gave may be another one ("é.txt" as
    // "Θ.txt" in code page 437): it is not tried so.
    if (handle == INVALID_HANDLE_VALUE && oem_reading_is_the_name(path)) {
        SetFileApisToOEM();
        handle = open_for_reading(path);
        if (was_ansi)
            SetFileApisToANSI();
    }
    // A directory opens, but nothing can be read from it.
    if (handle != INVALID_HANDLE_VALUE && is_directory(handle)) {
        CloseHandle(handle);
        SetLastError(ERROR_ACCESS_DENIED);
        handle = INVALID_HANDLE_VALUE;
    }
    input_is_standard_input = handle != INVALID_HANDLE_VALUE && stream_is_file(stdin, handle);
    run_input_name = path;
    run_input_handle = handle;
    return handle;
}

block_transfer read_block(HANDLE handle, void* buffer, DWORD count)
{
    DWORD got = 0;
    if (ReadFile(handle, buffer, count, &got, nullptr))
        return {got, false};
    // A pipe whose writer has gone, or whose server has disconnected it
    // after writing, is at its end, not broken.
    DWORD error = GetLastError();
    return {0, error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED &&
                   error != ERROR_HANDLE_EOF};
}

block_transfer write_block(HANDLE handle, const void* buffer, DWORD count)
{
    DWORD put = 0;
    BOOL written = WriteFile(handle, buffer, count, &put, nullptr);
    return {written ? put : 0, !written || put != count};
}

HANDLE open_output_file(const char* path, bool append_mode)
{
    const char* name = asks_for_chooser(path) ? select_output_name(append_mode) : path;
    SetFileApisToANSI();
    int attempt_count = 0;
    HANDLE handle = INVALID_HANDLE_VALUE;
    if (append_mode) {
        handle = open_for_append(name, OPEN_EXISTING);
        while (handle == INVALID_HANDLE_VALUE) {
            handle = open_for_append(name, CREATE_NEW);
            if (handle == INVALID_HANDLE_VALUE)
                handle = open_device_for_writing(name);
            if (handle != INVALID_HANDLE_VALUE)
                break;
            if (!next_attempt(append_attempt_report, "error opening/creating output file %s\n",
                              name, attempt_count))
                break;
        }
    } else {
        for (;;) {
            handle = open_for_overwrite(name);
            if (handle == INVALID_HANDLE_VALUE)
                handle = open_device_for_writing(name);
            if (handle != INVALID_HANDLE_VALUE)
                break;
            if (!next_attempt(overwrite_attempt_report, "error opening output file %s\n", name,
                              attempt_count))
                break;
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        report_file_error(final_output_report, "error opening output file %s\n", name);
        terminate_run(1);
    }
    output_file_name = name;
    run_output_handle = handle;
    return handle;
}
