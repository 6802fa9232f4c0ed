// The command's options: GNU-style long options placed before input_file.
//
// They are parsed in one place, into the plain struct below, before any file
// is touched; the rest of the program sees decided values, never strings.
#pragma once

#include <cstdint>

struct run_options {
    bool show_help = false;
    bool show_version = false;
    // Index in argv of input_file: the first word that is not an option.
    int first_operand = 1;
};

// Parses the options at the front of argv. Returns 0 when the run may go on,
// or the exit status to end with after a refusal, which has then been
// reported on standard error (one line naming the option, then the usage).
int parse_options(int argc, char** argv, run_options& options);

// The usage text of the original command, kept word for word.
void print_usage();

// --help and --version.
void print_help();
void print_version();
