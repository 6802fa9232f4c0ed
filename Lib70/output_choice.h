// Inside the library: how file access, the chooser and the existing-file
// prompt call each other when the output is chosen or opened again.
#pragma once

#include "win32_api.h"

#include <cstdio>

// Whether the input file is standard input itself (/dev/stdin on a pipe): the
// pause must then leave its bytes to the conversion. Set by open_input_file.
extern bool input_is_standard_input;

// The run's files as file access opened them, or tried to: a report must
// never land among their bytes. Set by open_input_file and open_output_file.
extern const char* run_input_name;
extern HANDLE run_input_handle;
extern HANDLE run_output_handle;

// Where a message goes that must not land among the bytes of the run's
// files: standard error, or standard output when standard error is the
// input, the output or the named file (which the run may have failed to
// open); nullptr, to say nothing, when standard output is one of them too.
// A stream once found to be such a file stays one for the whole run: the
// file named in an earlier report, an output that could not be opened, is
// not looked for again by its name, which may mean another file by then
// (the dialog may change the current folder).
std::FILE* message_stream(const char* name);

// Whatever was said before a wait for the user must be seen during it, and in
// a log of both streams in the order it was said: some C runtimes buffer
// standard error when it is not a console.
void flush_messages();

// The user chose an existing file: overwrite, append or abort.
void ask_about_existing_file(const char* name, bool& append_mode);

// A name from the chooser, shown again for as long as the user cancels it.
const char* select_output_name(bool& append_mode);

// Between the first failed attempt and the second: a pause, then a new
// choice. A chooser that gives no name makes the next attempt fail.
const char* recover_output_name(const char* failed_name);
