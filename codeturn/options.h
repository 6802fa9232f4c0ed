// The command's options: GNU-style long options placed before input_file.
//
// They are parsed in one place, into the plain struct below, before any file
// is touched; the rest of the program sees decided values, never strings.
#pragma once

#include "code_pages.h"
#include "records.h"
#include "rows.h"

#include <cstdint>
#include <cstdio>

// --copybook=FILE and the options that go with it: records laid out by a
// COBOL copybook become rows of CSV or JSON Lines, and CSV rows records.
struct copybook_options {
    const char* path = nullptr;
    row_format format = ROWS_CSV;  // --format=csv|json
    const char* segment = nullptr; // --segment=FIELD:VALUE=GROUP,...
    bool strict = false;           // --strict: a value that cannot be decoded ends the run
};

struct run_options {
    bool show_help = false;
    bool show_version = false;
    bool list_code_pages = false;
    // --code-page=N: the EBCDIC side's tables; nullptr keeps the built-in pair.
    const code_page_tables* code_page = nullptr;
    // --utf8: the other side is UTF-8 instead of ISO-8859-1.
    bool utf8 = false;
    // --substitute: with --utf8, what cannot be converted becomes the
    // page's SUB (0x3F) or U+FFFD, counted, instead of ending the run.
    bool substitute = false;
    // --nl: EBCDIC NL (0x15) and ASCII LF convert to each other.
    bool nl_is_lf = false;
    // --record-length, --variable-records and --keep-blanks.
    record_settings records;
    copybook_options copybook;
    // --no-progress: no status line on a terminal during a long conversion.
    bool no_progress = false;
    // Index in argv of input_file: the first word that is not an option.
    int first_operand = 1;
};

// Parses the options at the front of argv. Returns 0 when the run may go on,
// or the exit status to end with after a refusal, which has then been
// reported on standard error (one line naming the option, then the usage,
// both on standard error).
int parse_options(int argc, char** argv, run_options& options);

// Whether the word has the form of an option: it begins with "--".
bool is_option_word(const char* word);

// The usage text of the original command, kept word for word: on standard
// output when too few arguments were given, on standard error after a
// refused option.
void print_usage(std::FILE* stream);

// --help, --version and --list-code-pages.
void print_help();
void print_version();
void print_code_pages();
