// Inside the library: how file access, the chooser and the existing-file
// prompt call each other when the output is chosen or opened again.
#pragma once

// Whether the input file is standard input itself (/dev/stdin on a pipe): the
// pause must then leave its bytes to the conversion. Set by open_input_file.
extern bool input_is_standard_input;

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
const char* recover_output_name();
