// Generic7: code tables, translation, file access and the interactive choice
// of the output file.
#include "Generic7.h"

#include "command_line.h"
#include "console.h"
#include "kernels.h"

#include <cstdio>
#include <cstring>

bool block_transfer_failed = false;
const char* output_file_name = nullptr;

namespace {

// Where the file reports say they come from. Stored reports and scripts match
// on this text, so it stays the same on every platform and in every layout.
const char source_location[] = "\\Work\\C70\\Lib70\\Generic7.cpp";

const char no_chooser_message[] =
    "\nno output file selection available: name the output file on the command line\n";

// The chooser keeps its record and buffers for the whole process, so each
// dialog opens with the path chosen last.
OPENFILENAMEA output_dialog_record;
char output_name_buffer[260];
char output_title_buffer[260];

// Pairs of description and pattern, each ending with a zero; the literal's own
// terminator is the extra zero that ends the list.
const char output_filter_list[] = "All Files (*.*)\0*.*\0Data Files (*.OUT)\0*.OUT\0";

// A word of the command line that lost characters on its way to the program
// would open a look-alike file: it opens nothing.
bool refuse_altered_name(const char* name)
{
    if (altered_argument(name) == nullptr)
        return false;
    SetLastError(ERROR_INVALID_NAME);
    return true;
}

const char altered_name_message[] =
    "the name has characters (shown as ?) that this system's code page lacks: no file was "
    "opened by it\n";

// Whether the input file is standard input itself (/dev/stdin on a pipe): the
// pause must then leave its bytes to the conversion.
bool input_is_standard_input = false;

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

// Whatever was said before a wait for the user must be seen during it, and in
// a log of both streams in the order it was said: some C runtimes buffer
// standard error when it is not a console.
void flush_messages()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

// The user chose an existing file: overwrite, append or abort.
void ask_about_existing_file(const char* name, bool& append_mode)
{
    std::fprintf(stderr, "\n\n%s aleady exists\n", name);
    std::fputs("Do you wish to overwrite Y\n", stderr);
    std::fputs("Do you wish to abort     Q\n", stderr);
    std::fputs("Do you wish to append    A\n", stderr);
    std::fputs("Enter a Y, Q, or A ", stderr);
    flush_messages();
    int key = read_console_key();
    std::fputs("\n\n", stderr);
    flush_messages(); // before the type message, in a log of both streams
    switch (key) {
    case 'Y':
    case 'y':
    case 'O':
    case 'o':
        append_mode = false;
        break;
    case 'A':
    case 'a':
        append_mode = true;
        break;
    case 'N':
    case 'n':
    case 'Q':
    case 'q':
    case 3: // Ctrl+C: the user wants to stop, not to lose the file
        terminate_run(3);
    default:
        break; // any other key keeps overwrite
    }
}

// The chooser could not be shown at all, as opposed to a cancel or a choice
// the dialog itself refused (its FNERR_ codes, such as a path too long for
// the buffer), after which it is simply shown again.
bool chooser_unavailable()
{
    DWORD error = CommDlgExtendedError();
    return error != 0 && (error & 0xF000) != 0x3000;
}

// Whether the dialog's path is whole: both buffers terminated, and the path
// ends with the file's name. Wine, with UTF-8 as the code page, returns a
// path that takes more bytes than the buffer holds as a success, cut to the
// buffer, with or without a terminator: a path too long all the same.
bool chosen_path_is_whole()
{
    if (std::memchr(output_name_buffer, '\0', sizeof output_name_buffer) == nullptr ||
        std::memchr(output_title_buffer, '\0', sizeof output_title_buffer) == nullptr)
        return false;
    std::size_t path_length = std::strlen(output_name_buffer);
    std::size_t title_length = std::strlen(output_title_buffer);
    return title_length <= path_length &&
           std::strcmp(output_name_buffer + path_length - title_length, output_title_buffer) == 0;
}

// A name from the chooser, shown again for as long as the user cancels it.
const char* select_output_name(bool& append_mode)
{
    for (;;) {
        const char* name = choose_output_file();
        if (name == nullptr) {
            if (chooser_unavailable() || !desktop_available()) {
                std::fputs(no_chooser_message, stderr);
                terminate_run(1);
            }
            continue;
        }
        if (!append_mode && path_exists(name))
            ask_about_existing_file(name, append_mode);
        return name;
    }
}

// Between the first failed attempt and the second: a pause, then a new
// choice. A chooser that gives no name makes the next attempt fail.
const char* recover_output_name()
{
    std::fputs("hit return to choose new output file", stderr);
    flush_messages();
    read_input_char(input_is_standard_input);
    return choose_output_file();
}

} // namespace

// From EBCDIC to ASCII. The inverse of the other table except at 0x0E, which
// becomes 0x1E like 0x1E itself.
const unsigned char ebcdic_to_ascii_table[256] = {
    0x00, 0x01, 0x02, 0x03, 0x9C, 0x09, 0x86, 0x7F, 0x97, 0x8D, 0x8E, 0x0B, 0x0C, 0x0D, 0x1E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x9D, 0x85, 0x08, 0x87, 0x18, 0x19, 0x92, 0x8F, 0x1C, 0x1D, 0x1E, 0x1F,
    0x80, 0x81, 0x82, 0x83, 0x84, 0x0A, 0x17, 0x1B, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x05, 0x06, 0x07,
    0x90, 0x91, 0x16, 0x93, 0x94, 0x95, 0x96, 0x04, 0x98, 0x99, 0x9A, 0x9B, 0x14, 0x15, 0x9E, 0x1A,
    0x20, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0x5B, 0x2E, 0x3C, 0x28, 0x2B, 0x21,
    0x26, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0x5D, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0x7C, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1, 0xC2, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xC3, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9,
    0xCA, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xD0,
    0xD1, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7,
    0xD8, 0xD9, 0xDA, 0xDB, 0xDC, 0xDD, 0xDE, 0xDF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xEE, 0xEF, 0xF0, 0xF1, 0xF2, 0xF3,
    0x5C, 0x9F, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

// From ASCII to EBCDIC: a permutation of the 256 byte values.
const unsigned char ascii_to_ebcdic_table[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x1C, 0x1D, 0x1E, 0x1F,
    0x40, 0x4F, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0x4A, 0xE0, 0x5A, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x6A, 0xD0, 0xA1, 0x07,
    0x20, 0x21, 0x22, 0x23, 0x24, 0x15, 0x06, 0x17, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x09, 0x0A, 0x1B,
    0x30, 0x31, 0x1A, 0x33, 0x34, 0x35, 0x36, 0x08, 0x38, 0x39, 0x3A, 0x3B, 0x04, 0x14, 0x3E, 0xE1,
    0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57,
    0x58, 0x59, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75,
    0x76, 0x77, 0x78, 0x80, 0x8A, 0x8B, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E,
    0x9F, 0xA0, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7,
    0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF, 0xDA, 0xDB,
    0xDC, 0xDD, 0xDE, 0xDF, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF,
};

namespace {

// Best first; the scalar loops run everywhere.
const byte_kernel* const known_kernels[] = {
#if defined(__x86_64__) || defined(__i386__)
    &avx512vbmi_kernel,
    &avx2_kernel,
#endif
#if defined(__aarch64__)
    &neon_kernel,
#endif
    &scalar_kernel,
};
constexpr int known_kernel_count = sizeof known_kernels / sizeof known_kernels[0];

const byte_kernel* active_kernel = nullptr;

const unsigned char* selected_ebcdic_to_ascii = ebcdic_to_ascii_table;
const unsigned char* selected_ascii_to_ebcdic = ascii_to_ebcdic_table;

const byte_kernel& current_kernel()
{
    if (active_kernel == nullptr)
        for (const byte_kernel* kernel : known_kernels)
            if (kernel->supported()) {
                active_kernel = kernel;
                break;
            }
    return *active_kernel;
}

} // namespace

void select_code_tables(const unsigned char* ebcdic_to_ascii, const unsigned char* ascii_to_ebcdic)
{
    selected_ebcdic_to_ascii = ebcdic_to_ascii;
    selected_ascii_to_ebcdic = ascii_to_ebcdic;
}

void translate_buffer(unsigned char* buffer, std::uint32_t count, translation_mode mode)
{
    const unsigned char* table =
        mode == EBCDIC_TO_ASCII ? selected_ebcdic_to_ascii : selected_ascii_to_ebcdic;
    current_kernel().translate(buffer, count, table);
}

std::uint32_t count_high_bytes(const unsigned char* buffer, std::uint32_t count)
{
    return current_kernel().count_high(buffer, count);
}

const char* kernel_name(int index)
{
    return index >= 0 && index < known_kernel_count ? known_kernels[index]->name : nullptr;
}

bool use_kernel(const char* name)
{
    for (const byte_kernel* kernel : known_kernels)
        if (std::strcmp(kernel->name, name) == 0 && kernel->supported()) {
            active_kernel = kernel;
            return true;
        }
    return false;
}

const char* active_kernel_name()
{
    return current_kernel().name;
}

void report_file_error(int line, const char* message_format, const char* name)
{
    const char* altered = altered_argument(name);
    // The type message goes first, in a log of both streams. It is flushed
    // only here, not when written: a reader of standard output that has gone
    // away then ends the run after its conversion, not before.
    std::fflush(stdout);
    std::fprintf(stderr, "\n%s\n%d\n", source_location, line);
    std::fprintf(stderr, message_format,
                 altered != nullptr ? altered
                 : name != nullptr  ? name
                                    : "(null)");
    if (altered != nullptr)
        std::fputs(altered_name_message, stderr);
}

HANDLE open_input_file(const char* path)
{
    BOOL was_ansi = AreFileApisANSI();
    if (!was_ansi)
        SetFileApisToANSI();
    HANDLE handle = open_for_reading(path);
    if (handle == INVALID_HANDLE_VALUE) {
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
    return handle;
}

DWORD read_block(HANDLE handle, void* buffer, DWORD count)
{
    DWORD got = 0;
    block_transfer_failed = false;
    if (ReadFile(handle, buffer, count, &got, nullptr))
        return got;
    // A pipe whose writer has gone, or whose server has disconnected it
    // after writing, is at its end, not broken.
    DWORD error = GetLastError();
    block_transfer_failed = error != ERROR_BROKEN_PIPE && error != ERROR_PIPE_NOT_CONNECTED &&
                            error != ERROR_HANDLE_EOF;
    return 0;
}

DWORD write_block(HANDLE handle, const void* buffer, DWORD count)
{
    DWORD put = 0;
    BOOL written = WriteFile(handle, buffer, count, &put, nullptr);
    block_transfer_failed = !written || put != count;
    return written ? put : 0;
}

bool asks_for_chooser(const char* path)
{
#ifdef _WIN32
    return path[0] == '-' || path[0] == '/';
#else
    // "/" begins every absolute path here, so only "-" asks.
    return path[0] == '-';
#endif
}

const char* choose_output_file()
{
    // With no path in the name box, the dialog opens in the current folder;
    // left to itself it would open in the folder an earlier run chose last,
    // and a plain name typed there would land in that folder. With a path,
    // as after a failed attempt, it opens where that path is.
    const char* initial_folder = nullptr;
#ifdef _WIN32
    char current_folder[MAX_PATH];
    DWORD folder_length = GetCurrentDirectoryA(sizeof current_folder, current_folder);
    if (output_name_buffer[0] == '\0' && folder_length > 0 && folder_length < sizeof current_folder)
        initial_folder = current_folder;
#endif
    output_dialog_record.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    output_dialog_record.hwndOwner = nullptr;
    output_dialog_record.lpstrFilter = output_filter_list;
    output_dialog_record.lpstrCustomFilter = nullptr;
    output_dialog_record.nMaxCustFilter = 0;
    output_dialog_record.nFilterIndex = 1;
    output_dialog_record.lpstrFile = output_name_buffer;
    output_dialog_record.nMaxFile = sizeof output_name_buffer;
    output_dialog_record.lpstrFileTitle = output_title_buffer;
    output_dialog_record.nMaxFileTitle = sizeof output_title_buffer;
    output_dialog_record.lpstrInitialDir = initial_folder;
    output_dialog_record.lpstrTitle = "Output File Selection";
    output_dialog_record.Flags = 0;
    output_dialog_record.lpstrDefExt = nullptr;
    // A dialog that fails may leave other text in the name box than it
    // showed: a path too long for the buffer leaves the size it needed in
    // the first bytes. The next dialog shows what this one did.
    char shown_name[sizeof output_name_buffer];
    std::memcpy(shown_name, output_name_buffer, sizeof shown_name);
    flush_messages();
    if (GetOpenFileNameA(&output_dialog_record) && chosen_path_is_whole())
        return output_name_buffer;
    std::memcpy(output_name_buffer, shown_name, sizeof shown_name);
    return nullptr;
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
            if (handle != INVALID_HANDLE_VALUE)
                break;
            report_file_error(append_attempt_report, "error opening/creating output file %s\n",
                              name);
            if (++attempt_count == 2)
                break;
            name = recover_output_name();
        }
    } else {
        for (;;) {
            handle = open_for_overwrite(name);
            if (handle != INVALID_HANDLE_VALUE)
                break;
            report_file_error(overwrite_attempt_report, "error opening output file %s\n", name);
            if (++attempt_count == 2)
                break;
            name = recover_output_name();
        }
    }
    if (handle == INVALID_HANDLE_VALUE) {
        report_file_error(final_output_report, "error opening output file %s\n", name);
        terminate_run(1);
    }
    output_file_name = name;
    return handle;
}
