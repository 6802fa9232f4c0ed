// The console services behind the interactive output choice.
#pragma once

#include "win32_api.h"

#include <cstdio>

// One keystroke from the console keyboard, without echo and never from
// standard input; -1 at once when there is no console keyboard.
int read_console_key();

// One character from standard input through its buffer; EOF at its end.
int read_input_char();

// Whether a file or directory of this name exists.
bool path_exists(const char* path);

// Whether a dialog window can be shown at all. A file dialog that cannot
// create its window may report that as a plain cancel.
bool desktop_available();

// Whether the standard stream (stdout or stderr) is this very open file: a
// name such as /dev/stdout, or the output file also given to the program as
// its standard output.
bool stream_is_file(std::FILE* stream, HANDLE file);

// The width in columns of the terminal (on Windows, the console) that
// standard error writes to; 0 when standard error is not one: a pipe, a
// file or a null device.
int stderr_terminal_columns();
