// Generic7: the general library under the codeturn command.
//
// The two code tables and the in-place translation, opening the input,
// opening the output with its attempts and reports, block reads and writes,
// and the interactive choice of the output file. One header; the sources by
// job:
//   builtin_tables.cpp        the built-in pair of code tables
//   kernel_dispatch.cpp       the selected tables and the kernel for this CPU
//   file_reports.cpp          the file reports on standard error
//   file_access.cpp           opening the input and output, block transfers
//   output_chooser.cpp        the dialog record and the file chooser
//   existing_file_prompt.cpp  the existing-file prompt, the pause after a
//                             failed open
#pragma once

#include "kernels.h"
#include "win32_api.h"

#include <cstddef>
#include <cstdint>

// Marks a printf-like function: the compiler checks its calls' format
// strings against their arguments. f: the format's position, a: the first
// argument's.
#if defined(__MINGW32__) && defined(__USE_MINGW_ANSI_STDIO) && __USE_MINGW_ANSI_STDIO
#define CODETURN_PRINTF_LIKE(f, a) __attribute__((format(gnu_printf, f, a)))
#elif defined(__MINGW32__)
#define CODETURN_PRINTF_LIKE(f, a) __attribute__((format(ms_printf, f, a)))
#elif defined(__GNUC__)
#define CODETURN_PRINTF_LIKE(f, a) __attribute__((format(printf, f, a)))
#else
#define CODETURN_PRINTF_LIKE(f, a)
#endif

// Which table translate_buffer uses. The numbering is not that of the input
// code: EBCDIC input is translated EBCDIC-to-ASCII.
enum translation_mode : int {
    EBCDIC_TO_ASCII = 0,
    ASCII_TO_EBCDIC = 1,
};

extern const unsigned char ebcdic_to_ascii_table[256];
extern const unsigned char ascii_to_ebcdic_table[256];

// The pair of tables translate_buffer uses from now on, one per mode; both
// must stay valid while it is used. Until the first call, the two above.
void select_code_tables(const unsigned char* ebcdic_to_ascii, const unsigned char* ascii_to_ebcdic);

// Replaces each of the count bytes by its entry in the mode's table.
void translate_buffer(unsigned char* buffer, std::uint32_t count, translation_mode mode);

// Writes the translation of source[0, count) to destination[0, count),
// through the same table; the two ranges do not overlap.
void translate_copy(unsigned char* destination, const unsigned char* source, std::uint32_t count,
                    translation_mode mode);

// The copying translation for many short pieces (the record framer's): the
// kernel's loop over pieces and the mode's table, fetched once before the
// loop that gathers them. Valid until the tables or the kernel change.
struct piece_translation {
    void (*translate_pieces)(const translation_piece* pieces, std::size_t count,
                             const unsigned char* table);
    const unsigned char* table;
    // The kernel's one pass from whole records to lines, or nullptr.
    void (*records_to_lines)(record_lines& job);
    // Its one pass from lines to records, or nullptr.
    void (*lines_to_records)(line_records& job);
};
piece_translation current_piece_translation(translation_mode mode);

// Writes the offset of each byte equal to value among bytes[0, count), in
// order, to offsets and returns their number (a single pass over the bytes,
// as the record framer finds line ends). count is at most 65536 and offsets
// has room for count entries.
std::size_t find_all_bytes(const unsigned char* bytes, std::size_t count, unsigned char value,
                           std::uint16_t* offsets);

// Number of bytes above 0x7F among the count bytes.
std::uint32_t count_high_bytes(const unsigned char* buffer, std::uint32_t count);

// Number of bytes equal to value among the count bytes (the line ends
// before a place that a report names).
std::size_t count_equal_bytes(const unsigned char* bytes, std::size_t count, unsigned char value);

// The functions above run the best kernel for this CPU, chosen on first
// use. For tests and benchmarks: the kernels of this build, best first and
// the plain "scalar" loops last (nullptr past the end); use_kernel makes the
// named one run from now on, or returns false when this CPU cannot run it.
const char* kernel_name(int index);
bool use_kernel(const char* name);
const char* active_kernel_name();

// Opens an existing file for reading, trying the path as ANSI text and then
// as OEM text. Returns INVALID_HANDLE_VALUE when it cannot be opened or names
// a directory. Never reports and never ends the process.
HANDLE open_input_file(const char* path);

// What one read or write did: the count transferred, and whether it failed.
// A read at the end of its input transfers 0 without failing; a failed read
// transfers 0. A write fails when it fails or falls short; count is then
// what was written, 0 when the platform reports a failure.
struct block_transfer {
    DWORD count;
    bool failed;
};

// One platform call each.
block_transfer read_block(HANDLE handle, void* buffer, DWORD count);
block_transfer write_block(HANDLE handle, const void* buffer, DWORD count);

// Opens or creates the output and returns a valid handle, positioned at the
// end in append mode and at the start otherwise. A path that asks for the
// file chooser shows it first. Ends the process with status 1 when no output
// can be opened, or 3 when the user aborts at the existing-file prompt.
HANDLE open_output_file(const char* path, bool append_mode);

// The name of the file that open_output_file opened last.
extern const char* output_file_name;

// Shows the output file chooser; the chosen path, or nullptr when the user
// cancelled or the chooser failed. Valid until the next call.
const char* choose_output_file();

// Whether an output name asks for the file chooser instead of naming a file.
bool asks_for_chooser(const char* path);

// The name as the file reports show it: the command-line word as the user
// typed it when it lost characters on its way to the program, "(null)" for
// none.
const char* reported_name(const char* name);

// A file report on standard error: a line break, the library's source
// location, the report's fixed number, then the message, which shows the
// file's name as reported_name(name) gives it. A note follows when the name
// lost characters on its way to the program.
void report_file_error(int line, const char* name, const char* message_format, ...)
    CODETURN_PRINTF_LIKE(3, 4);

constexpr int input_open_report = 940;
constexpr int append_attempt_report = 970;
constexpr int overwrite_attempt_report = 997;
constexpr int final_output_report = 1010;
constexpr int input_read_report = 1020;
constexpr int output_write_report = 1040;

// The library's one call back into the program that uses it, defined there:
// closes the run's files and ends the process with the status. The library
// calls it when the user aborts at the existing-file prompt and when no
// output can be opened.
[[noreturn]] void terminate_run(int status);
