// The console services behind the interactive output choice, and the table
// through which the library and the run call them.
#pragma once

#include "win32_api.h"

#include <cstddef>
#include <cstdio>

// One keystroke from the console keyboard, without echo and never from
// standard input; -1 at once when there is no console keyboard.
int read_console_key();

// One character from standard input through its buffer; EOF at its end.
// When standard input is the input file, its bytes belong to the conversion:
// the character then comes from the terminal instead, through a buffer of its
// own, and EOF at once when there is no terminal.
int read_input_char(bool standard_input_is_input);

// Whether a file or directory of this name exists.
bool path_exists(const char* path);

// Whether a dialog window can be shown at all. A file dialog that cannot
// create its window may report that as a plain cancel.
bool desktop_available();

// Whether the bytes on a standard stream are those of this very open file: a
// name such as /dev/stdout or /dev/stdin, or the same file given to the
// program both by name and as the stream. Only a file whose bytes are data
// counts (a regular file, a pipe or FIFO): a terminal or another character
// device such as /dev/null is a place to show text, never such a file.
bool stream_is_file(std::FILE* stream, HANDLE file);

// The same question for a file known by its name, which the run may not
// have been able to open (on Windows a standard stream redirected to the
// input holds it open for writing, which the input's open refuses). Opens
// nothing that could read or write it; false when no file has that name.
bool stream_is_named_file(std::FILE* stream, const char* name);

// Writes text that may hold names, in the process's code page. A Windows
// console gets it as characters, converted here: the C runtime would hand it
// to the console as bytes of another page, which garbles every character
// outside ASCII ("Ω" as "Î©"). Anything else gets the bytes unchanged.
void write_text(std::FILE* stream, const char* text);

// The width in columns of the terminal (on Windows, the console) that
// standard error writes to; 0 when standard error is not one: a pipe, a
// file or a null device.
int stderr_terminal_columns();

// The status line of a long conversion and the signals that take the
// terminal from it (POSIX; on Windows none of this happens). Once watched,
// for the rest of the process, a signal that ends the process (SIGHUP,
// SIGINT, SIGQUIT, SIGTERM) or stops it (SIGTSTP, Ctrl+Z) first writes the
// line's eraser to standard error; the process then ends or stops as it
// would have without the line, and a signal that was ignored stays ignored.
void watch_status_line_signals();

// A draw of the line: hold the signals before it, and release them after,
// with the bytes that erase what shows now (length 0 once it is erased).
// The eraser must stay in place until the next release.
void hold_status_line_signals();
void release_status_line_signals(const char* eraser, std::size_t length);

// What happened to the terminal since the last call, as bits: the process
// was stopped and continued (the line was erased before the stop), or the
// window changed its size.
constexpr int status_line_continued = 1;
constexpr int status_line_resized = 2;
int take_status_line_news();

// The console services and the file dialog as the library and the run call
// them: through this table of functions, never directly. The program puts the
// platform's own in it first thing (platform_console); tests put scripted
// ones in it, on every platform. Until then it holds a console that is not
// there: no keyboard, no dialog, no terminal, no file on a standard stream.
struct console_calls {
    int (*read_console_key)();
    int (*read_input_char)(bool standard_input_is_input);
    bool (*path_exists)(const char* path);
    bool (*desktop_available)();
    bool (*stream_is_file)(std::FILE* stream, HANDLE file);
    bool (*stream_is_named_file)(std::FILE* stream, const char* name);
    void (*write_text)(std::FILE* stream, const char* text);
    int (*stderr_terminal_columns)();
    // The file dialog (show_file_dialog: GetOpenFileNameA, on Windows with
    // the chosen name checked against its Unicode form) and
    // CommDlgExtendedError.
    BOOL (*get_open_file_name)(OPENFILENAMEA* record);
    DWORD (*dialog_error)();
    void (*watch_status_line_signals)();
    void (*hold_status_line_signals)();
    void (*release_status_line_signals)(const char* eraser, std::size_t length);
    int (*take_status_line_news)();
};
extern console_calls console;

// The console that is not there, which console holds until the program or a
// test puts another in it; a scripted console starts from it.
extern const console_calls absent_console;

// The functions above and the platform's file dialog, from the
// console_and_dialog target.
extern const console_calls platform_console;
